/*
 * Finds where a laser scan fits among points already placed, by drawing those points as blurred
 * spots on a grid and looking for the pose whose scan points land on the highest mean cell value.
 * Both searches cut the window into the same headings and whole-cell shifts: one scores each of
 * these poses, the other bounds blocks of them with maximum grids and drops the blocks that cannot
 * win. With facings, a grid is built per quarter-turn sector, and each scan point reads the grid
 * of the sector it faces at the heading tried. The sector grids must share one origin and size,
 * since cell indices are worked out once, from the first. The refinement then takes a found pose
 * and tries fractions of a cell around it on interpolated values.
 */
#include "slam/correlative_matcher.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/exact_math.h"

namespace tarnwick {

// Cell (0, 0) is centred on the origin and points are snapped by rounding, so cell c covers half a
// resolution either side of origin + c * resolution. The searches and the interpolation count on
// this layout.
ProbabilityGrid::ProbabilityGrid(const std::vector<Point2D>& points, double resolution_m, double sigma_m,
                                 double margin_m, const std::optional<GridBounds>& within,
                                 const std::vector<char>* drawn)
    : resolution_(resolution_m) {
    // Written as negated comparisons so that a NaN is refused as well: NaN > 0.0 is false.
    if (!(resolution_m > 0.0) || !(sigma_m > 0.0) || !(margin_m >= 0.0)) {
        throw std::invalid_argument("a probability grid needs a positive resolution and spread");
    }
    if (points.empty()) return;
    double min_x = points.front().x, max_x = min_x, min_y = points.front().y, max_y = min_y;
    // The extent takes in all points, also those that `drawn` leaves out. That gives the grids of
    // different sectors the same origin and size when they are built from the same points.
    for (const Point2D& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The whole grid's first cell, and the part of it kept.
    const double full_x = min_x - margin_m;
    const double full_y = min_y - margin_m;
    // Rounded up, plus one because cells are centred on both ends. An extent of 1.01 m with a
    // margin of 0.2 m at 0.05 m gives 1.41 / 0.05 = 28.2, so 29 + 1 = 30 cells.
    const int32_t full_width = static_cast<int32_t>(std::ceil((max_x - min_x + (2.0 * margin_m)) / resolution_m)) + 1;
    const int32_t full_height = static_cast<int32_t>(std::ceil((max_y - min_y + (2.0 * margin_m)) / resolution_m)) + 1;
    int32_t first_column = 0;
    int32_t first_row = 0;
    width_ = full_width;
    height_ = full_height;
    if (within) {
        // Cuts one axis down to the cells that low..high touches. Clamping happens in double,
        // before the cast, so bounds far away cannot overflow an int32_t. At least one cell is
        // kept even when the bounds miss the grid: from = -3 and to = -1 give first = 0, last = 0
        // and a count of 1.
        const auto span = [&](double low, double high, double origin, int32_t cells, int32_t& first, int32_t& count) {
            const double from = std::floor((low - origin) / resolution_m);
            const double to = std::ceil((high - origin) / resolution_m);
            first = static_cast<int32_t>(std::clamp(from, 0.0, static_cast<double>(cells - 1)));
            const int32_t last = static_cast<int32_t>(std::clamp(to, static_cast<double>(first), static_cast<double>(cells - 1)));
            count = last - first + 1;
        };
        span(within->min_x, within->max_x, full_x, full_width, first_column, width_);
        span(within->min_y, within->max_y, full_y, full_height, first_row, height_);
    }
    // Moved by a whole number of cells, so a cut grid has its cells on the same lattice as the
    // whole grid and a point snaps to the same place in both.
    origin_x_ = full_x + (first_column * resolution_m);
    origin_y_ = full_y + (first_row * resolution_m);
    cells_.assign(static_cast<size_t>(width_) * height_, 0.0f);

    // Each point, snapped to its cell, raises the cells within three
    // deviations to its Gaussian (one table of weights for every point).
    const int32_t reach = static_cast<int32_t>(std::ceil((3.0 * sigma_m) / resolution_m));
    // For a spread of 0.08 m at 0.05 m per cell, 0.24 / 0.05 = 4.8 gives a reach of 5 and a kernel
    // of 11 x 11. The middle weight is exp(0) = 1, the largest a cell can get.
    const int32_t side = (2 * reach) + 1;
    std::vector<float> kernel(static_cast<size_t>(side) * side);
    for (int32_t dy = -reach; dy <= reach; ++dy) {
        for (int32_t dx = -reach; dx <= reach; ++dx) {
            const double d2 = ((dx * dx) + (dy * dy)) * (resolution_m * resolution_m);
            kernel[static_cast<size_t>(dy + reach) * side + (dx + reach)] =
                static_cast<float>(std::exp(-d2 / (2.0 * sigma_m * sigma_m)));
        }
    }
    for (size_t i = 0; i < points.size(); ++i) {
        if (drawn != nullptr && (*drawn)[i] == 0) continue;
        const Point2D& p = points[i];
        // The point's cell in the whole grid, then in the part kept.
        const int32_t cu = static_cast<int32_t>(std::lround((p.x - full_x) / resolution_m)) - first_column;
        const int32_t cv = static_cast<int32_t>(std::lround((p.y - full_y) / resolution_m)) - first_row;
        // The cell (cu, cv) may lie outside the part kept, even at negative indices. Clamping the
        // loops rather than dropping the point lets its blur still reach the cells along the edge,
        // as it would in the whole grid.
        for (int32_t row = std::max(0, cv - reach); row <= std::min(height_ - 1, cv + reach); ++row) {
            for (int32_t column = std::max(0, cu - reach); column <= std::min(width_ - 1, cu + reach); ++column) {
                const float value = kernel[static_cast<size_t>(row - cv + reach) * side + (column - cu + reach)];
                float& cell = cells_[static_cast<size_t>(row) * width_ + column];
                // The maximum, not a sum: many points on one spot count no more than a single one,
                // and cells stay within 0 to 1, so a mean over them does too.
                cell = std::max(cell, value);
            }
        }
    }
}

// Sector k is centred on k quarter turns and draws the points that face within a quarter turn of
// that centre, so neighbouring sectors overlap. A facing of 30 degrees is drawn in sectors 0 and
// 1, being 30 and 60 degrees from their centres. A scan point is looked up in its nearest sector,
// at most 45 degrees off, so it meets points whose facing differs by up to 45 degrees and none
// that differ by more than 135, such as the far side of a wall.
FacingGrids::FacingGrids(const std::vector<Point2D>& points, const std::vector<double>& facing, double resolution_m,
                         double sigma_m, double margin_m, const std::optional<GridBounds>& within) {
    if (facing.size() != points.size()) throw std::invalid_argument("facing grids need one facing per point");
    const double quarter = 0.5 * exact::kPi;
    std::vector<char> drawn(points.size());
    for (int32_t k = 0; k < kSectors; ++k) {
        for (size_t i = 0; i < points.size(); ++i) {
            // A hair over a quarter turn, so that a facing on a boundary is
            // drawn on both sides of it.
            drawn[i] = std::fabs(wrap_radians(facing[i] - (k * quarter))) <= quarter + 1e-9 ? 1 : 0;
        }
        sectors_.emplace_back(points, resolution_m, sigma_m, margin_m, within, &drawn);
    }
}

// Rounds to the nearest sector centre. C++'s % keeps the sign of the dividend, so a facing of
// minus a quarter turn gives k = -1, and adding kSectors before the second % turns that into the
// last sector.
int32_t FacingGrids::sector_of(double facing_rad) {
    const int32_t k = static_cast<int32_t>(std::lround(wrap_radians(facing_rad) / (0.5 * exact::kPi)));
    return ((k % kSectors) + kSectors) % kSectors;
}

// Estimates the direction each point's surface faces from the line through its neighbours in the
// list. The points must therefore be in sweep order and in the sensor's own frame, with the sensor
// at (0, 0).
std::vector<double> facing_of(const std::vector<Point2D>& points, double max_gap_m) {
    std::vector<double> out;
    out.reserve(points.size());
    const auto near = [&](size_t i, size_t j) {
        return std::hypot(points[i].x - points[j].x, points[i].y - points[j].y) <= max_gap_m;
    };
    for (size_t i = 0; i < points.size(); ++i) {
        const Point2D& p = points[i];
        const bool before = i > 0 && near(i, i - 1);
        const bool after = i + 1 < points.size() && near(i, i + 1);
        // With no neighbour within max_gap_m there is no surface line to go by, so the point is
        // taken to face the sensor.
        if (!before && !after) {
            out.push_back(std::atan2(-p.y, -p.x));
            continue;
        }
        // A point with a neighbour on one side only uses itself as the other end, so the line
        // never bridges a gap between two objects.
        const Point2D& a = before ? points[i - 1] : p;
        const Point2D& b = after ? points[i + 1] : p;
        // The step from a to b turned by a quarter. For a point at (2, 0) between (2, -0.1) and
        // (2, 0.1) this is (-0.2, 0), which already points back at the sensor.
        double nx = -(b.y - a.y);
        double ny = b.x - a.x;
        // Coinciding ends give no direction, and atan2 would return an arbitrary angle for what is
        // left.
        if (std::hypot(nx, ny) < 1e-9) {
            out.push_back(std::atan2(-p.y, -p.x));
            continue;
        }
        // Towards the sensor.
        if ((nx * -p.x) + (ny * -p.y) < 0.0) {
            nx = -nx;
            ny = -ny;
        }
        out.push_back(std::atan2(ny, nx));
    }
    return out;
}

namespace {

// Level h of the branch and bound: cell (c, r) holds the largest grid value
// over the 2^h x 2^h cells starting at (c, r), for starts from -(2^h - 1)
// on (stored shifted by that padding); 0 beyond.
class MaxGrid {
public:
    // The padding is there for blocks that start left of or below the grid but reach into it. At
    // level 2 a block starting at column -3 covers -3..0 and so still sees column 0; without it
    // the bound would be too low and a good pose could be dropped.
    MaxGrid(int32_t width, int32_t height, int32_t pad) : width_(width), height_(height), pad_(pad),
        cells_(static_cast<size_t>(width + pad) * (height + pad), 0.0f) {}
    // Takes indices beyond the stored cells and gives 0 for them, as a scan point may be shifted
    // right off the grid. cell() and row() make no such check, so their callers must stay within
    // -pad .. size - 1.
    float at(int32_t column, int32_t row) const {
        const int32_t c = column + pad_;
        const int32_t r = row + pad_;
        if (c < 0 || r < 0 || c >= width_ + pad_ || r >= height_ + pad_) return 0.0f;
        return cells_[static_cast<size_t>(r) * (width_ + pad_) + c];
    }
    float& cell(int32_t column, int32_t row) {
        return cells_[static_cast<size_t>(row + pad_) * (width_ + pad_) + (column + pad_)];
    }
    // Row `row` from column -pad on: width + pad cells.
    float* row(int32_t row) { return &cells_[static_cast<size_t>(row + pad_) * (width_ + pad_)]; }
    const float* row(int32_t row) const { return &cells_[static_cast<size_t>(row + pad_) * (width_ + pad_)]; }
    int32_t pad() const { return pad_; }

private:
    int32_t width_, height_, pad_;
    std::vector<float> cells_;
};

// Builds level h from level h - 1 by joining blocks of half the size, first in x, then in y. In
// one row, the level 2 value at c is the larger of the level 1 values at c and c + 2, which cover
// c..c+1 and c+2..c+3. The work per cell stays the same however large the block.
std::vector<MaxGrid> max_grids(const ProbabilityGrid& grid, int32_t levels) {
    const int32_t width = grid.width();
    const int32_t height = grid.height();
    std::vector<MaxGrid> out;
    MaxGrid base(width, height, 0);
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) base.cell(c, r) = grid.at(c, r);
    }
    out.push_back(std::move(base));
    // Row by row over whole rows: a level costs a few passes over its
    // cells, which for a wide window's grid is as much as the search.
    std::vector<float> line;
    for (int32_t h = 1; h < levels; ++h) {
        // A reference into `out`, so it must not be used after the push_back at the end of the
        // round, which may move the elements.
        const MaxGrid& below = out.back();
        const int32_t below_pad = below.pad();
        const int32_t half = 1 << (h - 1);
        const int32_t pad = (1 << h) - 1;
        const size_t row_cells = static_cast<size_t>(width + pad);
        // Along x first: each cell the larger of itself and the cell half
        // a block on (0 beyond the level below).
        MaxGrid along_x(width, height, pad);
        // The zeros around the copied row stand for cells beyond the level below. The extra `half`
        // cells at the end keep line[i + half] inside the buffer for the last i.
        line.assign(static_cast<size_t>(width + pad + half), 0.0f);  // columns -pad .. width + half - 1
        // Starts at -below_pad because the level below has no earlier rows. The rows of along_x
        // before that keep their zeros, and the pass along y relies on them.
        for (int32_t r = -below_pad; r < height; ++r) {
            const float* from = below.row(r);  // columns -below_pad .. width - 1
            std::copy(from, from + (width + below_pad), line.begin() + (pad - below_pad));
            float* to = along_x.row(r);
            for (size_t i = 0; i < row_cells; ++i) to[i] = std::max(line[i], line[i + half]);
        }
        // Then along y over that result.
        MaxGrid level(width, height, pad);
        // The first row reads along_x at -pad + half, which is exactly -below_pad, the first row
        // filled above.
        for (int32_t r = -pad; r < height; ++r) {
            const float* a = along_x.row(r);
            float* to = level.row(r);
            if (r + half < height) {
                const float* b = along_x.row(r + half);
                for (size_t i = 0; i < row_cells; ++i) to[i] = std::max(a[i], b[i]);
            } else {
                for (size_t i = 0; i < row_cells; ++i) to[i] = std::max(a[i], 0.0f);
            }
        }
        out.push_back(std::move(level));
    }
    return out;
}

// The scan turned to one heading of the window: each point's cell at the
// window's centre translation.
struct TurnedScan {
    double theta;
    std::vector<int32_t> columns;
    std::vector<int32_t> rows;
    std::vector<uint8_t> sectors;  // each point's facing sector (empty: one grid for all)
};

// The poses of a search window as headings times whole-cell shifts. A shift only adds (dx, dy) to
// cell indices that are already rounded, so no point has to be turned or rounded again per
// translation.
struct Discretised {
    std::vector<TurnedScan> turns;
    int32_t half_cells = 0;  // translation offsets -half..+half on each axis
    double resolution = 0.0;
    Pose2D centre;
};

Discretised discretise(const ProbabilityGrid& grid, const std::vector<Point2D>& scan, const SearchWindow& window,
                       const std::vector<double>* facing = nullptr) {
    Discretised d;
    d.resolution = grid.resolution();
    d.centre = window.centre;
    // Rounded up, so the poses tried can go past the window's edge by less than a cell; a half
    // width of 0 leaves only the centre translation.
    d.half_cells = static_cast<int32_t>(std::ceil(window.half_width_m / grid.resolution()));
    // Starting from one cell rather than 0 keeps the division below valid for points at the
    // sensor, and keeps the argument of acos at 0.5 or more.
    double farthest = grid.resolution();
    for (const Point2D& p : scan) farthest = std::max(farthest, std::hypot(p.x, p.y));
    // Caps the range that sets the heading step, so that a few distant points don't multiply the
    // headings. Points farther out than the cap move by more than a cell per step.
    farthest = std::min(farthest, std::max(window.step_range_m, grid.resolution()));
    // The heading step that moves the farthest point by about one cell.
    const double r = grid.resolution();
    // The angle whose chord at the farthest range is one cell, by the law of cosines. With 0.05 m
    // cells and 10 m this is about 0.005 rad, so a half angle of 0.35 rad takes 70 steps to each
    // side, 141 headings.
    const double step = std::acos(1.0 - ((r * r) / (2.0 * farthest * farthest)));
    const int32_t turns = static_cast<int32_t>(std::ceil(window.half_angle_rad / step));
    for (int32_t k = -turns; k <= turns; ++k) {
        TurnedScan t;
        // Not wrapped, so a pose found near half a turn can carry a heading beyond pi. Differences
        // between headings have to go through wrap_radians.
        t.theta = window.centre.theta + (k * step);
        const double c = std::cos(t.theta);
        const double s = std::sin(t.theta);
        t.columns.reserve(scan.size());
        t.rows.reserve(scan.size());
        for (const Point2D& p : scan) {
            const double x = window.centre.x + ((c * p.x) - (s * p.y));
            const double y = window.centre.y + ((s * p.x) + (c * p.y));
            t.columns.push_back(static_cast<int32_t>(std::lround((x - grid.origin_x()) / r)));
            t.rows.push_back(static_cast<int32_t>(std::lround((y - grid.origin_y()) / r)));
        }
        if (facing != nullptr) {
            t.sectors.reserve(scan.size());
            for (const double f : *facing) t.sectors.push_back(static_cast<uint8_t>(FacingGrids::sector_of(f + t.theta)));
        }
        d.turns.push_back(std::move(t));
    }
    return d;
}

// The score of a pose on the plain grid, or an upper bound for a block of shifts on a MaxGrid.
// Each point's maximum over the block is at least its value at any shift inside, so the mean is as
// well. The points may take their maxima at different shifts, which is why the bound is usually
// not reached. The turn must hold at least one point.
template <typename Grid>
double mean_under(const Grid& grid, const TurnedScan& turn, int32_t dx, int32_t dy) {
    double sum = 0.0;
    for (size_t i = 0; i < turn.columns.size(); ++i) sum += grid.at(turn.columns[i] + dx, turn.rows[i] + dy);
    return sum / static_cast<double>(turn.columns.size());
}

// One grid per facing sector (a single one when the turn has no sectors).
template <typename Grid>
double mean_under(const std::vector<const Grid*>& by_sector, const TurnedScan& turn, int32_t dx, int32_t dy) {
    if (turn.sectors.empty()) return mean_under(*by_sector.front(), turn, dx, dy);
    double sum = 0.0;
    for (size_t i = 0; i < turn.columns.size(); ++i) {
        sum += by_sector[turn.sectors[i]]->at(turn.columns[i] + dx, turn.rows[i] + dy);
    }
    return sum / static_cast<double>(turn.columns.size());
}

// Turns a leaf back into a pose; dx and dy count cells from the window's centre, not grid columns.
Pose2D pose_of(const Discretised& d, size_t turn, int32_t dx, int32_t dy) {
    return Pose2D{d.centre.x + (dx * d.resolution), d.centre.y + (dy * d.resolution), d.turns[turn].theta};
}

// Both conditions must hold for a pose to count as the same match. With only a distance given, the
// limit of 1e9 rad lets any heading pass, so a turned pose at the same place is excluded too.
bool excluded(const Pose2D& pose, const Pose2D& best, const MatchOptions& options) {
    return std::hypot(pose.x - best.x, pose.y - best.y) < options.exclusion_m.value_or(0.0) &&
           std::fabs(wrap_radians(pose.theta - best.theta)) < options.exclusion_rad.value_or(1e9);
}

// At level h this stands for the shifts dx .. dx + 2^h - 1, and the same in dy, at one heading. At
// level 0 it is a single pose and `bound` is its score.
struct Candidate {
    size_t turn;
    int32_t dx, dy;
    double bound;
};

// Depth-first search that opens the most promising block first, so a good score is found early and
// cuts off more of the rest. It keeps references to the discretised window and the grids, which
// must outlive it. run() can be called again with another floor; the node count adds up over the
// calls.
class BranchAndBound {
public:
    // grids[level][sector]
    BranchAndBound(const Discretised& d, const std::vector<std::vector<const MaxGrid*>>& grids) : d_(d), grids_(grids) {}

    // The best leaf above `floor`; `skip` leaves out the neighbourhood of a
    // pose found before.
    void run(double floor, const Pose2D* skip, const MatchOptions& options) {
        // The floor acts as the score to beat, so a pose must score strictly above it. When
        // nothing does, best_score() still returns the floor, and callers have to ask found()
        // first.
        best_score_ = floor;
        found_ = false;
        skip_ = skip;
        options_ = &options;
        const int32_t top = static_cast<int32_t>(grids_.size()) - 1;
        const int32_t step = 1 << top;
        std::vector<Candidate> roots;
        for (size_t t = 0; t < d_.turns.size(); ++t) {
            // The roots tile the window without overlap. With half_cells = 10 and a step of 4 they
            // start at -10, -6, -2, 2, 6 and 10: 36 per heading in place of 441 poses. The last
            // one reaches to 13, beyond the window, and descend() drops that surplus.
            for (int32_t dx = -d_.half_cells; dx <= d_.half_cells; dx += step) {
                for (int32_t dy = -d_.half_cells; dy <= d_.half_cells; dy += step) {
                    roots.push_back({t, dx, dy, mean_under(grids_[top], d_.turns[t], dx, dy)});
                    ++nodes_;
                }
            }
        }
        descend(roots, top);
    }

    bool found() const { return found_; }
    double best_score() const { return best_score_; }
    Pose2D best_pose() const { return best_pose_; }
    int64_t nodes() const { return nodes_; }

private:
    void descend(std::vector<Candidate>& candidates, int32_t level) {
        // Stable, so that candidates with equal bounds keep the order they were made in and the
        // result does not depend on the library's sort.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.bound > b.bound; });
        for (const Candidate& c : candidates) {
            // best_score_ may have risen while an earlier candidate of this list was searched, so
            // the test has to be made afresh for each one.
            if (c.bound <= best_score_) break;  // sorted: nothing further can win
            if (level == 0) {
                const Pose2D pose = pose_of(d_, c.turn, c.dx, c.dy);
                // Tested on single poses only, since a larger block may lie partly inside the
                // neighbourhood and partly outside. The loop goes on because a lower-scoring leaf
                // can still be outside it.
                if (skip_ != nullptr && excluded(pose, *skip_, *options_)) continue;
                best_score_ = c.bound;
                best_pose_ = pose;
                found_ = true;
                continue;
            }
            const int32_t half = 1 << (level - 1);
            std::vector<Candidate> children;
            // The four quarters of the block. Their maxima are taken over fewer cells, so no
            // child's bound exceeds its parent's, and pruning a parent loses nothing.
            for (const int32_t ox : {0, half}) {
                for (const int32_t oy : {0, half}) {
                    const int32_t dx = c.dx + ox;
                    const int32_t dy = c.dy + oy;
                    // This child starts past the window's edge, so all of its shifts lie outside.
                    if (dx > d_.half_cells || dy > d_.half_cells) continue;
                    children.push_back({c.turn, dx, dy, mean_under(grids_[level - 1], d_.turns[c.turn], dx, dy)});
                    ++nodes_;
                }
            }
            descend(children, level - 1);
        }
    }

    const Discretised& d_;
    const std::vector<std::vector<const MaxGrid*>>& grids_;
    const Pose2D* skip_ = nullptr;
    const MatchOptions* options_ = nullptr;
    double best_score_ = 0.0;
    Pose2D best_pose_{};
    bool found_ = false;
    int64_t nodes_ = 0;
};

// An empty scan would make the mean divide by zero. A window of size 0 is allowed and leaves one
// heading or one translation; a NaN fails the comparisons and is refused.
void check(const std::vector<Point2D>& scan, const SearchWindow& window) {
    if (scan.empty()) throw std::invalid_argument("a match needs points to match");
    if (!(window.half_width_m >= 0.0) || !(window.half_angle_rad >= 0.0)) {
        throw std::invalid_argument("a search window must not be negative");
    }
}

}  // namespace

namespace {

// The search over one grid per sector (a single one without facing).
std::optional<MatchResult> branch_and_bound(const std::vector<const ProbabilityGrid*>& sectors,
                                            const std::vector<Point2D>& scan, const std::vector<double>* facing,
                                            const SearchWindow& window, const MatchOptions& options) {
    check(scan, window);
    // The cell indices come from the first sector's origin and resolution and are used on all of
    // them.
    const Discretised d = discretise(*sectors.front(), scan, window, facing);
    // Levels up to a root cell that spans about a quarter of the window.
    int32_t levels = 1;
    while (levels < 7 && (1 << levels) * 4 <= (2 * d.half_cells) + 1) ++levels;
    std::vector<std::vector<MaxGrid>> by_sector;
    for (const ProbabilityGrid* grid : sectors) by_sector.push_back(max_grids(*grid, levels));
    // Regrouped from [sector][level] to [level][sector], the order in which the search picks
    // grids. These are pointers into by_sector, which must stay unchanged until the search is
    // done.
    std::vector<std::vector<const MaxGrid*>> grids(static_cast<size_t>(levels));
    for (int32_t h = 0; h < levels; ++h) {
        for (const std::vector<MaxGrid>& sector : by_sector) grids[h].push_back(&sector[h]);
    }
    BranchAndBound search(d, grids);
    search.run(options.min_score, nullptr, options);
    if (!search.found()) return std::nullopt;
    MatchResult result;
    result.pose = search.best_pose();
    result.score = search.best_score();
    // The second search leaves out the neighbourhood of the best pose and reuses the same maximum
    // grids.
    if (options.exclusion_m || options.exclusion_rad) {
        const Pose2D best = result.pose;
        // A higher floor makes this search cheaper when only close rivals matter: with a score of
        // 0.8 and a limit of 0.1 it starts at 0.7 and drops anything not above that. A runner-up
        // score of 0 then means that no rival came that close.
        const double floor = options.runner_up_within ? std::max(0.0, result.score - *options.runner_up_within) : 0.0;
        search.run(floor, &best, options);
        result.runner_up_score = search.found() ? search.best_score() : 0.0;
    }
    result.nodes_scored = search.nodes();
    return result;
}

std::vector<const ProbabilityGrid*> sectors_of(const FacingGrids& grids) {
    std::vector<const ProbabilityGrid*> out;
    for (int32_t k = 0; k < FacingGrids::kSectors; ++k) out.push_back(&grids.sector(k));
    return out;
}

void check_facing(const std::vector<Point2D>& scan, const std::vector<double>& facing) {
    if (facing.size() != scan.size()) throw std::invalid_argument("a facing match needs one facing per point");
}

}  // namespace

std::optional<MatchResult> match_branch_and_bound(const ProbabilityGrid& grid, const std::vector<Point2D>& scan,
                                                  const SearchWindow& window, const MatchOptions& options) {
    // One grid and no facings: the turns get no sectors, and mean_under reads this single grid for
    // all points.
    return branch_and_bound({&grid}, scan, nullptr, window, options);
}

std::optional<MatchResult> match_branch_and_bound(const FacingGrids& grids, const std::vector<Point2D>& scan,
                                                  const std::vector<double>& facing, const SearchWindow& window,
                                                  const MatchOptions& options) {
    // Has to come first: the turns get one sector per facing, while the scoring indexes those
    // sectors by scan point.
    check_facing(scan, facing);
    return branch_and_bound(sectors_of(grids), scan, &facing, window, options);
}

namespace {

// The grid's value at a point between cell centres, bilinearly.
double interpolated(const ProbabilityGrid& grid, double x, double y) {
    const double u = (x - grid.origin_x()) / grid.resolution();
    const double v = (y - grid.origin_y()) / grid.resolution();
    // floor rather than a plain cast, which rounds towards zero: u = -0.5 must lie between columns
    // -1 and 0 with weights of a half each.
    const double cu = std::floor(u);
    const double cv = std::floor(v);
    const double fu = u - cu;
    const double fv = v - cv;
    const int32_t c = static_cast<int32_t>(cu);
    const int32_t r = static_cast<int32_t>(cv);
    // At u = 3.25 column 3 weighs 0.75 and column 4 weighs 0.25. Near the edges this asks at() for
    // indices such as -1 or width().
    return ((1.0 - fv) * (((1.0 - fu) * grid.at(c, r)) + (fu * grid.at(c + 1, r)))) +
           (fv * (((1.0 - fu) * grid.at(c, r + 1)) + (fu * grid.at(c + 1, r + 1))));
}

double interpolated_score(const ProbabilityGrid& grid, const std::vector<Point2D>& scan, const Pose2D& pose) {
    const double c = std::cos(pose.theta);
    const double s = std::sin(pose.theta);
    double sum = 0.0;
    for (const Point2D& p : scan) {
        sum += interpolated(grid, pose.x + ((c * p.x) - (s * p.y)), pose.y + ((s * p.x) + (c * p.y)));
    }
    return sum / static_cast<double>(scan.size());
}

// Each point on its sector's grid; the sectors, which depend on the
// heading alone, are found again only when the heading changes.
class FacingScore {
public:
    FacingScore(const FacingGrids& grids, const std::vector<Point2D>& scan, const std::vector<double>& facing)
        : grids_(grids), scan_(scan), facing_(facing), by_point_(scan.size()) {}
    double operator()(const Pose2D& pose) {
        // The exact comparison is enough because refined() passes the same heading value for all
        // translations of one heading step. Without has_theta_, a first pose with heading 0 would
        // match the initial theta_ and leave by_point_ full of null pointers.
        if (!has_theta_ || pose.theta != theta_) {
            for (size_t i = 0; i < scan_.size(); ++i) {
                by_point_[i] = &grids_.sector(FacingGrids::sector_of(facing_[i] + pose.theta));
            }
            theta_ = pose.theta;
            has_theta_ = true;
        }
        const double c = std::cos(pose.theta);
        const double s = std::sin(pose.theta);
        double sum = 0.0;
        for (size_t i = 0; i < scan_.size(); ++i) {
            const Point2D& p = scan_[i];
            sum += interpolated(*by_point_[i], pose.x + ((c * p.x) - (s * p.y)), pose.y + ((s * p.x) + (c * p.y)));
        }
        return sum / static_cast<double>(scan_.size());
    }

private:
    const FacingGrids& grids_;
    const std::vector<Point2D>& scan_;
    const std::vector<double>& facing_;
    std::vector<const ProbabilityGrid*> by_point_;
    double theta_ = 0.0;
    bool has_theta_ = false;
};

// The refinement's poses around `pose`, the best by `score` (the pose
// itself when nothing scores higher).
template <typename Score>
Pose2D refined(const ProbabilityGrid& grid, const Pose2D& pose, double angle_step_rad, Score&& score) {
    // Quarter steps from -4 to 4 reach one cell and one heading step to each side: 0.0125 m apart
    // up to 0.05 m for 0.05 m cells. That makes 729 poses.
    const double d = grid.resolution() / 4.0;
    const double a = angle_step_rad / 4.0;
    Pose2D best = pose;
    double best_score = score(pose);
    // The heading is the outermost loop, so a FacingScore looks up its sectors at most ten times,
    // counting the call for the start pose, over 730 scores.
    for (int32_t k = -4; k <= 4; ++k) {
        for (int32_t i = -4; i <= 4; ++i) {
            for (int32_t j = -4; j <= 4; ++j) {
                const Pose2D candidate{pose.x + (i * d), pose.y + (j * d), pose.theta + (k * a)};
                const double value = score(candidate);
                // Strictly greater, so on a flat score the given pose is kept instead of drifting
                // to a corner of the neighbourhood.
                if (value > best_score) {
                    best_score = value;
                    best = candidate;
                }
            }
        }
    }
    return best;
}

}  // namespace

Pose2D refine_match(const ProbabilityGrid& grid, const std::vector<Point2D>& scan, const Pose2D& pose,
                    double angle_step_rad) {
    // Without points the score would be 0 / 0, so the pose goes back unrefined.
    if (scan.empty()) return pose;
    return refined(grid, pose, angle_step_rad, [&](const Pose2D& p) { return interpolated_score(grid, scan, p); });
}

Pose2D refine_match(const FacingGrids& grids, const std::vector<Point2D>& scan, const std::vector<double>& facing,
                    const Pose2D& pose, double angle_step_rad) {
    if (scan.empty()) return pose;
    check_facing(scan, facing);
    FacingScore score(grids, scan, facing);
    // Sector 0 only supplies the resolution here. `score` is passed by reference, so its cached
    // sectors last through the whole refinement.
    return refined(grids.sector(0), pose, angle_step_rad, score);
}

namespace {

// Scores each pose of the same discretised window one by one, under the same floor and exclusion
// rules as the branch and bound, so its best score can serve as a reference for that search.
std::optional<MatchResult> exhaustive(const std::vector<const ProbabilityGrid*>& grid,
                                      const std::vector<Point2D>& scan, const std::vector<double>* facing,
                                      const SearchWindow& window, const MatchOptions& options) {
    check(scan, window);
    const Discretised d = discretise(*grid.front(), scan, window, facing);
    std::optional<MatchResult> best;
    // All scores are kept because the neighbourhood to leave out is known only once the best pose
    // is final. For 141 headings and 21 x 21 shifts that is 62,181 entries.
    std::vector<std::pair<Pose2D, double>> all;
    for (size_t t = 0; t < d.turns.size(); ++t) {
        for (int32_t dx = -d.half_cells; dx <= d.half_cells; ++dx) {
            for (int32_t dy = -d.half_cells; dy <= d.half_cells; ++dy) {
                const double score = mean_under(grid, d.turns[t], dx, dy);
                all.push_back({pose_of(d, t, dx, dy), score});
                // Of equal scores the first one met wins, in the order of heading, dx, dy.
                if (score > options.min_score && (!best || score > best->score)) {
                    best = MatchResult{pose_of(d, t, dx, dy), score, 0.0, 0};
                }
            }
        }
    }
    if (best && (options.exclusion_m || options.exclusion_rad)) {
        for (const auto& [pose, score] : all) {
            if (!excluded(pose, best->pose, options)) best->runner_up_score = std::max(best->runner_up_score, score);
        }
        // Gives the same answer as the raised floor of the other search: a runner-up that is not
        // strictly above the best score less the limit is reported as 0.
        if (options.runner_up_within && !(best->runner_up_score > best->score - *options.runner_up_within)) {
            best->runner_up_score = 0.0;
        }
    }
    if (best) best->nodes_scored = static_cast<int64_t>(all.size());
    return best;
}

}  // namespace

std::optional<MatchResult> match_exhaustive(const ProbabilityGrid& grid, const std::vector<Point2D>& scan,
                                            const SearchWindow& window, const MatchOptions& options) {
    return exhaustive({&grid}, scan, nullptr, window, options);
}

std::optional<MatchResult> match_exhaustive(const FacingGrids& grids, const std::vector<Point2D>& scan,
                                            const std::vector<double>& facing, const SearchWindow& window,
                                            const MatchOptions& options) {
    check_facing(scan, facing);
    return exhaustive(sectors_of(grids), scan, &facing, window, options);
}

}  // namespace tarnwick
