/*
 * Checks a scan pose against what the submap saw along its rays, using two grids that share one
 * cell layout. The FreeSpaceGrid constructor walks each ray over the occupancy grid and marks the
 * cells it passes; free_space_conflict then lays a scan at a pose and tests each point against
 * those marks, and its ray against the walls. The marks hold no origin or resolution of their own,
 * so every lookup must turn metres into cells with the same occupancy grid they were built from.
 */
#include "slam/free_space_check.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

// Cells a ray crosses from `from` toward `to`, sampled every half cell,
// stopping `stop_short_m` before `to`; visit(column, row) for each sample.
template <class Visit>
void walk(const ProbabilityGrid& grid, Point2D from, Point2D to, double stop_short_m, Visit&& visit) {
    const double length = std::hypot(to.x - from.x, to.y - from.y);
    const double reach = length - stop_short_m;
    // Written as a negation so that NaN is turned away too; with a stop_short_m of zero or more, a
    // ray of zero length also ends here, before the divisions by length.
    if (!(reach > 0.0)) return;
    const double step = grid.resolution() / 2.0;
    const double ux = (to.x - from.x) / length;
    const double uy = (to.y - from.y) / length;
    for (double s = 0.0; s < reach; s += step) {
        const double x = from.x + (ux * s);
        const double y = from.y + (uy * s);
        visit(static_cast<int32_t>(std::lround((x - grid.origin_x()) / grid.resolution())),
              static_cast<int32_t>(std::lround((y - grid.origin_y()) / grid.resolution())));
    }
}

Point2D laid(const Pose2D& pose, const Point2D& p) {
    const Pose2D q = compose(pose, Pose2D{p.x, p.y, 0.0});
    return {q.x, q.y};
}

// Below this, a cell is far from every wall; above the other, on one.
constexpr float kFarFromWalls = 0.05f;
constexpr float kOnAWall = 0.8f;

}  // namespace

FreeSpaceGrid::FreeSpaceGrid(const ProbabilityGrid& occupancy, const std::vector<RaySet>& rays, double stop_short_m,
                             double range_m)
    : width_(occupancy.width()), height_(occupancy.height()),
      cells_(static_cast<size_t>(width_) * height_, 0) {
    for (const RaySet& set : rays) {
        for (const Point2D& p : set.points) {
            const double length = std::hypot(p.x - set.origin.x, p.y - set.origin.y);
            // Far rays are walked only as far as the range.
            const double stop = std::max(stop_short_m, length - range_m);
            // With range_m 8 and stop_short_m 0.2, a 12 m ray gets a stop of 4 and is walked for 8
            // m, while a 5 m ray keeps the 0.2 and is walked for 4.8 m.
            walk(occupancy, set.origin, p, stop, [&](int32_t column, int32_t row) {
                // walk does not clip its samples to the grid, so this test keeps the write inside
                // cells_.
                if (column >= 0 && row >= 0 && column < width_ && row < height_) {
                    cells_[static_cast<size_t>(row) * width_ + column] = 1;
                }
            });
        }
    }
}

bool FreeSpaceGrid::free(int32_t column, int32_t row) const {
    if (column < 0 || row < 0 || column >= width_ || row >= height_) return false;
    return cells_[static_cast<size_t>(row) * width_ + column] != 0;
}

bool seen_free(const ProbabilityGrid& occupancy, const FreeSpaceGrid& free, const Point2D& point) {
    const int32_t column = static_cast<int32_t>(std::lround((point.x - occupancy.origin_x()) / occupancy.resolution()));
    const int32_t row = static_cast<int32_t>(std::lround((point.y - occupancy.origin_y()) / occupancy.resolution()));
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            if (free.free(column + dx, row + dy)) return true;
        }
    }
    return false;
}

double free_space_conflict(const ProbabilityGrid& occupancy, const FreeSpaceGrid& free, const RaySet& scan,
                           const Pose2D& pose, double stop_short_m, double range_m) {
    const double r = occupancy.resolution();
    int64_t conflicts = 0;
    int64_t checked = 0;
    const Point2D origin = laid(pose, scan.origin);
    for (const Point2D& p : scan.points) {
        // Points out of range are left out of the divisor as well, so they do not dilute the
        // share.
        if (std::hypot(p.x - scan.origin.x, p.y - scan.origin.y) > range_m) continue;
        ++checked;
        const Point2D q = laid(pose, p);
        const int32_t column = static_cast<int32_t>(std::lround((q.x - occupancy.origin_x()) / r));
        const int32_t row = static_cast<int32_t>(std::lround((q.y - occupancy.origin_y()) / r));
        bool conflict = free.free(column, row) && occupancy.at(column, row) < kFarFromWalls;
        if (!conflict) {
            // Runs only when the end point itself passed, and samples outside the grid read 0 and
            // so never count as wall.
            walk(occupancy, origin, q, stop_short_m, [&](int32_t c, int32_t w) {
                conflict = conflict || occupancy.at(c, w) > kOnAWall;
            });
        }
        // Adds 0 or 1 per point, however many wall cells its ray crosses.
        conflicts += conflict;
    }
    return checked == 0 ? 0.0 : static_cast<double>(conflicts) / static_cast<double>(checked);
}

}  // namespace tarnwick
