// The log readers: our plain format and the CARMEN subset, good files and
// each kind of bad line, which must name the file and the line.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/exact_math.h"
#include "temp_dir.h"
#include "tests/support/plain_log.h"
#include "io/carmen_log.h"
#include "io/sweep_log.h"
#include "io/text_fields.h"

namespace tarnwick {
namespace {

using testing::TempDir;

// Writes small log texts into a temporary directory, reads them back through read_log, and checks
// either the SweepLog that comes out or the InputError that is thrown. The plain-log tests build
// on one valid header, kHeader; the CARMEN tests build their lines with flaser and robotlaser, in
// metres and radians, and expect millimetres and degrees back. Expected line numbers count every
// physical line from 1, comments and blank lines included, so adding a line to a text shifts them.
// Throughout, a distance of 0 means no echo, while 1 mm stands for a reading that must not be
// taken as free space.
const std::string& kHeader = tarnwick_test::kPlainLogHeader;

// The error read_log throws for a file with this text, or a failure.
InputError read_error(const std::string& text, const ReadOptions& options = {}) {
    TempDir dir;
    const std::string path = dir.write("log.txt", text);
    try {
        read_log(path, options);
    } catch (const InputError& error) {
        EXPECT_EQ(error.file(), path);
        return error;
    }
    ADD_FAILURE() << "no error for:\n" << text;
    // Reached when read_log accepted the text. Line -1 and the empty message match no table entry,
    // so the caller's checks fail as well, next to the failure recorded above.
    return InputError("", -1, "");
}

TEST(PlainLog, ReadsTheHeaderAndEverySweep) {
    TempDir dir;
    const std::string path = dir.write("log.txt", "# recorded in the lab\n" + kHeader +
                                                      "0.0 1000 2000 90 0 1500 1600 0 1700\n"
                                                      "\n"
                                                      "0.5 1000.5 2100 90 10 20 30 40 50\r\n");
    const SweepLog log = read_log(path);
    EXPECT_EQ(log.format, "tarnwick");
    EXPECT_EQ(log.laser.scan_size, 5);
    EXPECT_EQ(log.laser.scan_rate_hz, 10.0);
    EXPECT_EQ(log.laser.detection_angle_degrees, 180.0);
    EXPECT_EQ(log.laser.distance_no_detection_mm, 4000.0);
    EXPECT_EQ(log.laser.detection_margin, 0);
    EXPECT_EQ(log.laser.offset_mm, 100.0);
    ASSERT_EQ(log.sweeps.size(), 2u);
    EXPECT_EQ(log.sweeps[0].line, 9);
    EXPECT_EQ(log.sweeps[1].line, 11);
    EXPECT_EQ(log.sweeps[1].timestamp_s, 0.5);
    EXPECT_EQ(log.sweeps[0].distances_mm, (std::vector<int32_t>{0, 1500, 1600, 0, 1700}));
    EXPECT_EQ(log.sweeps[1].distances_mm, (std::vector<int32_t>{10, 20, 30, 40, 50}));
    // The laser sits 100 mm ahead of the base, which faces +y.
    EXPECT_NEAR(log.sweeps[1].odometry.x_mm, 1000.5, 1e-9);
    // 2100 from the line plus the 100 mm offset along the heading of 90 degrees. x gets 100 *
    // cos(90 degrees), which is not exactly 0 in floating point, hence the tolerance on x.
    EXPECT_EQ(log.sweeps[1].odometry.y_mm, 2200.0);
    EXPECT_EQ(log.sweeps[1].odometry.theta_degrees, 90.0);
    // A plain sweep line holds timestamp, x, y, heading and the distances, so there is no speed to
    // report and the field stays empty rather than 0.
    EXPECT_FALSE(log.sweeps[0].speed_mm_per_s.has_value());
    EXPECT_TRUE(log.warnings.empty());
}

TEST(PlainLog, EachBadLineNamesTheFileAndTheLine) {
    const std::string sweep = "0 0 0 0 1 2 3 4 5\n";
    struct Case {
        const char* what;
        std::string text;
        // 0 means that the error concerns the file as a whole and names no line.
        int line;
        // A part of the expected message, not the whole of it.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"neither format", "some-log 1\n" + kHeader.substr(15) + sweep, 0, "neither a log of ours"},
        {"unknown version", "tarnwick-log 2\n" + kHeader.substr(15) + sweep, 1, "not supported"},
        {"empty file", "", 0, "neither a log of ours"},
        {"no sweep", kHeader, 0, "no sweep"},
        {"unknown key", kHeader + "scan_sizes 5\n" + sweep, 8, "unknown header key 'scan_sizes'"},
        {"key twice", kHeader + "offset_mm 100\n" + sweep, 8, "'offset_mm' is given twice"},
        {"key without value", "tarnwick-log 1\nscan_size\n", 2, "exactly one value"},
        {"missing key", kHeader.substr(0, kHeader.find("offset_mm")) + sweep, 7, "lacks 'offset_mm'"},
        {"header after a sweep", kHeader + sweep + "offset_mm 1\n", 9, "after the first sweep"},
        {"too few beams", kHeader + "0 0 0 0 1 2 3 4\n", 8, "has 8 fields, expected 9"},
        {"too many beams", kHeader + sweep + "1 0 0 0 1 2 3 4 5 6\n", 9, "has 10 fields, expected 9"},
        {"distance not an integer", kHeader + "0 0 0 0 1 2 3.5 4 5\n", 8, "distance '3.5' is not an integer"},
        {"garbage in a distance", kHeader + "0 0 0 0 1 2 3x 4 5\n", 8, "distance '3x' is not an integer"},
        {"negative distance", kHeader + "0 0 0 0 1 2 -3 4 5\n", 8, "distance -3 of beam 2 is negative"},
        {"distance beyond 32 bits", kHeader + "0 0 0 0 1 2 3000000000 4 5\n", 8, "does not fit in 32 bits"},
        {"x not a number", kHeader + "0 abc 0 0 1 2 3 4 5\n", 8, "x_mm 'abc' is not a number"},
        {"x is nan", kHeader + "0 nan 0 0 1 2 3 4 5\n", 8, "x_mm 'nan' is not finite"},
        {"heading is infinite", kHeader + "0 0 0 -inf 1 2 3 4 5\n", 8, "theta_degrees '-inf' is not finite"},
        {"timestamp overflows", kHeader + "1e999 0 0 0 1 2 3 4 5\n", 8, "timestamp '1e999' is not finite"},
        {"time goes back", kHeader + "5 0 0 0 1 2 3 4 5\n4 0 0 0 1 2 3 4 5\n", 9, "goes back in time"},
        {"margin leaves no beam", "tarnwick-log 1\nscan_size 5\nscan_rate_hz 10\ndetection_angle_degrees 180\n"
                                  "distance_no_detection_mm 4000\ndetection_margin 2\noffset_mm 0\n" + sweep,
         2, "leaves no beam"},
        {"sweep rate zero", "tarnwick-log 1\nscan_size 5\nscan_rate_hz 0\ndetection_angle_degrees 180\n"
                            "distance_no_detection_mm 4000\ndetection_margin 0\noffset_mm 0\n" + sweep,
         2, "scan_rate_hz"},
        {"header value not finite", "tarnwick-log 1\nscan_size 5\nscan_rate_hz inf\ndetection_angle_degrees 1\n"
                                    "distance_no_detection_mm 4000\ndetection_margin 0\noffset_mm 0\n" + sweep,
         3, "scan_rate_hz 'inf' is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InputError error = read_error(c.text);
        EXPECT_EQ(error.line(), c.line);
        EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        const std::string place = c.line > 0 ? ":" + std::to_string(c.line) + ": " : ": ";
        EXPECT_NE(std::string(error.what()).find(error.file() + place), std::string::npos) << error.what();
    }
}

TEST(PlainLog, SkipsBadSweepLinesWithAWarningWhenAsked) {
    TempDir dir;
    const std::string path = dir.write("log.txt", kHeader + "0 0 0 0 1 2 3 4 5\n"
                                                            "1 0 0 0 1 2 3\n"
                                                            "2 0 0 nan 1 2 3 4 5\n"
                                                            "3 0 0 0 6 7 8 9 10\n");
    // Skipping has to be asked for: with default options the same file is refused.
    EXPECT_THROW(read_log(path), InputError);
    ReadOptions options;
    options.skip_bad_lines = true;
    const SweepLog log = read_log(path, options);
    ASSERT_EQ(log.sweeps.size(), 2u);
    // The sweep after the skipped lines keeps its line number in the file, not its place among the
    // good ones.
    EXPECT_EQ(log.sweeps[1].line, 11);
    EXPECT_EQ(log.skipped_lines, 2);
    ASSERT_EQ(log.warnings.size(), 2u);
    EXPECT_NE(log.warnings[0].find(":9: "), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[1].find(":10: "), std::string::npos) << log.warnings[1];
}

// ---- CARMEN --------------------------------------------------------------

std::string numbers(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(17);
    for (const double v : values) out << ' ' << v;
    return out.str();
}

// Builds one FLASER line: the count, the ranges, six pose values in `poses` (the corrected x, y,
// theta, then the odometry's), the timestamp, the host and a last stamp of 0.0. std::to_string
// writes six decimals, so a timestamp with more would not come back equal.
std::string flaser(const std::vector<double>& ranges, const std::string& poses, double timestamp) {
    return "FLASER " + std::to_string(ranges.size()) + numbers(ranges) + " " + poses + " " +
           std::to_string(timestamp) + " host 0.0\n";
}

TEST(CarmenLog, ReadsFlaserWithParamsAndOdometryVelocities) {
    // A FLASER line carries no angles; the test expects 181 beams to be read as 180 degrees, one
    // beam a degree.
    std::vector<double> ranges(181, 1.5);
    ranges[10] = 50.0;     // the maximum range: no echo
    ranges[20] = 60.0;     // beyond it: no echo
    ranges[30] = 0.0;      // no echo
    ranges[40] = 0.0004;   // an echo that rounds to 0 mm stays an echo
    ranges[50] = 1.2346;   // rounded to the nearest millimetre
    TempDir dir;
    const std::string path = dir.write(
        "log.carmen", "# CARMEN logfile\n"
                      "PARAM robot_frontlaser_offset 0.2 0 host 0\n"
                      "PARAM robot_front_laser_max 50.0 0 host 0\n"
                      "ODOM 1.0 2.0 0.0 0.3 0.1 0 100.0 host 100.0\n"
                      "RAWLASER1 0 -1.57 3.14 0.0174 50 0.01 0 0 0 0 host 0\n" +
                          // The corrected pose (5, 5, 0) is not used; the odometry is.
                          flaser(ranges, "5 5 0 1.0 2.0 1.5707963267948966", 100.05) +
                          flaser(std::vector<double>(181, 2.0), "5 5 0 1.0 2.1 1.5707963267948966", 100.25));
    const SweepLog log = read_log(path);
    EXPECT_EQ(log.format, "carmen");
    EXPECT_EQ(log.laser.scan_size, 181);
    EXPECT_EQ(log.laser.detection_angle_degrees, 180.0);
    // No echo is free space only as far as the log's echoes reach (99 % of
    // them, to the 10 cm above): 2 m here, not the sensor's 50 m.
    EXPECT_EQ(log.laser.distance_no_detection_mm, 2100.0);
    EXPECT_EQ(log.laser.offset_mm, 200.0);
    // The log states no scan rate, so the reader's default is expected.
    EXPECT_EQ(log.laser.scan_rate_hz, kCarmenDefaultScanRateHz);
    ASSERT_EQ(log.sweeps.size(), 2u);
    const Sweep& first = log.sweeps[0];
    // The comment, the two PARAM lines, ODOM and RAWLASER1 come before it. RAWLASER1 adds no
    // sweep, but it counts as a line.
    EXPECT_EQ(first.line, 6);
    // The stamp before the host name, not the 0.0 at the end of the line.
    EXPECT_EQ(first.timestamp_s, 100.05);
    EXPECT_EQ(first.distances_mm[0], 1500);
    EXPECT_EQ(first.distances_mm[10], 0);
    EXPECT_EQ(first.distances_mm[20], 0);
    EXPECT_EQ(first.distances_mm[30], 0);
    // 0.4 mm would round to 0, which means no echo, so the reader raises it to 1.
    EXPECT_EQ(first.distances_mm[40], 1);
    EXPECT_EQ(first.distances_mm[50], 1235);
    // The laser, 200 mm ahead of the base facing +y.
    EXPECT_NEAR(first.odometry.x_mm, 1000.0, 1e-9);
    EXPECT_NEAR(first.odometry.y_mm, 2200.0, 1e-9);
    // The heading comes from the FLASER line's own odometry: the one ODOM record in this log has
    // heading 0.
    EXPECT_NEAR(first.odometry.theta_degrees, 90.0, 1e-12);
    // The last ODOM line's velocities.
    EXPECT_NEAR(*first.speed_mm_per_s, 300.0, 1e-9);
    // 0.1 rad/s from the ODOM line, turned into degrees.
    EXPECT_NEAR(*first.turn_rate_degrees_per_s, 5.729577951308232, 1e-12);
}

TEST(CarmenLog, WithoutStatedMaximumTheLargestReadingIsNoEcho) {
    std::vector<double> ranges(181, 3.0);
    // The largest reading in the log. With no PARAM for the maximum range it is taken for the
    // scanner's no-echo value, and the reader warns of that guess.
    ranges[5] = 8.183;
    ranges[6] = 8.183;
    TempDir dir;
    const std::string path = dir.write("log.carmen", flaser(ranges, "0 0 0 0 0 0", 1.0));
    ReadOptions options;
    const SweepLog log = read_log(path, options);
    EXPECT_EQ(log.sweeps[0].distances_mm[5], 0);
    EXPECT_EQ(log.sweeps[0].distances_mm[7], 3000);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("no maximum range"), std::string::npos);
    // A maximum given by the caller replaces the guess: 8.183 m lies below 20 m, so the same
    // reading is now an echo of 8183 mm.
    options.max_range_m = 20.0;
    EXPECT_EQ(read_log(path, options).sweeps[0].distances_mm[5], 8183);
}

// The parameter is the number of beams in the ROBOTLASER1 line.
class RobotLaserSizes : public ::testing::TestWithParam<int> {};

TEST_P(RobotLaserSizes, ReadsGeometryLaserPoseAndVelocities) {
    const int n = GetParam();
    const double fov_degrees = n == 1081 ? 270.0 : 180.0;
    const double fov = tarnwick::exact::radians(fov_degrees);
    // n beams span n - 1 gaps: 180 / 180 = 1 degree for 181 beams, 180 / 360 = 0.5 for 361 and 270
    // / 1080 = 0.25 for 1081.
    const double resolution = fov / (n - 1);
    std::ostringstream line;
    line.precision(17);
    // The remissions have their own count and stand between the ranges and the poses. The reader
    // must step over both 7s, or every later field would be read two places too early. Laser and
    // robot pose differ in x (1.5 and 1.3), so the test can tell which one was used.
    line << "ROBOTLASER1 0 " << -fov / 2 << ' ' << fov << ' ' << resolution << " 30.0 0.01 0 " << n
         << numbers(std::vector<double>(n, 4.0)) << " 2 7 7"            // two remissions
         << " 1.5 -2.0 3.141592653589793 1.3 -2.0 3.141592653589793"    // laser pose, robot pose
         << " 0.25 -0.5 0.5 0.5 0 42.5 host 42.5\n";
    TempDir dir;
    const std::string path =
        dir.write("log.carmen", flaser(std::vector<double>(181, 1.0), "0 0 0 0 0 0", 42.0) + line.str());
    const SweepLog log = read_log(path);
    EXPECT_EQ(log.laser.scan_size, n);
    EXPECT_NEAR(log.laser.detection_angle_degrees, fov_degrees, 1e-9);
    EXPECT_EQ(log.laser.distance_no_detection_mm, 4100.0);  // the echoes' reach, under the stated 30 m
    ASSERT_EQ(log.sweeps.size(), 1u);  // the FLASER line gives way to ROBOTLASER1
    EXPECT_EQ(log.warnings.size(), 1u);
    const Sweep& sweep = log.sweeps[0];
    EXPECT_EQ(sweep.timestamp_s, 42.5);
    // The laser pose as it stands in the line; no offset is added to it, unlike for FLASER, whose
    // odometry is the robot's.
    EXPECT_EQ(sweep.odometry.x_mm, 1500.0);
    EXPECT_EQ(sweep.odometry.y_mm, -2000.0);
    EXPECT_NEAR(sweep.odometry.theta_degrees, 180.0, 1e-12);
    EXPECT_EQ(*sweep.speed_mm_per_s, 250.0);
    EXPECT_NEAR(*sweep.turn_rate_degrees_per_s, -28.64788975654116, 1e-12);
    EXPECT_EQ(sweep.distances_mm[static_cast<size_t>(n - 1)], 4000);
}

INSTANTIATE_TEST_SUITE_P(Beams, RobotLaserSizes, ::testing::Values(181, 361, 1081));

TEST(CarmenLog, EachBadLineNamesTheFileAndTheLine) {
    // A complete FLASER line. Placed before or after a bad line, it leaves that line as the only
    // thing wrong with the file.
    const std::string good = flaser(std::vector<double>(5, 1.0), "0 0 0 0 0 0", 1.0);
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* message;
    };
    // A FLASER line needs 9 fields besides its ranges (tag, count, six pose values, timestamp), so
    // 14 for 5 beams. A ROBOTLASER1 line needs 22 besides its ranges and remissions, so 25 for 3
    // beams and none. The count itself is checked first: "FLASER -5 1" is reported as a negative
    // count, not as a short line. ODOM and PARAM lines are held to the same strictness although
    // they hold no sweep.
    const std::vector<Case> cases = {
        {"no laser line", "ODOM 0 0 0 0 0 0 1 host 1\n", 0, "nor a CARMEN log (FLASER or ROBOTLASER1 lines)"},
        {"truncated FLASER", good + "FLASER 5 1 1 1\n", 2, "FLASER line has 5 fields, needs at least 14"},
        {"FLASER count not a number", "FLASER five 1\n", 1, "num_readings 'five' is not an integer"},
        {"negative count", "FLASER -5 1\n", 1, "num_readings -5 is negative"},
        {"range is nan", "FLASER 5 1 nan 1 1 1 0 0 0 0 0 0 1 h 1\n", 1, "range 'nan' is not finite"},
        {"negative range", "FLASER 5 1 -2 1 1 1 0 0 0 0 0 0 1 h 1\n", 1, "range -2 of beam 1 is negative"},
        {"odometry not a number", "FLASER 5 1 1 1 1 1 0 0 0 0 y 0 1 h 1\n", 1, "y 'y' is not a number"},
        {"truncated ROBOTLASER1", "ROBOTLASER1 0 -1.5 3.1 0.01 30 0.01 0 3 1 1 1 0 1 2\n", 1,
         "ROBOTLASER1 line has 15 fields, needs at least 25"},
        {"truncated ODOM", "ODOM 1 2 3\n" + good, 1, "ODOM line has 4 fields"},
        {"PARAM value not a number", "PARAM robot_frontlaser_offset abc 0 h 0\n" + good, 1,
         "value 'abc' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InputError error = read_error(c.text);
        EXPECT_EQ(error.line(), c.line);
        EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
    }
}

TEST(CarmenLog, SkipsBadLinesWithAWarningWhenAsked) {
    const std::string text = flaser(std::vector<double>(5, 1.0), "0 0 0 0 0 0", 1.0) +
                             "FLASER 5 1 1\n" +
                             "FLASER 5 1 nan 1 1 1 0 0 0 0 0 0 2 h 2\n" +
                             flaser(std::vector<double>(5, 2.0), "0 0 0 0 0 0", 3.0);
    ReadOptions options;
    options.skip_bad_lines = true;
    TempDir dir;
    const SweepLog log = read_log(dir.write("log.carmen", text), options);
    ASSERT_EQ(log.sweeps.size(), 2u);
    EXPECT_EQ(log.sweeps[1].line, 4);
    EXPECT_EQ(log.skipped_lines, 2);
}


// ---- Logs as they come -----------------------------------------------------

TEST(CarmenQuirks, JitteredTimestampsAreSortedWithOneWarningAndOdometryAtEachSweepsTime) {
    // ODOM at 0 s and 1 s, the robot moving 1 m along x and turning 90
    // degrees; the sweeps written out of order (0.75 before 0.25).
    const std::string text = "ODOM 0 0 0 0.5 0.1 0 0.0 host 0\n"
                             "ODOM 1 0 1.5707963267948966 0.5 0.1 0 1.0 host 1\n" +
                             flaser(std::vector<double>(5, 1.0), "0 0 0 9 9 0", 0.75) +
                             flaser(std::vector<double>(5, 2.0), "0 0 0 9 9 0", 0.25) +
                             flaser(std::vector<double>(5, 3.0), "0 0 0 9 9 0", 0.5);
    TempDir dir;
    const SweepLog log = read_log(dir.write("log.carmen", text));
    ASSERT_EQ(log.sweeps.size(), 3u);
    EXPECT_EQ(log.sweeps[0].timestamp_s, 0.25);
    EXPECT_EQ(log.sweeps[1].timestamp_s, 0.5);
    EXPECT_EQ(log.sweeps[2].timestamp_s, 0.75);
    EXPECT_EQ(log.sweeps[0].distances_mm[0], 2000);  // the sweep travelled with its stamp
    // Sorting by time keeps the line in the file: the sweep stamped 0.25 was the second FLASER
    // line, after two ODOM lines.
    EXPECT_EQ(log.sweeps[0].line, 4);
    size_t late_warnings = 0;
    for (const std::string& w : log.warnings) {
        // Both 0.25 and 0.5 count as late, since each is earlier than the 0.75 already read,
        // although 0.5 comes after 0.25 in the file.
        if (w.find("2 sweeps are stamped earlier") != std::string::npos) ++late_warnings;
    }
    EXPECT_EQ(late_warnings, 1u);
    // The odometry interpolated between the ODOM records, not the line's (9, 9).
    EXPECT_NEAR(log.sweeps[0].odometry.x_mm, 250.0, 1e-9);
    EXPECT_NEAR(log.sweeps[0].odometry.y_mm, 0.0, 1e-9);
    // A quarter of the way from 0 to 90 degrees, as x is a quarter of the way from 0 to 1000 mm.
    // No offset is stated, so the laser's pose is the robot's.
    EXPECT_NEAR(log.sweeps[0].odometry.theta_degrees, 22.5, 1e-9);
    EXPECT_NEAR(log.sweeps[2].odometry.x_mm, 750.0, 1e-9);
    EXPECT_NEAR(log.sweeps[2].odometry.theta_degrees, 67.5, 1e-9);
}

// ROBOTLASER1 with its own geometry per line.
std::string robotlaser(double start_degrees, double step_degrees, const std::vector<double>& ranges, double t) {
    const double pi = 3.141592653589793;
    std::ostringstream line;
    line.precision(17);
    line << "ROBOTLASER1 0 " << start_degrees * pi / 180 << ' ' << (ranges.size() - 1) * step_degrees * pi / 180
         << ' ' << step_degrees * pi / 180 << " 81.9 0.01 0 " << ranges.size() << numbers(ranges) << " 0"
         << " 0 0 0 0 0 0 0 0 0 0 0 " << t << " host " << t << "\n";
    return line.str();
}

TEST(CarmenQuirks, SweepsOfOtherBeamCountsAndStartAnglesAreResampledOntoOneGrid) {
    // Beam i of a sweep looks at start + i * step; its range here is the
    // direction itself (10 m + 1 cm a degree: a wall seen at a slant), so a
    // resampled beam must read its grid direction's value.
    auto ramp = [](double start, int n) {
        std::vector<double> r;
        for (int i = 0; i < n; ++i) r.push_back(10.0 + (start + i) / 100.0);
        return r;
    };
    const std::string text = robotlaser(-90.0, 1.0, ramp(-90.0, 181), 1.0) +
                             robotlaser(-89.5, 1.0, ramp(-89.5, 180), 2.0) +
                             robotlaser(-89.25, 1.0, ramp(-89.25, 180), 3.0);
    TempDir dir;
    const SweepLog log = read_log(dir.write("log.carmen", text));
    EXPECT_EQ(log.laser.scan_size, 181);
    EXPECT_NEAR(log.laser.detection_angle_degrees, 180.0, 1e-9);
    ASSERT_EQ(log.sweeps.size(), 3u);
    for (const Sweep& sweep : log.sweeps) {
        SCOPED_TRACE(sweep.timestamp_s);
        ASSERT_EQ(sweep.distances_mm.size(), 181u);
        // Grid beam b looks at b - 90 degrees. The 1 mm tolerance demands interpolation: at -45
        // degrees the sweep from -89.5 has beams at -45.5 and -44.5, reading 9545 and 9555 mm, and
        // taking the nearest would miss the expected 9550 by 5 mm. The outermost beams, 0 and 180,
        // may lie outside a sweep; beam 0 is checked separately below.
        for (const int beam : {1, 45, 90, 135, 179}) {
            EXPECT_NEAR(sweep.distances_mm[static_cast<size_t>(beam)], 1000.0 * (10.0 + (beam - 90) / 100.0), 1.0);
        }
    }
    // -90 degrees lies three quarters of a beam outside the sweep from
    // -89.25: no reading (too short for a point); half a beam outside the
    // sweep from -89.5: its nearest beam.
    EXPECT_EQ(log.sweeps[2].distances_mm[0], 1);
    // The value of the beam at -89.5 degrees, 10 m - 0.895 m, taken over without extrapolation.
    EXPECT_EQ(log.sweeps[1].distances_mm[0], 9105);
    // The resampled sweeps keep their own beams for the loop, as read, with
    // the direction of their middle beam: 180 beams from -89.5 degrees are
    // centred on the heading, from -89.25 a quarter degree left of it.
    EXPECT_FALSE(log.sweeps[0].own_beams.has_value());
    const struct {
        size_t sweep;
        double start;
        double centre;
    } own_cases[] = {{1, -89.5, 0.0}, {2, -89.25, 0.25}};
    for (const auto& c : own_cases) {
        SCOPED_TRACE(c.start);
        ASSERT_TRUE(log.sweeps[c.sweep].own_beams.has_value());
        const OwnBeams& own = *log.sweeps[c.sweep].own_beams;
        EXPECT_NEAR(own.step_degrees, 1.0, 1e-9);
        EXPECT_NEAR(own.centre_degrees, c.centre, 1e-9);
        ASSERT_EQ(own.distances_mm.size(), 180u);
        for (const int beam : {0, 90, 179}) {
            EXPECT_NEAR(own.distances_mm[static_cast<size_t>(beam)], 1000.0 * (10.0 + (c.start + beam) / 100.0), 1.0);
        }
    }
    int resample_warnings = 0;
    // Adds 1 for each warning that mentions "2 sweeps"; both resampled sweeps must share a single
    // warning.
    for (const std::string& w : log.warnings) resample_warnings += w.find("2 sweeps") != std::string::npos;
    EXPECT_EQ(resample_warnings, 1);
}

TEST(CarmenQuirks, WithoutMaximumRangeNoEchoReachesOnlyAsFarAsTheEchoes) {
    // Echoes at 2 to 6 m; the scanner's no-echo value 81.91 m.
    std::vector<double> ranges;
    // Twenty beams at each of 2, 3, 4, 5 and 6 m, before beam 7 is overwritten. With a fifth of
    // the echoes at 6 m, the distance that covers 99 % of them is 6 m, and the step to the next 10
    // cm gives the 6100 mm expected below.
    for (int i = 0; i < 100; ++i) ranges.push_back(2.0 + (i % 5));
    ranges[7] = 81.91;
    TempDir dir;
    const SweepLog log = read_log(dir.write("log.carmen", flaser(ranges, "0 0 0 0 0 0", 1.0)));
    EXPECT_EQ(log.sweeps[0].distances_mm[7], 0);       // no echo
    EXPECT_EQ(log.sweeps[0].distances_mm[4], 6000);    // the longest echo stays an echo
    EXPECT_EQ(log.laser.distance_no_detection_mm, 6100.0);  // not 81.9 m of free space
}

}  // namespace
}  // namespace tarnwick
