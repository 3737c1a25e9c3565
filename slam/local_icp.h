// A second opinion on a sweep's pose from the raw points of recent sweeps:
// point-to-line ICP of the sweep's obstacle points against the obstacle
// points of the last few kept sweeps, laid at their own poses. The map the
// search matches against blends every sweep into 16-bit pixels a few
// centimetres wide, whose best fit need not be where the walls are; the
// points themselves are sharper. The refinement starts at the search's
// pose, weighs each pair robustly, holds the directions the points do not
// constrain (a corridor's length) at the start, and is accepted only when
// it converges near the start; otherwise the search's pose stands.
#ifndef TARNWICK_SLAM_LOCAL_ICP_H
#define TARNWICK_SLAM_LOCAL_ICP_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

struct LocalIcpSettings {
    int32_t sweeps = 0;               // recent sweeps kept (0: no refinement)
    double spacing_mm = 0.0;          // a sweep is kept when this far from the last one kept
    double spacing_degrees = 0.0;     //   or turned this much from it (both 0: every sweep)
    int32_t iterations = 20;          // Gauss-Newton steps at most
    double reach_mm = 250.0;          // a point pairs with the nearest kept point within this
    double robust_mm = 40.0;          // the Cauchy scale of a pair's distance to its line
    double max_shift_mm = 100.0;      // accepted only this near the start
    double max_turn_degrees = 2.0;    //   and turned at most this from it
    double min_pair_fraction = 0.3;   // of the sweep's obstacle points, paired at the end
    double hold_points = 1.0;         // the start's pull, in fully constraining pairs per axis
};

struct LocalIcpResult {
    Position pose{};         // the refined pose, or the start when refused
    bool accepted = false;
    bool converged = false;  // the last step was negligible
    int32_t steps = 0;       // Gauss-Newton steps taken
    int32_t pairs = 0;       // pairs of the last step
    double rms_mm = 0.0;     // root mean square of the last step's point-to-line distances
};

// The points of the last `sweeps` kept sweeps in the world frame, each with
// the normal of the line its neighbours in the sweep lie on (points whose
// neighbours lie on no line are left out). Nothing here is random and
// every sum runs in a fixed order.
class LocalIcp {
public:
    explicit LocalIcp(const LocalIcpSettings& settings);

    // Keeps the scan's obstacle points laid at pose, when the settings'
    // spacing allows (the first sweep always), dropping the oldest sweep.
    // Returns whether it kept them.
    bool add(const Scan& scan, const Position& pose);

    // The scan's pose refined against the kept points, from start. Refused
    // (the start returned) when nothing is kept, when too few points pair,
    // when the steps do not converge, or when the pose moves beyond the
    // settings' reach from start.
    LocalIcpResult refine(const Scan& scan, const Position& start) const;

    // Points in the index (all kept sweeps).
    size_t size() const { return points_.size(); }

private:
    struct Point {
        double x_mm, y_mm;    // world frame
        double nx, ny;        // unit normal of the local line
    };
    struct Sweep {
        Position pose;
        std::vector<Point> points;
    };
    void rebuild_index();
    // The kept point nearest (x, y) within reach_mm, or -1.
    int32_t nearest(double x_mm, double y_mm) const;

    LocalIcpSettings settings_;
    std::vector<Sweep> sweeps_;   // oldest first
    // The index: every kept point, sorted by the key of its cell.
    std::vector<Point> points_;
    std::vector<int64_t> keys_;
    int64_t low_x_ = 0, low_y_ = 0, columns_ = 1, rows_ = 1;
    double cell_mm_ = 1.0;
};

// The unit normals of a sweep's obstacle points in its own frame, in the
// order of scan's obstacle points: from the points' neighbours in the
// sweep (two each side, those near enough), fitted as a line; {0, 0} where
// fewer than three lie near or they lie on no line. For the tests and for
// LocalIcp.
struct Normal {
    double nx, ny;
};
std::vector<Normal> sweep_normals(const Scan& scan);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOCAL_ICP_H
