// The localisation session that the Python and Octave front ends wrap: its
// table of settings, its agreement with the localiser it drives, and its
// files, all or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "io/plain_log.h"
#include "io/trajectory_csv.h"
#include "sim/simulator.h"
#include "sim/world.h"
#include "slam/localization_session.h"
#include "slam/slam_session.h"
#include "tests/tools/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps a PNG's bytes as they are. A file that cannot be opened gives an empty string
// and no error, so a missing file shows up in the caller's comparison.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The values of every setting, as text, in the table's order.
std::vector<std::string> setting_values(const LocalizerSettings& settings) {
    std::vector<std::string> values;
    // The callback is generic because the fields differ in type. A stream prints six significant
    // digits by default, so a change has to reach those to be seen: 1000.0 plus 7 prints as 1007,
    // but 10000000.0 plus 7 still prints as 1e+07.
    for_each_localizer_setting(settings, [&values](const char*, const auto& field) {
        std::ostringstream text;
        text << field;
        values.push_back(text.str());
    });
    return values;
}

TEST(LocalizerSettingsTable, EveryNameReachesAFieldOfItsOwn) {
    const std::vector<std::string> names = localizer_setting_names();
    // A name listed twice would leave the set smaller than the list.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    const std::vector<std::string> defaults = setting_values(LocalizerSettings{});
    ASSERT_EQ(defaults.size(), names.size());
    // Changing the field of one name changes that value alone: no two names
    // share a field (the build checks that no field lacks a name).
    for (size_t k = 0; k < names.size(); ++k) {
        LocalizerSettings changed;
        size_t at = 0;
        // The table is walked in order and at counts every call, the skipped ones too, so one
        // field is changed. With k = 2, calls 0 and 1 return, call 2 changes its field, and the
        // later calls return again.
        for_each_localizer_setting(changed, [&](const char*, auto& field) {
            if (at++ != k) return;
            // A bool needs its own branch: true + 7 converts back to true, so a setting that
            // defaults to true would not change. decltype(field) is a reference, which decay
            // strips; without that the type would never compare equal to bool.
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
                field = !field;
            } else {
                // The sum may leave a setting's valid range, which does no harm here: the changed
                // settings are printed, never given to a localiser.
                field = field + 7;
            }
        });
        const std::vector<std::string> values = setting_values(changed);
        for (size_t i = 0; i < names.size(); ++i) {
            if (i == k) {
                EXPECT_NE(values[i], defaults[i]) << names[i];
            } else {
                EXPECT_EQ(values[i], defaults[i]) << names[k] << " changed " << names[i];
            }
        }
    }
    // Names a user reads from the tool's options.
    for (const char* name : {"lost_share", "recover", "global_cell_mm", "global_candidates", "settle_travel_mm"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

// The simulator's world mapped by `tarnwick slam`'s session and written as
// its files; a second drive (another seed) read back as the tool reads logs.
class LocalizationSessionTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The process id in the folder's name keeps
    // test processes that run side by side out of each other's files.
    static void SetUpTestSuite() {
        folder_ = new std::string(::testing::TempDir() + "tarnwick_localization_session_" + std::to_string(::getpid()));
        fs::remove_all(*folder_);
        fs::create_directories(*folder_);
        SimulatorSettings settings;
        settings.log_every = 8;
        settings.seed = 1;
        const SweepLog mapping = simulated_log(settings, "mapping.log");
        SlamSession slam(mapping.laser, sized_for_log(mapping, SlamSettings{}, MapSizing::explored));
        for (const Sweep& sweep : mapping.sweeps) slam.step(sweep);
        slam.write_outputs(*folder_ + "/map");
        // Only the seed changes: the second drive follows the same path as the mapping run, which
        // is why that run's first pose can serve as its known start.
        settings.seed = 2;
        drive_ = new SweepLog(simulated_log(settings, "drive.log"));
        start_ = slam.trajectory().front().pose;
    }
    static void TearDownTestSuite() {
        delete drive_;
        // The folder's path is still needed here, so the string is deleted after it.
        fs::remove_all(*folder_);
        delete folder_;
    }

    // Needs folder_ to be set, as the log goes through a file there.
    static SweepLog simulated_log(const SimulatorSettings& settings, const std::string& name) {
        const Simulation sim = simulate(World::built_in(), built_in_path(), settings);
        const std::string path = *folder_ + "/" + name;
        std::ofstream out(path);
        write_plain_log(out, sim.laser, sim.sweeps);
        // Closing flushes the stream; otherwise the last lines could still sit in its buffer when
        // the log is read back.
        out.close();
        return read_log(path, ReadOptions{});
    }

    static std::string map_yaml() { return *folder_ + "/map/map.yaml"; }

    // The tests share these, so a test that changed one would alter what the next one sees.
    static std::string* folder_;
    static SweepLog* drive_;
    // In the world frame; a bare Localizer needs it put through to_map first.
    static Position start_;
};
std::string* LocalizationSessionTest::folder_ = nullptr;
SweepLog* LocalizationSessionTest::drive_ = nullptr;
Position LocalizationSessionTest::start_{};

// memcmp is stricter than ==: it tells 0.0 from -0.0. The sweep number only labels a failure.
void expect_same_bits(const LocalizedSweep& a, const LocalizedSweep& b, size_t sweep) {
    EXPECT_EQ(std::memcmp(&a.pose, &b.pose, sizeof a.pose), 0) << "sweep " << sweep;
    EXPECT_EQ(a.distance, b.distance) << "sweep " << sweep;
    EXPECT_EQ(a.match, b.match) << "sweep " << sweep;
    EXPECT_EQ(a.hits, b.hits) << "sweep " << sweep;
    EXPECT_EQ(a.state, b.state) << "sweep " << sweep;
    EXPECT_EQ(a.hypotheses, b.hypotheses) << "sweep " << sweep;
}

// A bare Localizer is driven beside the session with the same map file, settings and seed, and
// serves as the reference for every row.
TEST_F(LocalizationSessionTest, GivesTheLocalizersPosesInTheWorldFrameFromAKnownAndAnUnknownStart) {
    LocalizerSettings settings;
    settings.seed = 11;
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "global" : "known start");
        LocalizationSession session(StoredMap(map_yaml()), drive_->laser, settings);
        const StoredMap stored(map_yaml());
        Localizer localizer(stored.map(), drive_->laser, settings);
        if (global) {
            session.start_global();
            localizer.start_global();
        } else {
            session.start_at(start_);
            localizer.start_at(stored.to_map(start_));
        }
        session.run(*drive_);
        ASSERT_EQ(session.rows().size(), drive_->sweeps.size());
        size_t lost = 0;
        for (size_t i = 0; i < drive_->sweeps.size(); ++i) {
            LocalizedSweep expected = localizer.step(drive_->sweeps[i]);
            // track() holds poses in the map's frame and rows() in the world's, so this comparison
            // has to come before the expected pose is converted.
            EXPECT_EQ(std::memcmp(&session.track()[i], &expected.pose, sizeof expected.pose), 0) << i;
            expected.pose = stored.to_world(expected.pose);
            expect_same_bits(session.rows()[i].sweep, expected, i);
            EXPECT_EQ(session.rows()[i].timestamp_s, drive_->sweeps[i].timestamp_s);
            lost += expected.state == LocalizationState::lost;
        }
        EXPECT_EQ(session.lost_sweeps(), lost);
        EXPECT_EQ(session.recoveries(), localizer.recoveries());
        // The drive stays on the map the whole way.
        EXPECT_GT(session.mean_match(), 0.5);
        EXPECT_EQ(session.rows().back().sweep.state, LocalizationState::tracking);
    }
}

TEST_F(LocalizationSessionTest, RunsAStretchOfTheLogAsSweepBySweepAndRefusesWhatCannotBeRun) {
    // The stretch is sweeps 5 to 34, while rows count from 0: row 0 belongs to sweep 5.
    const size_t first = 5;
    const size_t count = 30;
    LocalizationSession whole(StoredMap(map_yaml()), drive_->laser, LocalizerSettings{});
    LocalizationSession stepped(StoredMap(map_yaml()), drive_->laser, LocalizerSettings{});
    // The same session is started and compared below, so the refused step must leave no trace in
    // it.
    EXPECT_THROW(stepped.step(drive_->sweeps[first]), std::logic_error);  // no start yet
    EXPECT_FALSE(stepped.started());
    whole.start_global();
    stepped.start_global();
    whole.run(*drive_, first, count);
    for (size_t i = first; i < first + count; ++i) stepped.step(drive_->sweeps[i]);
    ASSERT_EQ(whole.rows().size(), count);
    for (size_t i = 0; i < count; ++i) expect_same_bits(whole.rows()[i].sweep, stepped.rows()[i].sweep, i);
    // The index one past the last sweep is refused, not taken as an empty run.
    EXPECT_THROW(whole.run(*drive_, drive_->sweeps.size()), std::invalid_argument);
    // A count beyond the log's end stops at it.
    LocalizationSession tail(StoredMap(map_yaml()), drive_->laser, LocalizerSettings{});
    tail.start_global();
    tail.run(*drive_, drive_->sweeps.size() - 3, 100);
    EXPECT_EQ(tail.rows().size(), 3u);
    LocalizerSettings refused;
    // Hits are a share of the obstacle points, so a bar of 2.0 could never be reached; the
    // constructor refuses it.
    refused.lost_hits = 2.0;
    EXPECT_THROW(LocalizationSession(StoredMap(map_yaml()), drive_->laser, refused), std::invalid_argument);
}

TEST_F(LocalizationSessionTest, WritesBothFilesOrLeavesTheOlderPair) {
    const testing::TempDir out;
    LocalizationSession session(StoredMap(map_yaml()), drive_->laser, LocalizerSettings{});
    session.start_at(start_);
    session.run(*drive_, 0, 20);
    session.write_outputs(out.path());
    const std::vector<TimedPose> written = read_trajectory(out.path() + "/trajectory.csv");
    ASSERT_EQ(written.size(), 20u);
    for (size_t i = 0; i < written.size(); ++i) {
        // Exact equality on purpose: the CSV must carry enough digits for each double to read back
        // unchanged.
        EXPECT_EQ(written[i].pose.x_mm, session.rows()[i].sweep.pose.x_mm);
        EXPECT_EQ(written[i].pose.theta_degrees, session.rows()[i].sweep.pose.theta_degrees);
    }
    const std::string csv = file_bytes(out.path() + "/trajectory.csv");
    const std::string png = file_bytes(out.path() + "/map.png");
    // A PNG's signature has these three letters after its first byte.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A longer run whose map.png meets a full disk: the older pair stays.
    session.run(*drive_, 20, 20);
    // A symlink cannot be created over an existing name. On Linux every write to /dev/full fails
    // as if no space were left.
    fs::remove(out.path() + "/map.png");
    fs::create_symlink("/dev/full", out.path() + "/map.png");
    EXPECT_THROW(session.write_outputs(out.path()), std::runtime_error);
    // Still the 20 rows of the first write: a trajectory replaced before the map failed would show
    // here.
    EXPECT_EQ(file_bytes(out.path() + "/trajectory.csv"), csv);
    size_t files = 0;
    // exists() follows the link to /dev/full, so map.png counts beside trajectory.csv.
    for (const auto& entry : fs::directory_iterator(out.path())) files += entry.exists() ? 1 : 0;
    EXPECT_EQ(files, 2u);  // no temporary file left beside them
}

}  // namespace
}  // namespace tarnwick
