// Scan-to-map matching over a wide window: a grid of match probabilities
// built from points (each point a Gaussian bump, the largest bump wins), and
// a correlative search of every pose in a window (translations on the grid's
// cells, headings in steps that move the farthest point by about a cell),
// made fast by branch and bound over coarser max-grids: a node covering 2^h
// x 2^h translations is scored on a grid whose cells hold the maximum over
// that many cells, an upper bound of every pose below it, so whole subtrees
// are cut once a better pose is known. The result is exactly the best pose
// of the window (the plain search is the reference in the tests), and the
// best pose outside a given neighbourhood of it, which tells a match in a
// symmetric corridor from a unique one.
#ifndef TARNWICK_SLAM_CORRELATIVE_MATCHER_H
#define TARNWICK_SLAM_CORRELATIVE_MATCHER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "slam/pose_graph.h"

namespace tarnwick {

struct Point2D {
    double x;  // metres
    double y;
};

// A rectangle in the points' frame, metres.
struct GridBounds {
    double min_x;
    double min_y;
    double max_x;
    double max_y;
};

class ProbabilityGrid {
public:
    // A grid covering the points plus a margin, in the points' frame. With
    // `within`, only the cells of that grid that meet the rectangle: the
    // same cells with the same values, fewer of them (a submap's far walls
    // need no cells where no scan point can land).
    // With `drawn`, only the points marked there raise cells, though all of
    // them set the grid's extent (grids of parts of one set of points then
    // share their cells).
    ProbabilityGrid(const std::vector<Point2D>& points, double resolution_m, double sigma_m, double margin_m,
                    const std::optional<GridBounds>& within = std::nullopt,
                    const std::vector<char>* drawn = nullptr);

    double resolution() const { return resolution_; }
    double origin_x() const { return origin_x_; }
    double origin_y() const { return origin_y_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Cell (column, row); 0 outside the grid.
    float at(int32_t column, int32_t row) const {
        if (column < 0 || row < 0 || column >= width_ || row >= height_) return 0.0f;
        return cells_[static_cast<size_t>(row) * width_ + column];
    }
    const std::vector<float>& cells() const { return cells_; }

private:
    double resolution_;
    double origin_x_ = 0.0;  // the centre of cell (0, 0)
    double origin_y_ = 0.0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<float> cells_;
};

// A wall seen from its two sides gives two faces a wall's thickness apart,
// and a scan of one face matched to a submap that saw only the other is
// off by that thickness. So each point carries the way its surface faces
// (radians, towards whoever saw it), and the grid is kept in four sectors
// of facing, a quarter turn apart: a point facing alpha is drawn in every
// sector whose centre is within a quarter turn of alpha, and a scan's point
// is scored on the sector nearest its own facing. Points facing within 135
// degrees of each other can match; the two faces of a wall, half a turn
// apart, cannot.
class FacingGrids {
public:
    static constexpr int32_t kSectors = 4;
    FacingGrids(const std::vector<Point2D>& points, const std::vector<double>& facing, double resolution_m,
                double sigma_m, double margin_m, const std::optional<GridBounds>& within = std::nullopt);
    const ProbabilityGrid& sector(int32_t k) const { return sectors_[static_cast<size_t>(k)]; }
    // The sector a scan's point facing this way is scored on.
    static int32_t sector_of(double facing_rad);

private:
    std::vector<ProbabilityGrid> sectors_;
};

struct SearchWindow {
    Pose2D centre;                // the prior pose of the scan in the grid's frame
    double half_width_m = 1.0;    // translations within +-half_width on both axes
    double half_angle_rad = 0.3;  // headings within +-half_angle of the centre's
    // The heading step moves a point this far out by about one cell (the
    // farthest point when nearer).
    double step_range_m = 10.0;
};

struct MatchResult {
    Pose2D pose;          // the best pose of the window
    double score = 0.0;   // mean grid value under the scan's points, 0..1
    // The best score at least `exclusion` away from the best pose (0 when
    // the window holds no such pose, or none within runner_up_within of
    // the best); only when asked for.
    double runner_up_score = 0.0;
    int64_t nodes_scored = 0;  // the search's work
};

struct MatchOptions {
    // Poses with a score at or below this are not worth reporting.
    double min_score = 0.0;
    // When set, also search the best pose farther than this (metres, or
    // the angle in radians) from the best one.
    std::optional<double> exclusion_m;
    std::optional<double> exclusion_rad;
    // When set, the runner-up is searched only this close below the best
    // score (0 when none is): whether a match leads by a margin is known
    // without the far larger search for how far it leads.
    std::optional<double> runner_up_within;
};

// The best pose of the scan's points (in their own frame) on the grid.
// Without a pose above min_score, nullopt.
std::optional<MatchResult> match_branch_and_bound(const ProbabilityGrid& grid, const std::vector<Point2D>& scan,
                                                  const SearchWindow& window, const MatchOptions& options);

// The same with each point scored only on the points that face its way
// (`facing`: one per scan point, radians in the scan's frame).
std::optional<MatchResult> match_branch_and_bound(const FacingGrids& grids, const std::vector<Point2D>& scan,
                                                  const std::vector<double>& facing, const SearchWindow& window,
                                                  const MatchOptions& options);

// A finer look around a pose found on the grid: poses a quarter of a cell
// and a quarter of angle_step_rad apart, within one cell and one step, each
// scored by the grid values interpolated between cells; returns the best
// (the pose itself when nothing scores higher).
Pose2D refine_match(const ProbabilityGrid& grid, const std::vector<Point2D>& scan, const Pose2D& pose,
                    double angle_step_rad);

Pose2D refine_match(const FacingGrids& grids, const std::vector<Point2D>& scan, const std::vector<double>& facing,
                    const Pose2D& pose, double angle_step_rad);

// The same searches pose by pose, for the tests.
std::optional<MatchResult> match_exhaustive(const ProbabilityGrid& grid, const std::vector<Point2D>& scan,
                                            const SearchWindow& window, const MatchOptions& options);
std::optional<MatchResult> match_exhaustive(const FacingGrids& grids, const std::vector<Point2D>& scan,
                                            const std::vector<double>& facing, const SearchWindow& window,
                                            const MatchOptions& options);

// The way each point's surface faces, towards the sensor at the origin of
// the points' frame: square to the line through its neighbours in the
// order given (a scan's order), where both lie within max_gap_m of it, else
// straight back to the sensor.
std::vector<double> facing_of(const std::vector<Point2D>& points, double max_gap_m);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_CORRELATIVE_MATCHER_H
