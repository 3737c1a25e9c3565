// The command-line tool's log readers with arbitrary bytes.
//
// The first byte picks the reader (our plain format or CARMEN) and the
// reader options; the rest is the file. A reader either returns a log or
// throws InputError. A log it returns must be one the core can run: its
// laser passes check_laser, every sweep has scan_size distances of 0 or more
// in time order and a pose and velocities within kMaxLogMagnitude, and the
// sweeps go through scan_update without fault. The dictionary
// log_reader_fuzzer.dict brings the formats' words and extreme numbers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "fuzz_input.h"
#include "io/carmen_log.h"
#include "io/plain_log.h"
#include "io/sweep_log.h"
#include "io/text_fields.h"

namespace {

using namespace tarnwick;

constexpr std::size_t kMaxSweepsThroughCore = 8;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "log reader fuzzer: %s\n", what);
    std::abort();
}

void expect(bool condition, const char* what) {
    if (!condition) {
        finding(what);
    }
}

// A reader option value: sensible, on a limit, or not a number at all.
double option_value(fuzz::Input& in) {
    static constexpr double typical[] = {0.0, 0.001, 5.5, 8.0, 75.0, 4000.0, 81.9};
    return in.chance(60) ? typical[in.below(std::size(typical))] : in.number();
}

void run_through_core(const SweepLog& log) {
    const Laser& laser = log.laser;
    Scan scan;
    tarnwick::init_scan(&scan, laser, 1);
    for (std::size_t i = 0; i < log.sweeps.size() && i < kMaxSweepsThroughCore; ++i) {
        const Sweep& sweep = log.sweeps[i];
        const double speed = sweep.speed_mm_per_s.value_or(0.0);
        const double turn = sweep.turn_rate_degrees_per_s.value_or(0.0);
        tarnwick::update_scan(&scan, laser, sweep.distances_mm.data(), 600.0, speed, turn);
        expect(scan.point_count <= laser.scan_size, "the update wrote beyond the scan");
    }
    scan_free(&scan);
}

void check_log(const SweepLog& log) {
    const Laser& laser = log.laser;
    try {
        check_laser(laser, log.file, 0);
    } catch (const InputError&) {
        finding("a log whose laser the reader's own check rejects");
    }
    double previous_timestamp = -INFINITY;
    for (const Sweep& sweep : log.sweeps) {
        expect(sweep.distances_mm.size() == static_cast<std::size_t>(laser.scan_size),
               "a sweep without scan_size distances");
        for (const int32_t d : sweep.distances_mm) {
            expect(d >= 0, "a negative distance");
        }
        expect(std::isfinite(sweep.timestamp_s) && sweep.timestamp_s >= previous_timestamp,
               "timestamps out of order or not finite");
        previous_timestamp = sweep.timestamp_s;
        // Within the readers' bound (the laser offset added), so that the
        // loop's arithmetic on them stays finite.
        const double bound = kMaxLogMagnitude + std::fabs(laser.offset_mm);
        expect(std::fabs(sweep.odometry.x_mm) <= bound && std::fabs(sweep.odometry.y_mm) <= bound &&
                   std::fabs(sweep.odometry.theta_degrees) <= kMaxLogMagnitude,
               "a pose that is not finite or beyond the bound");
        expect(std::fabs(sweep.speed_mm_per_s.value_or(0.0)) <= kMaxLogMagnitude &&
                   std::fabs(sweep.turn_rate_degrees_per_s.value_or(0.0)) <= kMaxLogMagnitude,
               "a velocity that is not finite or beyond the bound");
    }
    run_through_core(log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    ReadOptions options;
    options.skip_bad_lines = (flags & 2) != 0;
    if (flags & 4) {
        options.max_range_m = option_value(in);
    }
    if (flags & 8) {
        options.scan_rate_hz = option_value(in);
    }
    if (flags & 16) {
        options.distance_no_detection_mm = option_value(in);
    }
    std::istringstream file(in.rest());
    try {
        const SweepLog log = (flags & 1) != 0 ? read_carmen_log(file, "fuzz.log", options)
                                              : read_plain_log(file, "fuzz.log", options);
        check_log(log);
    } catch (const InputError&) {
        // a malformed log, reported as such
    }
    return 0;
}
