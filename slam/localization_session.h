// Localisation on a stored map as the library's front ends (Python, Octave,
// MATLAB) hold it: the map, the localiser, the rows of trajectory.csv and
// the files that `tarnwick localize` writes. With the same map, log, start
// and settings, a session's files are the tool's byte for byte (the tests
// compare them), so a script and the command line agree.
//
// Poses going in and out are in the map's world frame (the YAML's, the
// frame of the trajectory that `tarnwick slam` wrote with the map).
#ifndef TARNWICK_SLAM_LOCALIZATION_SESSION_H
#define TARNWICK_SLAM_LOCALIZATION_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/map_reader.h"
#include "io/sweep_log.h"
#include "slam/localization_csv.h"
#include "slam/localizer.h"

namespace tarnwick {

// Every setting of the localiser by the name the front ends give it, so
// that the bindings read and write them all from this one list: a new field
// of LocalizerSettings (or of its global search) is one more line here. The
// global search's fields carry the prefix "global_". visit(name, field) is
// called with a double&, int32_t& or bool& (const for a const settings).
template <class Settings, class Visit>
constexpr void for_each_localizer_setting(Settings& s, Visit&& visit) {
    visit("hole_width_mm", s.hole_width_mm);
    visit("span", s.span);
    visit("seed", s.seed);
    visit("deviation_xy_mm", s.deviation_xy_mm);
    visit("deviation_theta_degrees", s.deviation_theta_degrees);
    visit("iteration_limit", s.iteration_limit);
    visit("prior_weight", s.prior_weight);
    visit("prior_forward_mm", s.prior_forward_mm);
    visit("prior_sideways_mm", s.prior_sideways_mm);
    visit("prior_degrees", s.prior_degrees);
    visit("match_share", s.match_share);
    visit("wide_deviation_xy_mm", s.wide_deviation_xy_mm);
    visit("wide_deviation_theta_degrees", s.wide_deviation_theta_degrees);
    visit("wide_iteration_limit", s.wide_iteration_limit);
    visit("lost_hits", s.lost_hits);
    visit("lost_sweeps", s.lost_sweeps);
    visit("lost_share", s.lost_share);
    visit("typical_sweeps", s.typical_sweeps);
    visit("local_deviation_xy_mm", s.local_deviation_xy_mm);
    visit("local_deviation_theta_degrees", s.local_deviation_theta_degrees);
    visit("local_iteration_limit", s.local_iteration_limit);
    visit("found_share", s.found_share);
    visit("doubt_share", s.doubt_share);
    visit("doubt_sweeps", s.doubt_sweeps);
    visit("doubt_gain", s.doubt_gain);
    visit("doubt_reach_mm", s.doubt_reach_mm);
    visit("doubt_reach_share", s.doubt_reach_share);
    visit("rescue_reach_mm", s.rescue_reach_mm);
    visit("rescue_reach_degrees", s.rescue_reach_degrees);
    visit("rescue_share", s.rescue_share);
    visit("rescue_cost_per_m", s.rescue_cost_per_m);
    visit("recover", s.recover);
    visit("settle_sweeps", s.settle_sweeps);
    visit("settle_travel_mm", s.settle_travel_mm);
    visit("settle_lead", s.settle_lead);
    visit("prune_share", s.prune_share);
    visit("most_hypotheses", s.most_hypotheses);
    visit("keep_margin", s.keep_margin);
    visit("conflict_weight", s.conflict_weight);
    visit("contradiction_margin", s.contradiction_margin);
    visit("reseed_sweeps", s.reseed_sweeps);
    visit("drift_reach_mm", s.drift_reach_mm);
    visit("drift_share", s.drift_share);
    visit("drift_reach_degrees", s.drift_reach_degrees);
    visit("kidnap_sweeps", s.kidnap_sweeps);
    visit("kidnap_travel_mm", s.kidnap_travel_mm);
    visit("kidnap_margin", s.kidnap_margin);
    visit("trust_share", s.trust_share);
    visit("trust_hits", s.trust_hits);
    visit("trust_reach_mm", s.trust_reach_mm);
    visit("trust_reach_degrees", s.trust_reach_degrees);
    visit("trust_drift_share", s.trust_drift_share);
    visit("trust_drift_degrees_per_m", s.trust_drift_degrees_per_m);
    visit("trust_drift_factor", s.trust_drift_factor);
    visit("trust_window_mm", s.trust_window_mm);
    visit("trust_windows", s.trust_windows);
    visit("ridge_depth_grey", s.ridge_depth_grey);
    visit("ridge_reach_pixels", s.ridge_reach_pixels);
    visit("global_cell_mm", s.global.cell_mm);
    visit("global_heading_step_degrees", s.global.heading_step_degrees);
    visit("global_coarse_points", s.global.coarse_points);
    visit("global_screen_points", s.global.screen_points);
    visit("global_screen_headings", s.global.screen_headings);
    visit("global_candidates", s.global.candidates);
    visit("global_start_candidates", s.global.start_candidates);
    visit("global_separation_mm", s.global.separation_mm);
    visit("global_refine_iterations", s.global.refine_iterations);
    visit("global_free_byte", s.global.free_byte);
    visit("global_wall_value", s.global.wall_value);
}

// The table as a callable, table(settings, visit).
inline constexpr auto kLocalizerSettingsTable = [](auto& s, auto&& visit) { for_each_localizer_setting(s, visit); };

// The names above, in their order.
std::vector<std::string> localizer_setting_names();

// The files of `tarnwick localize` in folder (created when missing), all or
// none: trajectory.csv (rows, world frame) and map.png (the map with the
// track, map frame).
void write_localization_outputs(const std::string& folder, const StoredMap& map,
                                const std::vector<LocalizedRow>& rows, const std::vector<Position>& track);

class LocalizationSession {
public:
    // The map is shared: a front end may keep its own reference and localise
    // several drives on one map. Throws std::invalid_argument for settings
    // the localiser refuses.
    LocalizationSession(std::shared_ptr<const StoredMap> map, const Laser& laser, const LocalizerSettings& settings);
    LocalizationSession(StoredMap map, const Laser& laser, const LocalizerSettings& settings);
    ~LocalizationSession();
    LocalizationSession(const LocalizationSession&) = delete;
    LocalizationSession& operator=(const LocalizationSession&) = delete;

    // The start, before the first sweep (and again at any time: a new
    // start, as for a robot put down elsewhere): a pose in the world frame,
    // or a global search at the next sweep.
    void start_at(const Position& world_pose);
    void start_global();
    bool started() const { return started_; }

    // One sweep; its row (pose in the world frame) is kept. Throws
    // std::logic_error before a start.
    const LocalizedRow& step(const Sweep& sweep);
    // Sweeps first.. of the log, at most count of them, as `tarnwick
    // localize --first-sweep --sweeps` runs them. Throws
    // std::invalid_argument when the log has no sweep at first.
    void run(const SweepLog& log, std::size_t first = 0, std::optional<std::size_t> count = std::nullopt);

    const std::vector<LocalizedRow>& rows() const { return rows_; }
    // The poses in the map's frame, as the track drawn on map.png.
    const std::vector<Position>& track() const { return track_; }
    std::size_t lost_sweeps() const { return lost_; }
    double mean_match() const;  // 0 before any sweep

    int32_t recoveries() const { return localizer_->recoveries(); }
    std::size_t free_cells() const { return localizer_->free_cells(); }
    const LocalizerTimes& times() const { return localizer_->times(); }
    const LocalizerSettings& settings() const { return settings_; }
    const Laser& laser() const { return localizer_->laser(); }
    const StoredMap& map() const { return *map_; }
    const std::shared_ptr<const StoredMap>& shared_map() const { return map_; }

    // trajectory.csv and map.png in folder, as `tarnwick localize` writes them.
    void write_outputs(const std::string& folder) const;

private:
    std::shared_ptr<const StoredMap> map_;  // on the heap: the localiser keeps a reference to its map
    LocalizerSettings settings_;
    std::unique_ptr<Localizer> localizer_;
    std::vector<LocalizedRow> rows_;
    std::vector<Position> track_;
    std::size_t lost_ = 0;
    double match_sum_ = 0.0;
    bool started_ = false;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_LOCALIZATION_SESSION_H
