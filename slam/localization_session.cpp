/*
 * Runs a localiser over sweeps on one stored map and gathers what the output files need. Poses
 * cross between two frames here: the localiser works in the map's frame, while starts come in and
 * rows go out in the world frame. A start has to be given first; after that each step appends one
 * row and one track pose, so both lists keep the same length until they are written out together.
 */
#include "slam/localization_session.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "io/map_files.h"
#include "io/map_png.h"
#include "io/output_set.h"
#include "slam/settings_table.h"

namespace tarnwick {

namespace {

// A field added to the settings without its line in for_each_localizer_setting
// would be a setting no front end can reach.
static_assert(detail::visited_fields<LocalizerSettings>(kLocalizerSettingsTable) ==
                  detail::aggregate_fields<LocalizerSettings>() - 1 + detail::aggregate_fields<GlobalSearchSettings>(),
              "for_each_localizer_setting must name every field of LocalizerSettings and GlobalSearchSettings");

}  // namespace

std::vector<std::string> localizer_setting_names() {
    std::vector<std::string> names;
    const LocalizerSettings settings;
    // Only the names are used; the default settings merely give the visitor fields to walk.
    for_each_localizer_setting(settings, [&names](const char* name, const auto&) { names.emplace_back(name); });
    return names;
}

void write_localization_outputs(const std::string& folder, const StoredMap& map,
                                const std::vector<LocalizedRow>& rows, const std::vector<Position>& track) {
    // Both files or neither: the folder keeps an older run's complete pair.
    OutputSet outputs;
    write_localization(outputs.add(folder + "/trajectory.csv"), rows);
    write_map_png(outputs.add(folder + "/map.png"), map.map(), track, whole_map(map.map()));
    // Reached only when both writers have returned: an exception from either leaves before the
    // commit.
    outputs.commit();
}

LocalizationSession::LocalizationSession(std::shared_ptr<const StoredMap> map, const Laser& laser,
                                         const LocalizerSettings& settings)
    : map_(std::move(map)), settings_(settings) {
    // Tests the member, as the parameter has been moved from. The localiser is built after this
    // check because it needs the map itself.
    if (!map_) throw std::invalid_argument("the localisation needs a map");
    localizer_ = std::make_unique<Localizer>(map_->map(), laser, settings);
}

LocalizationSession::LocalizationSession(StoredMap map, const Laser& laser, const LocalizerSettings& settings)
    : LocalizationSession(std::make_shared<const StoredMap>(std::move(map)), laser, settings) {}

LocalizationSession::~LocalizationSession() = default;

void LocalizationSession::start_at(const Position& world_pose) {
    localizer_->start_at(map_->to_map(world_pose));
    // Set last, so a start that throws does not count as one. Earlier rows, track and sums stay,
    // and later sweeps add to them.
    started_ = true;
}

void LocalizationSession::start_global() {
    localizer_->start_global();
    started_ = true;
}

const LocalizedRow& LocalizationSession::step(const Sweep& sweep) {
    const LocalizedSweep result = localizer_->step(sweep);
    track_.push_back(result.pose);
    LocalizedRow row{sweep.timestamp_s, result};
    // Only the row's copy goes to the world frame; the track keeps the map's.
    row.sweep.pose = map_->to_world(result.pose);
    rows_.push_back(row);
    if (result.state == LocalizationState::lost) ++lost_;
    match_sum_ += result.match;
    // The reference holds until the next step, which may move the rows to new storage.
    return rows_.back();
}

void LocalizationSession::run(const SweepLog& log, std::size_t first, std::optional<std::size_t> count) {
    if (first >= log.sweeps.size()) {
        throw std::invalid_argument(log.file + ": no sweep at or after sweep " + std::to_string(first));
    }
    // With 100 sweeps, first 90 and count 20, end is min(100, 110) = 100 and ten sweeps run.
    const std::size_t end = count ? std::min(log.sweeps.size(), first + *count) : log.sweeps.size();
    rows_.reserve(rows_.size() + (end - first));
    for (std::size_t i = first; i < end; ++i) step(log.sweeps[i]);
}

double LocalizationSession::mean_match() const {
    // Lost sweeps count in this mean too, as step adds every match to the sum.
    return rows_.empty() ? 0.0 : match_sum_ / static_cast<double>(rows_.size());
}

void LocalizationSession::write_outputs(const std::string& folder) const {
    write_localization_outputs(folder, *map_, rows_, track_);
}

}  // namespace tarnwick
