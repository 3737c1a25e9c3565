// Where on a fixed map could this scan have been taken? A coarse-to-fine
// correlative search over the map's free space: the scan, thinned, is
// scored with the core's distance at every free cell of a coarse copy of
// the map and every heading step; the best distinct poses are then refined
// with the core's search on the full map (its early-rejecting form, on the
// caller's thread: the same poses). The coarse copy keeps, per cell,
// the darkest pixel of the cell and its neighbours, so a scan laid up to a
// cell off its true pose still finds its walls there.
#ifndef TARNWICK_SLAM_GLOBAL_LOCALIZATION_H
#define TARNWICK_SLAM_GLOBAL_LOCALIZATION_H

#include <cstdint>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

struct GlobalSearchSettings {
    double cell_mm = 240.0;             // side of a coarse cell (rounded to whole map pixels)
    double heading_step_degrees = 5.0;  // headings tried at every cell
    int32_t coarse_points = 90;         // obstacle points kept for the coarse scores
    // Coarse cells darker than this (of 65535) count as black walls, however
    // dark the map drew them (0: the map's own grey levels).
    int32_t wall_value = 28672;
    // At every cell the headings are first screened with fewer points; only
    // the screen_headings best are scored with all coarse_points (0: no
    // screening, every heading scored in full).
    int32_t screen_points = 30;
    int32_t screen_headings = 6;
    int32_t candidates = 40;            // distinct poses handed on to refinement
    // ... when the start is unknown: a recovery after a loss has the tracked
    // pose to fall back on and searches again soon, a global start has
    // nothing, and one search per start is cheap (0: candidates).
    int32_t start_candidates = 100;
    double separation_mm = 600.0;       // candidates lie at least this far apart
    int32_t refine_iterations = 600;    // the core search's allowance per candidate
    // A map pixel of at least this 8-bit value is free space (the free
    // threshold of the map's YAML file: occupancy below 0.196).
    int32_t free_byte = 205;
};

struct PoseCandidate {
    Position pose;     // in the map's frame
    int32_t distance;  // the core's distance on the full map; lower fits better
};

class GlobalLocalizer {
public:
    // Builds the coarse copy of map, which must outlive this object and
    // stay unchanged. Throws std::invalid_argument for settings without sense.
    GlobalLocalizer(const Map& map, const GlobalSearchSettings& settings);
    ~GlobalLocalizer();
    GlobalLocalizer(const GlobalLocalizer&) = delete;
    GlobalLocalizer& operator=(const GlobalLocalizer&) = delete;

    // The best distinct poses for scan, best first; empty when the map has
    // no free space or the scan no obstacle point.
    std::vector<PoseCandidate> search(const Scan& scan, Randomizer* randomizer) const;
    // ... with so many candidates instead of the settings' (at least 1).
    std::vector<PoseCandidate> search(const Scan& scan, Randomizer* randomizer, int32_t candidates) const;

    // Coarse cells whose centre is free space: where the search looks.
    size_t free_cells() const { return free_cells_.size(); }
    const GlobalSearchSettings& settings() const { return settings_; }

private:
    const Map& map_;
    GlobalSearchSettings settings_;
    int32_t factor_ = 1;  // map pixels per coarse cell
    Map coarse_{};
    std::vector<int32_t> free_cells_;  // indices into the coarse map
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_GLOBAL_LOCALIZATION_H
