/*
 * Holds planar poses and the measured relative poses between them, and moves the poses with Ceres
 * to the best weighted fit. Edges are checked as they are added, so the solve can rely on valid
 * node indexes, positive deviations and unit directions. optimise() turns each active edge into
 * one of four cost functors, chosen by the edge's flags, and hands Ceres pointers straight into
 * the pose list, which is therefore updated in place.
 */
#include "slam/pose_graph.h"

#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

// Ceres reads a pose as its three contiguous doubles.
static_assert(sizeof(Pose2D) == 3 * sizeof(double));

// Robust edges are quadratic within two deviations and linear beyond: a
// far-off edge pulls no harder than one at two deviations, yet still pulls,
// so a true loop found late, far from the drifted graph, closes.
constexpr double kRobustScale = 2.0;

template <typename T>
T wrapped(const T& angle) {
    // Into [-pi, pi): differentiable everywhere but at the seam.
    const T two_pi = T(2.0 * exact::kPi);
    // With 3.5 the floor is that of 6.64 / 6.28, so 1, and the result is -2.78. The floor has a
    // zero derivative, which leaves the slope at 1. Here pi itself becomes -pi, unlike in
    // wrap_radians.
    return angle - two_pi * ceres::floor((angle + T(exact::kPi)) / two_pi);
}

// The error of the relative pose between two nodes against its measurement,
// in the frame of the first node, divided by the deviations.
struct RelativePoseError {
    RelativePoseError(const Pose2D& measured, double sigma_xy, double sigma_theta)
        : measured_(measured), sigma_xy_(sigma_xy), sigma_theta_(sigma_theta) {}

    template <typename T>
    bool operator()(const T* a, const T* b, T* residual) const {
        const T c = ceres::cos(a[2]);
        const T s = ceres::sin(a[2]);
        const T dx = b[0] - a[0];
        const T dy = b[1] - a[1];
        // Multiplies by the transpose of a's rotation: with a heading pi/2 and b 1 m further in y,
        // c is 0 and s is 1, so b lies at (1, 0), straight ahead.
        residual[0] = ((c * dx) + (s * dy) - T(measured_.x)) / T(sigma_xy_);
        residual[1] = ((c * dy) - (s * dx) - T(measured_.y)) / T(sigma_xy_);
        // Wrapped after the subtraction, since the headings may sit on both sides of the seam:
        // from 3.1 to -3.1 is -6.2, which wraps to 0.08 instead of costing nearly a full turn.
        residual[2] = wrapped(b[2] - a[2] - T(measured_.theta)) / T(sigma_theta_);
        return true;
    }

    Pose2D measured_;
    double sigma_xy_;
    double sigma_theta_;
};

// The error of the relative translation between two nodes against its
// measurement, in the frame of the first node.
template <typename T>
void translation_error(const T* a, const T* b, const Pose2D& measured, T* ex, T* ey) {
    const T c = ceres::cos(a[2]);
    const T s = ceres::sin(a[2]);
    const T dx = b[0] - a[0];
    const T dy = b[1] - a[1];
    *ex = (c * dx) + (s * dy) - T(measured.x);
    *ey = (c * dy) - (s * dx) - T(measured.y);
}

// RelativePoseError with the translation's error split along a direction of
// the first node's frame and across it, the part along it weighed by
// sqrt(weight) (the information is weight times that across).
struct DirectedPoseError {
    DirectedPoseError(const Pose2D& measured, double sigma_xy, double sigma_theta, double along_x, double along_y,
                      double weight)
        : measured_(measured),
          sigma_xy_(sigma_xy),
          sigma_theta_(sigma_theta),
          along_x_(along_x),
          along_y_(along_y),
          root_weight_(std::sqrt(weight)) {}

    template <typename T>
    bool operator()(const T* a, const T* b, T* residual) const {
        T ex;
        T ey;
        translation_error(a, b, measured_, &ex, &ey);
        // Squared, this is the weight times the error's square: a weight of 0.25 halves the
        // residual, and 0 removes it with its derivatives, leaving the direction free. add_edge
        // refuses a negative weight, which has no real root.
        residual[0] = (T(root_weight_) * ((T(along_x_) * ex) + (T(along_y_) * ey))) / T(sigma_xy_);
        residual[1] = ((T(along_x_) * ey) - (T(along_y_) * ex)) / T(sigma_xy_);
        residual[2] = wrapped(b[2] - a[2] - T(measured_.theta)) / T(sigma_theta_);
        return true;
    }

    Pose2D measured_;
    double sigma_xy_;
    double sigma_theta_;
    double along_x_;
    double along_y_;
    double root_weight_;
};

// The error of the relative translation along a direction of the first
// node's frame alone, weighed by sqrt(weight).
struct AlongError {
    AlongError(const Pose2D& measured, double sigma, double along_x, double along_y, double weight)
        : measured_(measured), sigma_(sigma), along_x_(along_x), along_y_(along_y), root_weight_(std::sqrt(weight)) {}

    template <typename T>
    bool operator()(const T* a, const T* b, T* residual) const {
        T ex;
        T ey;
        translation_error(a, b, measured_, &ex, &ey);
        // A single residual: b stays free to slide across the direction, and its heading does not
        // enter.
        residual[0] = (T(root_weight_) * ((T(along_x_) * ex) + (T(along_y_) * ey))) / T(sigma_);
        return true;
    }

    Pose2D measured_;
    double sigma_;
    double along_x_;
    double along_y_;
    double root_weight_;
};

// The error of the relative heading alone.
struct RelativeHeadingError {
    RelativeHeadingError(double measured, double sigma_theta) : measured_(measured), sigma_theta_(sigma_theta) {}

    template <typename T>
    bool operator()(const T* a, const T* b, T* residual) const {
        residual[0] = wrapped(b[2] - a[2] - T(measured_)) / T(sigma_theta_);
        return true;
    }

    double measured_;
    double sigma_theta_;
};

}  // namespace

double wrap_radians(double angle) {
    // fmod keeps the sign and stays within one turn, so a single correction is enough: -3.5
    // becomes 2.78. The closed end is pi, so -pi is moved there.
    double a = std::fmod(angle, 2.0 * exact::kPi);
    if (a <= -exact::kPi) a += 2.0 * exact::kPi;
    if (a > exact::kPi) a -= 2.0 * exact::kPi;
    return a;
}

Pose2D compose(const Pose2D& a, const Pose2D& b) {
    const double c = std::cos(a.theta);
    const double s = std::sin(a.theta);
    return Pose2D{a.x + ((c * b.x) - (s * b.y)), a.y + ((s * b.x) + (c * b.y)), wrap_radians(a.theta + b.theta)};
}

Pose2D inverse(const Pose2D& a) {
    const double c = std::cos(a.theta);
    const double s = std::sin(a.theta);
    // The translation is negated and turned back: (1, 2) heading pi/2 gives (-2, 1) heading -pi/2.
    return Pose2D{-((c * a.x) + (s * a.y)), (s * a.x) - (c * a.y), wrap_radians(-a.theta)};
}

Pose2D between(const Pose2D& a, const Pose2D& b) {
    const double c = std::cos(a.theta);
    const double s = std::sin(a.theta);
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return Pose2D{(c * dx) + (s * dy), (c * dy) - (s * dx), wrap_radians(b.theta - a.theta)};
}

int PoseGraph::add_node(const Pose2D& initial) {
    poses_.push_back(initial);
    return static_cast<int>(poses_.size()) - 1;
}

int PoseGraph::add_edge(const GraphEdge& edge) {
    const int nodes = static_cast<int>(poses_.size());
    // An edge from a node to itself is refused too: Ceres does not take the same parameter block
    // twice in one residual block.
    if (edge.from < 0 || edge.from >= nodes || edge.to < 0 || edge.to >= nodes || edge.from == edge.to) {
        throw std::invalid_argument("a pose-graph edge between nodes that do not exist");
    }
    // Negated comparisons, so that NaN is refused as well.
    if (!(edge.sigma_xy_m > 0.0) || !(edge.sigma_theta_rad > 0.0)) {
        throw std::invalid_argument("a pose-graph edge's deviations must be positive");
    }
    const bool directed = edge.along_x != 0.0 || edge.along_y != 0.0;
    // (0.6, 0.8) has length 1 and passes; (1, 1) at 1.41 throws. The comparison is negated here
    // too, so a NaN component throws.
    if (directed && !(std::fabs(std::hypot(edge.along_x, edge.along_y) - 1.0) <= 1e-9)) {
        throw std::invalid_argument("a pose-graph edge's direction must be a unit vector");
    }
    if (!(edge.along_weight >= 0.0) || !std::isfinite(edge.along_weight) ||
        (edge.along_only && (!directed || !(edge.along_weight > 0.0) || edge.heading_only))) {
        throw std::invalid_argument(
            "a pose-graph edge's weight along its direction must be finite and not negative; an edge measured "
            "only along a direction needs one, a positive weight, and a translation");
    }
    edges_.push_back(edge);
    return static_cast<int>(edges_.size()) - 1;
}

Pose2D PoseGraph::edge_error(int index) const {
    const GraphEdge& e = edges_.at(index);
    // The difference is taken in the measured pose's frame, so its axes are turned by the measured
    // heading against the functors' residuals, and it is not divided by the deviations. The edge's
    // flags play no part.
    return between(e.measured, between(poses_[e.from], poses_[e.to]));
}

OptimiseReport PoseGraph::optimise(int max_iterations) {
    const auto started = std::chrono::steady_clock::now();
    OptimiseReport report;
    if (poses_.size() < 2) return report;
    ceres::Problem::Options problem_options;
    problem_options.loss_function_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    // Ceres keeps these pointers until the solve ends, so poses_ must not grow meanwhile. Every
    // node is added, even one without edges, because the first must be known to the problem before
    // it can be set constant.
    for (Pose2D& pose : poses_) problem.AddParameterBlock(&pose.x, 3);
    for (const GraphEdge& e : edges_) {
        if (!e.active) continue;
        ceres::CostFunction* cost = nullptr;
        // The order matters: a heading-only edge may carry a direction as well, and an along-only
        // edge always has one, so both are sorted out before the plain directed case.
        if (e.heading_only) {
            cost = new ceres::AutoDiffCostFunction<RelativeHeadingError, 1, 3, 3>(
                new RelativeHeadingError(e.measured.theta, e.sigma_theta_rad));
        } else if (e.along_only) {
            cost = new ceres::AutoDiffCostFunction<AlongError, 1, 3, 3>(
                new AlongError(e.measured, e.sigma_xy_m, e.along_x, e.along_y, e.along_weight));
        } else if (e.along_x != 0.0 || e.along_y != 0.0) {
            cost = new ceres::AutoDiffCostFunction<DirectedPoseError, 3, 3, 3>(new DirectedPoseError(
                e.measured, e.sigma_xy_m, e.sigma_theta_rad, e.along_x, e.along_y, e.along_weight));
        } else {
            cost = new ceres::AutoDiffCostFunction<RelativePoseError, 3, 3, 3>(
                new RelativePoseError(e.measured, e.sigma_xy_m, e.sigma_theta_rad));
        }
        // The loss acts on the whole block's squared length: 10 deviations cost 2 * 2 * 10 - 4 =
        // 36 instead of 100. Null means plain squares.
        ceres::LossFunction* loss = e.robust ? new ceres::HuberLoss(kRobustScale) : nullptr;
        problem.AddResidualBlock(cost, loss, &poses_[e.from].x, &poses_[e.to].x);
    }
    // The edges fix relative poses only: moving and turning the whole graph together would cost
    // nothing, so one node has to hold it.
    problem.SetParameterBlockConstant(&poses_.front().x);

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options.max_num_iterations = max_iterations;
    options.num_threads = 1;  // one thread: the same bits on every run
    options.function_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    for (Pose2D& pose : poses_) pose.theta = wrap_radians(pose.theta);

    // Ceres lists the starting evaluation as an entry too, so this is one more than the steps
    // tried. The costs below are half the sum of the squared residuals after the loss.
    report.iterations = static_cast<int>(summary.iterations.size());
    report.initial_cost = summary.initial_cost;
    report.final_cost = summary.final_cost;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

}  // namespace tarnwick
