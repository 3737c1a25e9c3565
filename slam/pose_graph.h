// A 2D pose graph: nodes are poses, edges measured relative poses between
// two nodes with their standard deviations. optimise() moves the nodes to
// the least-squares fit of all edges (Ceres, one thread, so the result is
// the same bits on every run); the first node stays where it is, and edges
// marked robust (loop closures) pass through a Huber loss so that one bad
// edge pulls no harder than a good one at two deviations. Metres and radians throughout.
#ifndef TARNWICK_SLAM_POSE_GRAPH_H
#define TARNWICK_SLAM_POSE_GRAPH_H

#include <cstddef>
#include <vector>

namespace tarnwick {

struct Pose2D {
    double x = 0.0;
    double y = 0.0;
    double theta = 0.0;  // radians
};

// a ⊕ b: b, given in a's frame, taken to a's parent frame.
Pose2D compose(const Pose2D& a, const Pose2D& b);
// The inverse of a: compose(a, inverse(a)) is the identity.
Pose2D inverse(const Pose2D& a);
// b in a's frame: compose(a, between(a, b)) == b.
Pose2D between(const Pose2D& a, const Pose2D& b);
// An angle in (-pi, pi].
double wrap_radians(double angle);

struct GraphEdge {
    int from = 0;
    int to = 0;
    Pose2D measured;  // the pose of `to` in the frame of `from`
    double sigma_xy_m = 0.05;
    double sigma_theta_rad = 0.01;
    bool robust = false;
    // Only the heading of `to` relative to `from` is measured (an
    // odometry's turn): the translation is not held.
    bool heading_only = false;
    // With a direction (a unit vector in the frame of `from`), the
    // translation's information along it is along_weight times that across
    // it: a match that could not pin that direction (0: not held along it).
    // With along_only, only the translation along it is measured, with
    // sigma_xy_m and along_weight (odometry's distance along a bare
    // corridor).
    double along_x = 0.0;
    double along_y = 0.0;
    double along_weight = 1.0;
    bool along_only = false;
    bool active = true;  // an inactive edge stays listed but is not optimised
};

struct OptimiseReport {
    int iterations = 0;
    double initial_cost = 0.0;
    double final_cost = 0.0;
    double seconds = 0.0;
};

class PoseGraph {
public:
    // Returns the new node's index (0, 1, ...).
    int add_node(const Pose2D& initial);
    // Returns the new edge's index. Throws std::invalid_argument for nodes
    // that do not exist or deviations that are not positive.
    int add_edge(const GraphEdge& edge);
    void deactivate_edge(int edge) { edges_.at(edge).active = false; }

    // Least squares over every active edge, from the current poses.
    OptimiseReport optimise(int max_iterations = 50);

    // The residual of an edge at the current poses: the measured pose's
    // error, translation (m) and rotation (rad).
    Pose2D edge_error(int edge) const;

    const Pose2D& pose(int node) const { return poses_.at(node); }
    void set_pose(int node, const Pose2D& pose) { poses_.at(node) = pose; }
    const GraphEdge& edge(int index) const { return edges_.at(index); }
    std::size_t node_count() const { return poses_.size(); }
    std::size_t edge_count() const { return edges_.size(); }

private:
    std::vector<Pose2D> poses_;
    std::vector<GraphEdge> edges_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_POSE_GRAPH_H
