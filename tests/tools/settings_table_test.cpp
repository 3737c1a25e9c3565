// The tables of `tarnwick slam`'s settings (slam/settings_table.h): the
// defaults the structs take are the values of slam/slam_defaults.conf, key
// by key; every key and option is one that each front end can spell; and
// each of the tool's options sets its own field.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "slam/settings_table.h"
#include "tools/command.h"

namespace tarnwick {
namespace {

// (Read without std::regex, which GCC 12 warns about falsely in the
// sanitizer build.)
bool is_identifier(const std::string& text) {
    if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The conf's "key = value" lines; comments and blank lines skipped.
std::map<std::string, std::string> read_conf() {
    std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/slam/slam_defaults.conf");
    EXPECT_TRUE(in) << "cannot read slam/slam_defaults.conf";
    std::map<std::string, std::string> conf;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, equals, value, rest;
        if ((words >> key >> equals >> value) && equals == "=" && is_identifier(key) && !(words >> rest)) {
            conf[key] = value;
        }
    }
    return conf;
}

// A field's value as text, exact for doubles.
template <class Field>
std::string text_of(const Field& field) {
    char buffer[64];
    if constexpr (std::is_same_v<Field, std::optional<double>>) {
        if (!field) return "unset";
        std::snprintf(buffer, sizeof buffer, "%.17g", *field);
    } else if constexpr (std::is_same_v<Field, bool>) {
        return field ? "1" : "0";
    } else {
        std::snprintf(buffer, sizeof buffer, "%.17g", static_cast<double>(field));
    }
    return buffer;
}

// Every setting of both tables: key, value as text.
std::vector<std::pair<std::string, std::string>> values_of(const SlamSettings& s, const LoopClosureSettings& b) {
    std::vector<std::pair<std::string, std::string>> values;
    const auto add = [&values](const SettingName& name, const auto& field) {
        values.emplace_back(name.key, text_of(field));
    };
    for_each_slam_setting(s, add);
    for_each_loop_closure_setting(b, add);
    return values;
}

TEST(SettingsTable, TheStructsDefaultToTheConfsValues) {
    const std::map<std::string, std::string> conf = read_conf();
    ASSERT_GT(conf.size(), 80u);
    // Set for each run, not defaults of the conf.
    const std::set<std::string> per_run = {"start_x_mm", "start_y_mm", "start_theta_degrees", "threads", "classic"};
    std::set<std::string> visited;
    for (const auto& [key, value] : values_of(SlamSettings{}, LoopClosureSettings{})) {
        visited.insert(key);
        const auto in_conf = conf.find(key);
        if (per_run.count(key) != 0) {
            EXPECT_EQ(in_conf, conf.end()) << key;
            continue;
        }
        ASSERT_NE(in_conf, conf.end()) << key << " has no default in slam/slam_defaults.conf";
        // The conf's text read as the generated header reads it.
        EXPECT_EQ(value, text_of(std::stod(in_conf->second))) << key;
    }
    for (const auto& [key, value] : conf) EXPECT_EQ(visited.count(key), 1u) << key << " is in no table";
}

TEST(SettingsTable, KeysAndOptionsAreNamesEveryFrontEndTakes) {
    std::set<std::string> keys = {"loop_closure"};  // Octave's and Python's switch of the back end
    std::set<std::string> options = {"--no-loop-closure"};
    const auto check = [&](const SettingName& name, const auto&) {
        // An Octave field name has at most 63 characters.
        EXPECT_TRUE(is_identifier(name.key) && std::string(name.key).size() <= 63) << name.key;
        EXPECT_TRUE(keys.insert(name.key).second) << name.key << " twice";
        EXPECT_TRUE(options.insert(setting_option(name)).second) << setting_option(name) << " twice";
        EXPECT_GT(std::string(name.help).size(), 5u) << name.key;
    };
    const SlamSettings settings;
    const LoopClosureSettings back_end;
    for_each_slam_setting(settings, check);
    for_each_loop_closure_setting(back_end, check);
    const std::vector<std::string> slam = slam_setting_keys(), loop = loop_closure_setting_keys();
    EXPECT_EQ(slam.size() + loop.size() + 1, keys.size());
    for (const std::string& key : loop) EXPECT_EQ(key.rfind("loop_", 0), 0u) << key;
}

// Every option given a value other than its default: each field gets its
// own value and no other field moves.
TEST(SettingsTable, EachOptionOfTheToolSetsItsField) {
    SlamSettings expected;
    LoopClosureSettings expected_back_end;
    std::vector<std::string> arguments;
    int step = 0;
    const auto change = [&](const SettingName& name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        ++step;
        if constexpr (std::is_same_v<Field, bool>) {
            field = !field;
            if (name.flag) {
                if (field) arguments.push_back(setting_option(name));
                return;
            }
        } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
            field = 2000.5 + step;
        } else if constexpr (std::is_integral_v<Field>) {
            field += static_cast<Field>(step);
        } else {
            field = 1000.0 + (0.25 * step);  // short in decimal: read back exactly
        }
        arguments.push_back(setting_option(name));
        arguments.push_back(text_of(field));
    };
    for_each_slam_setting(expected, change);
    for_each_loop_closure_setting(expected_back_end, change);

    CLI::App app;
    SlamSettings parsed;
    LoopClosureSettings parsed_back_end;
    tools::add_slam_settings(app, parsed, parsed_back_end);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
    app.parse(reversed);
    const auto want = values_of(expected, expected_back_end);
    const auto got = values_of(parsed, parsed_back_end);
    const auto defaults = values_of(SlamSettings{}, LoopClosureSettings{});
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NE(want[i].second, defaults[i].second) << want[i].first;
        EXPECT_EQ(want[i], got[i]);
    }
}

}  // namespace
}  // namespace tarnwick
