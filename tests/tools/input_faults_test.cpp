// The readers under faults of their input: a read error at any point, an
// endless line, a file cut inside its last number, a byte-order mark, a
// pipe, gzip-compressed input whole, damaged or cut, and finite numbers
// that the loop would turn into infinities.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "io/carmen_log.h"
#include "io/evaluate.h"
#include "io/plain_log.h"
#include "io/sweep_log.h"
#include "io/text_lines.h"
#include "io/trajectory_csv.h"
#include "slam/slam_loop.h"
#include "temp_dir.h"
#include "tests/support/plain_log.h"

namespace tarnwick {
namespace {

using testing::TempDir;

const std::string& kHeader = tarnwick_test::kPlainLogHeader;
const std::string kSweeps = "0 0 0 0 1000 1000 1000 1000 1000\n0.1 10 0 0 1000 1000 1000 1000 1000\n";

// A CARMEN log of two 3-beam FLASER sweeps (lines 2 and 3) after a PARAM.
const std::string kCarmen =
    "PARAM robot_front_laser_max 8.0\n"
    "FLASER 3 1.0 1.0 1.0 0 0 0 0 0 0 1.0 host 1.0\n"
    "FLASER 3 1.0 1.0 1.0 0 0 0 0.1 0 0 1.1 host 1.1\n";

// A stream buffer over text whose reads fail (as read() with EIO) once
// fail_at bytes have been handed out: a disk or a network file going bad.
class FailingBuffer : public std::streambuf {
public:
    FailingBuffer(std::string text, size_t fail_at) : text_(std::move(text)), fail_at_(fail_at) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (given_ >= fail_at_) throw std::system_error(EIO, std::generic_category());
        const size_t n = std::min({size_t{7}, fail_at_ - given_, text_.size() - given_});
        if (n == 0) return traits_type::eof();
        setg(text_.data() + given_, text_.data() + given_, text_.data() + given_ + n);
        given_ += n;
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string text_;
    size_t fail_at_;
    size_t given_ = 0;
};

// Endless 'x' without a newline, counting what it hands out.
class EndlessLine : public std::streambuf {
public:
    size_t given = 0;

protected:
    int_type underflow() override {
        chunk_.assign(1 << 16, 'x');
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        given += chunk_.size();
        return 'x';
    }

private:
    std::string chunk_;
};

enum class Reader { Plain, Carmen, Trajectory };

void read_with(Reader reader, std::istream& in, const ReadOptions& options = {}) {
    if (reader == Reader::Plain) {
        read_plain_log(in, "in.log", options);
    } else if (reader == Reader::Carmen) {
        read_carmen_log(in, "in.log", options);
    } else {
        // The CSV readers go through the same lines, from a file only.
        TextLines lines(in, "in.csv");
        std::string text;
        while (lines.next(text)) {
        }
    }
}

TEST(InputFaults, AReadErrorAnywhereIsAnErrorNeverTheEndOfTheFile) {
    const std::string trajectory = std::string(kTrajectoryHeader) + "\n0,0,0,0\n1,1,0,0\n";
    const struct {
        Reader reader;
        std::string text;
    } inputs[] = {{Reader::Plain, kHeader + kSweeps}, {Reader::Carmen, kCarmen}, {Reader::Trajectory, trajectory}};
    for (const auto& input : inputs) {
        // At the start, in the header, mid-line, at a line's end, and one
        // byte before the end (all of the file but its last newline).
        for (const size_t fail_at : {size_t{0}, size_t{20}, input.text.size() / 2, input.text.find('\n') + 1,
                                     input.text.size() - 1}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(input.reader)) + " failing at byte " +
                         std::to_string(fail_at));
            FailingBuffer buffer(input.text, fail_at);
            std::istream in(&buffer);
            try {
                read_with(input.reader, in);
                ADD_FAILURE() << "read as complete";
            } catch (const InputError& error) {
                EXPECT_NE(error.message().find("cannot read the file"), std::string::npos) << error.what();
                EXPECT_NE(error.message().find(std::strerror(EIO)), std::string::npos) << error.what();
            }
        }
    }
}

TEST(InputFaults, AnEndlessLineIsRefusedWithoutBeingHeld) {
    for (const Reader reader : {Reader::Plain, Reader::Carmen, Reader::Trajectory}) {
        EndlessLine buffer;
        std::istream in(&buffer);
        try {
            read_with(reader, in);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_EQ(error.line(), 1);
            EXPECT_NE(error.message().find("longer than 4 MiB"), std::string::npos) << error.what();
        }
        // It stopped reading at the bound, one buffer's worth at most past it.
        EXPECT_LE(buffer.given, kMaxLineBytes + (1 << 16));
    }
}

TEST(InputFaults, ALastLineCutShortIsRefusedOrSkippedAsBad) {
    const struct {
        const char* what;
        std::string text;
        int line;
    } cut[] = {
        {"plain, cut in its last distance", kHeader + kSweeps + "0.2 20 0 0 1000 1000 1000 1000 10", 10},
        {"plain, cut after its last number", kHeader + kSweeps.substr(0, kSweeps.size() - 1), 9},
        {"CARMEN, cut in the timestamp", kCarmen + "FLASER 3 1.0 1.0 1.0 0 0 0 0.2 0 0 1.2 host 1.", 4},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("cut.log", c.text);
        try {
            read_log(path);
            ADD_FAILURE() << "a cut log read as complete";
        } catch (const InputError& error) {
            EXPECT_EQ(error.line(), c.line);
            EXPECT_NE(error.message().find("cut short"), std::string::npos) << error.what();
        }
        ReadOptions skipping;
        skipping.skip_bad_lines = true;
        const SweepLog log = read_log(path, skipping);
        EXPECT_EQ(log.skipped_lines, 1);
        EXPECT_EQ(log.sweeps.back().line, c.line - 1);
    }
    // A trajectory cut inside its last number.
    TempDir dir;
    EXPECT_THROW(read_trajectory(dir.write("cut.csv", "0,0,0,0\n1,1287,0,0\n2,12")), InputError);
    // Nothing of meaning can be cut from a last comment or blank line.
    for (const std::string& end : {std::string("# the end"), std::string("   ")}) {
        EXPECT_EQ(read_log(dir.write("ends.log", kHeader + kSweeps + end)).sweeps.size(), 2u);
    }
}

TEST(InputFaults, AByteOrderMarkIsDroppedByEveryReader) {
    const std::string mark = "\xEF\xBB\xBF";
    TempDir dir;
    EXPECT_EQ(read_log(dir.write("plain.log", mark + kHeader + kSweeps)).format, "tarnwick");
    EXPECT_EQ(read_log(dir.write("carmen.log", mark + "# comment\n" + kCarmen)).sweeps.size(), 2u);
    // Neither the header nor the first pose is lost to it.
    for (const std::string& csv : {std::string(kTrajectoryHeader) + "\n0,5,0,0\n1,6,0,0\n", std::string("0,5,0,0\n1,6,0,0\n")}) {
        const auto poses = read_trajectory(dir.write("t.csv", mark + csv));
        ASSERT_EQ(poses.size(), 2u);
        EXPECT_EQ(poses[0].pose.x_mm, 5.0);
    }
}

// text as one gzip member, as gzip writes it.
std::string gzipped(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

TEST(InputFaults, ACompressedLogReadsAsItsTextAndDamageIsAnError) {
    TempDir dir;
    const std::string carmen = "# a CARMEN log\n" + kCarmen;
    for (const std::string& text : {kHeader + kSweeps, carmen}) {
        const SweepLog plain = read_log(dir.write("plain.log", text));
        // Whole, and as two members one after the other (as `cat a.gz b.gz`),
        // split inside a line.
        const size_t half = text.size() / 2;
        for (const std::string& packed : {gzipped(text), gzipped(text.substr(0, half)) + gzipped(text.substr(half))}) {
            const SweepLog log = read_log(dir.write("log.gz", packed));
            EXPECT_EQ(log.format, plain.format);
            ASSERT_EQ(log.sweeps.size(), plain.sweeps.size());
            for (size_t i = 0; i < log.sweeps.size(); ++i) {
                EXPECT_EQ(log.sweeps[i].timestamp_s, plain.sweeps[i].timestamp_s);
                EXPECT_EQ(log.sweeps[i].distances_mm, plain.sweeps[i].distances_mm);
            }
        }
        const std::string packed = gzipped(text);
        std::string damaged = packed;
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
        const std::string cut = packed.substr(0, packed.size() - 6);  // its check sum and length half gone
        for (const auto& [bad, reason] : {std::pair{damaged, "damaged"}, std::pair{cut, "ends early"}}) {
            try {
                read_log(dir.write("bad.gz", bad));
                ADD_FAILURE() << "a " << reason << " compressed log was read";
            } catch (const InputError& error) {
                EXPECT_NE(std::string(error.what()).find("compressed"), std::string::npos) << error.what();
            }
        }
    }
}

TEST(InputFaults, APipeIsReadToTheEndWithoutSeeking) {
    for (const std::string& text : {kHeader + kSweeps, "# a CARMEN log\n" + kCarmen, gzipped(kHeader + kSweeps)}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::thread writer([&] {
            for (const char c : text) {  // byte by byte: the reader must wait, not stop
                if (::write(ends[1], &c, 1) != 1) break;
            }
            ::close(ends[1]);
        });
        SweepLog log;
        EXPECT_NO_THROW(log = read_log("/dev/fd/" + std::to_string(ends[0])));
        writer.join();
        ::close(ends[0]);
        EXPECT_EQ(log.sweeps.size(), 2u);
    }
}

// A finite number whose conversion or use in the loop overflows.
TEST(InputFaults, FiniteNumbersThatWouldOverflowAreRefusedWithTheirLine) {
    const std::string odom_pose = "0 0 0 0 0 0";
    const struct {
        const char* what;
        std::string text;
        int line;
        const char* message;
    } cases[] = {
        {"plain heading 1e308", kHeader + "0 0 0 1e308 1000 1000 1000 1000 1000\n", 8, "theta_degrees '1e308'"},
        {"plain x 1e300", kHeader + kSweeps + "0.2 1e300 0 0 1000 1000 1000 1000 1000\n", 10, "x_mm '1e300'"},
        {"plain y -1.7e308", kHeader + "0 0 -1.7e308 0 1000 1000 1000 1000 1000\n", 8, "y_mm"},
        {"plain offset 1e300", kHeader.substr(0, kHeader.find("offset_mm")) + "offset_mm 1e300\n" + kSweeps, 2,
         "offset_mm"},
        {"CARMEN odometry x 1e306 m", kCarmen + "FLASER 3 1.0 1.0 1.0 0 0 0 1e306 0 0 1.2 host 1.2\n", 4, "x '1e306'"},
        {"CARMEN heading 1e307 rad", "FLASER 3 1.0 1.0 1.0 0 0 0 0 0 1e307 1.2 host 1.2\n", 1, "theta '1e307'"},
        {"CARMEN ODOM speed 1e306 m/s", "ODOM 0 0 0 1e306 0 0 1.0 host 1.0\n" + kCarmen, 1, "tv '1e306'"},
        {"CARMEN laser offset 1e306 m", "PARAM robot_frontlaser_offset 1e306\n" + kCarmen, 1,
         "robot_frontlaser_offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("huge.log", c.text);
        try {
            read_log(path);
            ADD_FAILURE() << "read";
        } catch (const InputError& error) {
            EXPECT_EQ(error.file(), path);
            EXPECT_EQ(error.line(), c.line);
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(InputFaults, ABadCarmenParamStaysAnErrorWhenBadLinesAreSkipped) {
    ReadOptions skipping;
    skipping.skip_bad_lines = true;
    TempDir dir;
    const std::string path = dir.write("param.log", "PARAM robot_front_laser_max eight\n" + kCarmen);
    try {
        read_log(path, skipping);
        ADD_FAILURE() << "read";
    } catch (const InputError& error) {
        EXPECT_EQ(error.line(), 1);
    }
}

TEST(InputFaults, TheLoopRefusesWhatWouldNotBeFinite) {
    TempDir dir;
    const SweepLog log = read_log(dir.write("log", kHeader + kSweeps));
    // Velocities over a step of 1e-320 s overflow.
    Sweep soon = log.sweeps[1];
    soon.timestamp_s = 1e-320;
    SlamLoop loop(log.laser, SlamSettings{});
    loop.step(log.sweeps[0]);
    EXPECT_THROW(loop.step(soon), std::invalid_argument);
    // Start poses whose degrees-to-radians product or sums overflow.
    for (const double huge : {1e308, -1e300, 1e16}) {
        SlamSettings settings;
        settings.start_theta_degrees = huge;
        EXPECT_THROW(check_settings(settings, log.laser), std::invalid_argument) << huge;
        settings.start_theta_degrees = 0.0;
        settings.start_x_mm = huge;
        EXPECT_THROW(check_settings(settings, log.laser), std::invalid_argument) << huge;
    }
}

TEST(InputFaults, EvaluateRefusesResultsWithoutPairsOrNotFinite) {
    const std::vector<TimedPose> two = {{0.0, {0, 0, 0}}, {1.0, {100, 0, 0}}};
    EvaluateOptions wide;
    wide.rpe_delta = 2;  // two matches leave no pair two apart
    EXPECT_THROW(evaluate(two, two, wide), std::invalid_argument);
    const std::vector<TimedPose> far = {{0.0, {0, 0, 0}}, {1.0, {1e300, 0, 0}}};
    const std::vector<TimedPose> other_way = {{0.0, {0, 0, 0}}, {1.0, {-1e300, 0, 0}}};
    EXPECT_THROW(evaluate(far, other_way), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick
