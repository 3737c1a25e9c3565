/*
 * Checks at compile time that the settings tables visit as many fields as their structs have, and
 * turns table entries into key lists and option spellings.
 */
#include "slam/settings_table.h"

#include <algorithm>

namespace tarnwick {

namespace {

// A field added to the settings without its line in the table would be a
// setting no front end can reach.
static_assert(detail::visited_fields<SlamSettings>(kSlamSettingsTable) == detail::aggregate_fields<SlamSettings>(),
              "for_each_slam_setting must name every field of SlamSettings");
static_assert(detail::visited_fields<LoopClosureSettings>(kLoopClosureSettingsTable) ==
                  detail::aggregate_fields<LoopClosureSettings>(),
              "for_each_loop_closure_setting must name every field of LoopClosureSettings");

template <class Settings, class Table>
std::vector<std::string> keys_of(Table table) {
    std::vector<std::string> keys;
    // A default object is needed only because the table hands out references to fields; their
    // values are not read.
    const Settings settings;
    table(settings, [&keys](const SettingName& name, const auto&) { keys.emplace_back(name.key); });
    return keys;
}

}  // namespace

std::string setting_option(const SettingName& name) {
    // map_size_meters has its own spelling and gives --map-meters; hole_width_mm has none and
    // gives --hole-width-mm.
    std::string option = name.option != nullptr ? name.option : name.key;
    std::replace(option.begin(), option.end(), '_', '-');
    return "--" + option;
}

std::vector<std::string> slam_setting_keys() { return keys_of<SlamSettings>(kSlamSettingsTable); }

std::vector<std::string> loop_closure_setting_keys() { return keys_of<LoopClosureSettings>(kLoopClosureSettingsTable); }

}  // namespace tarnwick
