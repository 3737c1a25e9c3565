/*
 * Scores how strongly a laid scan contradicts space already known to be empty, once on a
 * probability grid and once on a stored grey-level map. For the grid, rays are first walked into a
 * mask with one byte per occupancy cell; the later checks compute a cell from the occupancy grid
 * and read the mask at the same indices. The mask must therefore be built from the very grid
 * passed with it. The stored-map check shares none of this and steps along its beams in pixels.
 * Both scores count a point once at most, however many ways it fails.
 */
#include "slam/free_space_check.h"

#include <algorithm>
#include <cmath>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

// Cells a ray crosses from `from` toward `to`, sampled every half cell,
// stopping `stop_short_m` before `to`; visit(column, row) for each sample.
template <class Visit>
void walk(const ProbabilityGrid& grid, Point2D from, Point2D to, double stop_short_m, Visit&& visit) {
    const double length = std::hypot(to.x - from.x, to.y - from.y);
    const double reach = length - stop_short_m;
    // With a stop of zero or more, a ray of no length leaves here, before the divisions by length
    // below. The negated test also turns away NaN.
    if (!(reach > 0.0)) return;
    const double step = grid.resolution() / 2.0;
    const double ux = (to.x - from.x) / length;
    const double uy = (to.y - from.y) / length;
    // Half-cell steps visit many cells twice, so visitors must bear repeats; a corner clipped by
    // less than a step can be missed.
    for (double s = 0.0; s < reach; s += step) {
        const double x = from.x + (ux * s);
        const double y = from.y + (uy * s);
        // The grid's origin is the centre of cell (0, 0), so rounding, not truncation, finds the
        // cell: 0.12 m from it at 0.05 m per cell is 2.4, cell 2.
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
// Values from 0.05 to 0.8 count as neither, so the blurred slope beside a wall raises no conflict.
constexpr float kOnAWall = 0.8f;

}  // namespace

// The cells' size is computed from the width and height members, which must stay declared before
// them.
FreeSpaceGrid::FreeSpaceGrid(const ProbabilityGrid& occupancy, const std::vector<RaySet>& rays, double stop_short_m,
                             double range_m)
    : width_(occupancy.width()), height_(occupancy.height()),
      cells_(static_cast<size_t>(width_) * height_, 0) {
    for (const RaySet& set : rays) {
        for (const Point2D& p : set.points) {
            // For example, a 12 m ray with range 8 and stop 0.2 gets a stop of max(0.2, 4) = 4 and
            // is walked for 8 m.
            const double length = std::hypot(p.x - set.origin.x, p.y - set.origin.y);
            // Far rays are walked only as far as the range.
            const double stop = std::max(stop_short_m, length - range_m);
            walk(occupancy, set.origin, p, stop, [&](int32_t column, int32_t row) {
                // Rays may leave the grid, which can be cut to a rectangle; unchecked, a column
                // past the edge would mark a cell of another row.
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
        if (std::hypot(p.x - scan.origin.x, p.y - scan.origin.y) > range_m) continue;
        ++checked;
        const Point2D q = laid(pose, p);
        const int32_t column = static_cast<int32_t>(std::lround((q.x - occupancy.origin_x()) / r));
        const int32_t row = static_cast<int32_t>(std::lround((q.y - occupancy.origin_y()) / r));
        // Outside the grid the mask reads false, so a point landing there cannot fail this first
        // test.
        bool conflict = free.free(column, row) && occupancy.at(column, row) < kFarFromWalls;
        if (!conflict) {
            walk(occupancy, origin, q, stop_short_m, [&](int32_t c, int32_t w) {
                // The walk cannot be ended early, so the first hit is kept through the remaining
                // samples.
                conflict = conflict || occupancy.at(c, w) > kOnAWall;
            });
        }
        conflicts += conflict;
    }
    // No point within range also gives 0, the same value as full agreement.
    return checked == 0 ? 0.0 : static_cast<double>(conflicts) / static_cast<double>(checked);
}

double map_free_space_conflicts(const Map& map, const Scan& scan, const Position& pose, int32_t stride,
                                double stop_short_mm, double beyond_mm, uint16_t wall_value, uint16_t free_value) {
    const int32_t n = map.size_pixels;
    const double k = map.scale_pixels_per_mm;
    const double theta = exact::radians(pose.theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // In pixels, the pixel centres on whole numbers (the core's frame).
    const double ox = k * pose.x_mm;
    const double oy = k * pose.y_mm;
    const double stop_pixels = k * stop_short_mm;
    const double beyond_pixels = k * beyond_mm;
    const auto pixel = [&](double x, double y, uint16_t* value) {
        const double px = std::floor(x + 0.5);
        const double py = std::floor(y + 0.5);
        // Written so that NaN fails too, before the casts to an index; on failure the value is
        // left untouched.
        if (!(px >= 0.0 && py >= 0.0 && px < n && py < n)) return false;
        *value = map.pixels[static_cast<size_t>(py) * static_cast<size_t>(n) + static_cast<size_t>(px)];
        return true;
    };
    const int32_t step = std::max<int32_t>(1, stride);
    int64_t points = 0;
    int64_t conflicts = 0;
    int32_t seen = 0;
    for (int32_t j = 0; j < scan.point_count; ++j) {
        if (scan.point_value[j] != OBSTACLE_VALUE) continue;
        // Counts obstacle points only: a stride of 3 takes the first, fourth and seventh of them,
        // whatever lies between.
        if (seen++ % step != 0) continue;
        ++points;
        const double px = scan.point_x_mm[j];
        const double py = scan.point_y_mm[j];
        // Turned, scaled, then shifted: at 0.02 pixels per mm, a pose of (1000, 2000) mm at 90
        // degrees puts point (500, 0) on pixel (20, 50).
        const double ex = ox + (k * ((px * c) - (py * s)));
        const double ey = oy + (k * ((px * s) + (py * c)));
        const double length = std::hypot(ex - ox, ey - oy);
        bool conflict = false;
        if (length > 0.0) {
            // A pixel at a time along the beam: a wall, then free space.
            const double ux = (ex - ox) / length;
            const double uy = (ey - oy) / length;
            bool wall = false;
            for (double t = 1.0; t < length - stop_pixels; t += 1.0) {
                uint16_t value = 0;
                if (!pixel(ox + (ux * t), oy + (uy * t), &value)) break;
                // The wall flag stays set through grey pixels, so wall, grey, free is a conflict,
                // while free space before the first wall is not.
                if (value < wall_value) {
                    wall = true;
                } else if (wall && value >= free_value) {
                    conflict = true;
                    break;
                }
            }
        }
        if (!conflict) {
            bool all_free = true;
            for (int32_t dy = -1; dy <= 1 && all_free; ++dy) {
                for (int32_t dx = -1; dx <= 1 && all_free; ++dx) {
                    uint16_t value = 0;
                    // A neighbour off the map counts as not free, so points at the map's edge are
                    // not held against the scan.
                    all_free = pixel(ex + dx, ey + dy, &value) && value >= free_value;
                }
            }
            // Only the single pixel at that distance is tested: a 100-pixel beam with 6 beyond
            // looks at 106. A point on the sensor itself has no direction and is judged by its
            // neighbours alone.
            if (all_free && length > 0.0) {
                // Free farther on as well: the map saw through where the scan meets something.
                uint16_t value = 0;
                all_free = pixel(ex + (((ex - ox) / length) * beyond_pixels), ey + (((ey - oy) / length) * beyond_pixels),
                                 &value) &&
                           value >= free_value;
            }
            conflict = all_free;
        }
        conflicts += conflict ? 1 : 0;
    }
    return points == 0 ? 0.0 : static_cast<double>(conflicts) / static_cast<double>(points);
}

}  // namespace tarnwick
