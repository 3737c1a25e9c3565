#include "io/carmen_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

// One laser line before its ranges become millimetres: the maximum range may
// only be known once the whole file has been read.
struct RawSweep {
    double timestamp_s = 0.0;
    Position odometry{};  // millimetres and degrees; base or laser (see is_laser_pose)
    bool is_laser_pose = false;
    std::optional<double> speed_mm_per_s;
    std::optional<double> turn_rate_degrees_per_s;
    std::vector<double> ranges_m;
    // The sweep's own beam directions, where its line states them
    // (ROBOTLASER1); FLASER sweeps are centred on the heading.
    std::optional<double> start_angle_degrees;
    std::optional<double> resolution_degrees;
    // Set when ranges_m is resampled onto the grid: the sweep's own beams.
    std::vector<double> own_ranges_m;
    double own_step_degrees = 0.0;
    double own_centre_degrees = 0.0;
    int line = 0;
};

struct OdomRecord {
    double timestamp_s;
    Position base;  // millimetres and degrees
    double tv_m_per_s, rv_rad_per_s;
};

struct Params {
    std::optional<double> frontlaser_offset_m;
    std::optional<double> front_laser_max_m;
    std::optional<double> front_laser_fov_degrees;
    std::optional<double> front_laser_resolution_degrees;
};

struct LineReader {
    const std::vector<std::string_view>& fields;
    const std::string& file;
    int line;

    void need(size_t count, const char* kind) const {
        if (fields.size() < count) {
            throw InputError(file, line, std::string(kind) + " line has " + std::to_string(fields.size()) +
                                             " fields, needs at least " + std::to_string(count));
        }
    }
    double real(size_t i, const char* what) const { return parse_finite(fields[i], what, file, line); }
    int32_t count(size_t i, const char* what) const {
        const int32_t n = parse_int32(fields[i], what, file, line);
        if (n < 0) throw InputError(file, line, std::string(what) + " " + std::to_string(n) + " is negative");
        return n;
    }
    std::vector<double> ranges(size_t first, int32_t n) const {
        std::vector<double> r(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            r[static_cast<size_t>(i)] = real(first + static_cast<size_t>(i), "range");
            if (r[static_cast<size_t>(i)] < 0.0) {
                throw InputError(file, line, "range " + std::string(fields[first + static_cast<size_t>(i)]) +
                                                 " of beam " + std::to_string(i) + " is negative");
            }
        }
        return r;
    }
};

// A value of field i once in millimetres, degrees or per second: refused
// when the conversion takes it beyond what the loop can compute with.
double converted(const LineReader& r, size_t i, const char* what, double value) {
    return check_magnitude(value, r.fields[i], what, r.file, r.line);
}

Position pose_mm_degrees(const LineReader& r, size_t first) {
    return Position{converted(r, first, "x", r.real(first, "x") * 1000.0),
                    converted(r, first + 1, "y", r.real(first + 1, "y") * 1000.0),
                    converted(r, first + 2, "theta", exact::degrees(r.real(first + 2, "theta")))};
}

// FLASER n ranges x y theta odom_x odom_y odom_theta timestamp
RawSweep read_flaser(const LineReader& r, const std::optional<std::pair<double, double>>& odom_velocity) {
    r.need(2, "FLASER");
    const int32_t n = r.count(1, "num_readings");
    const size_t after = 2 + static_cast<size_t>(n);
    r.need(after + 7, "FLASER");
    RawSweep sweep;
    sweep.line = r.line;
    sweep.ranges_m = r.ranges(2, n);
    r.real(after, "x");  // the corrected laser pose: checked, not used
    r.real(after + 1, "y");
    r.real(after + 2, "theta");
    sweep.odometry = pose_mm_degrees(r, after + 3);  // the base's raw odometry
    sweep.timestamp_s = r.real(after + 6, "timestamp");
    if (odom_velocity) {
        sweep.speed_mm_per_s = odom_velocity->first * 1000.0;
        sweep.turn_rate_degrees_per_s = exact::degrees(odom_velocity->second);
    }
    return sweep;
}

struct RobotLaserGeometry {
    double start_angle_degrees;
    double fov_degrees;
    double resolution_degrees;
    double max_range_m;
};

// ROBOTLASER1 type start fov res max accuracy remission_mode n ranges m
// remissions laser_pose robot_pose tv rv fsd ssd turn_axis timestamp
RawSweep read_robotlaser(const LineReader& r, RobotLaserGeometry& geometry) {
    r.need(9, "ROBOTLASER1");
    geometry.start_angle_degrees = exact::degrees(r.real(2, "start_angle"));
    geometry.fov_degrees = exact::degrees(r.real(3, "field_of_view"));
    geometry.resolution_degrees = exact::degrees(r.real(4, "angular_resolution"));
    geometry.max_range_m = r.real(5, "maximum_range");
    const int32_t n = r.count(8, "num_readings");
    const size_t remissions_at = 9 + static_cast<size_t>(n);
    r.need(remissions_at + 1, "ROBOTLASER1");
    const int32_t m = r.count(remissions_at, "num_remissions");
    const size_t after = remissions_at + 1 + static_cast<size_t>(m);
    r.need(after + 12, "ROBOTLASER1");
    RawSweep sweep;
    sweep.line = r.line;
    sweep.ranges_m = r.ranges(9, n);
    sweep.start_angle_degrees = geometry.start_angle_degrees;
    sweep.resolution_degrees = geometry.resolution_degrees;
    sweep.odometry = pose_mm_degrees(r, after);  // the laser's own pose
    sweep.is_laser_pose = true;
    r.real(after + 3, "robot_x");
    r.real(after + 4, "robot_y");
    r.real(after + 5, "robot_theta");
    sweep.speed_mm_per_s = converted(r, after + 6, "tv", r.real(after + 6, "tv") * 1000.0);
    sweep.turn_rate_degrees_per_s = converted(r, after + 7, "rv", exact::degrees(r.real(after + 7, "rv")));
    sweep.timestamp_s = r.real(after + 11, "timestamp");
    return sweep;
}

// Metres to integer millimetres, half up; readings at or beyond the maximum
// range (and exact zeros) are no echo. A positive reading that rounds to
// 0 mm becomes 1 mm, so it is not mistaken for a beam without echo.
int32_t millimetres(double range_m, double max_range_m) {
    if (range_m <= 0.0 || range_m >= max_range_m) return 0;
    int32_t mm = 0;
    if (!exact::roundup(range_m * 1000.0, &mm)) return 0;  // beyond any 32-bit distance: no usable echo
    return mm < 1 ? 1 : mm;
}

// The base's odometry at time t, linear between the ODOM records around it
// (the heading along the shorter turn); nullopt outside their span.
std::optional<Position> odometry_at(const std::vector<OdomRecord>& odom, double t) {
    if (odom.empty() || t < odom.front().timestamp_s || t > odom.back().timestamp_s) return std::nullopt;
    const auto after = std::lower_bound(odom.begin(), odom.end(), t,
                                        [](const OdomRecord& o, double time) { return o.timestamp_s < time; });
    if (after->timestamp_s == t || after == odom.begin()) return after->base;
    const OdomRecord& a = *(after - 1);
    const OdomRecord& b = *after;
    const double f = (t - a.timestamp_s) / (b.timestamp_s - a.timestamp_s);
    double turn = std::fmod(b.base.theta_degrees - a.base.theta_degrees, 360.0);
    if (turn > 180.0) turn -= 360.0;
    if (turn < -180.0) turn += 360.0;
    return Position{a.base.x_mm + f * (b.base.x_mm - a.base.x_mm), a.base.y_mm + f * (b.base.y_mm - a.base.y_mm),
                    a.base.theta_degrees + f * turn};
}

// A sweep's ranges on the log's laser grid: scan_size directions centred on
// the heading, step grid_step_degrees apart. Each direction takes the range
// interpolated between the two beams of the sweep around it when both echo
// at nearly the same range (a surface seen by both), else the nearer beam's
// range; a direction outside the sweep gets no reading (a negative value).
std::vector<double> resampled(const std::vector<double>& ranges, double start_degrees, double step_degrees,
                              int32_t scan_size, double grid_step_degrees) {
    std::vector<double> out(static_cast<size_t>(scan_size), -1.0);
    const double grid_start = -0.5 * (scan_size - 1) * grid_step_degrees;
    const int64_t n = static_cast<int64_t>(ranges.size());
    for (int32_t j = 0; j < scan_size; ++j) {
        const double at = (grid_start + j * grid_step_degrees - start_degrees) / step_degrees;
        const double lower = std::floor(at);
        // Far outside the sweep (or not a number, for a step of 0): no
        // reading, and no conversion that could overflow.
        if (!(lower >= -1.0 && lower <= static_cast<double>(n))) continue;
        const int64_t i = static_cast<int64_t>(lower);
        const double f = at - lower;
        const bool has_i = i >= 0 && i < n, has_next = i + 1 >= 0 && i + 1 < n;
        if (!has_i && !has_next) continue;
        if (has_i && has_next) {
            const double a = ranges[static_cast<size_t>(i)], b = ranges[static_cast<size_t>(i + 1)];
            if (a > 0.0 && b > 0.0 && std::fabs(a - b) <= 0.05 * std::min(a, b)) {
                out[static_cast<size_t>(j)] = a + f * (b - a);
                continue;
            }
        }
        const int64_t nearest = f < 0.5 ? i : i + 1;
        if (nearest >= 0 && nearest < n) out[static_cast<size_t>(j)] = ranges[static_cast<size_t>(nearest)];
    }
    return out;
}

// The 99th percentile of the echoed readings (0 < r < max), to the 10 cm
// bin above, at most the maximum range; the maximum itself when nothing
// echoes.
double no_echo_reach_mm(const std::vector<RawSweep>& sweeps, double max_range_m) {
    // A maximum that is not positive (or not a number) has no bins; the laser
    // check then refuses the no-echo distance it gives.
    const double binned_m = max_range_m > 0.0 ? std::min(max_range_m, 1e6) : 0.0;
    std::vector<int64_t> bins(static_cast<size_t>(binned_m * 10.0) + 2, 0);
    int64_t echoes = 0;
    for (const RawSweep& sweep : sweeps) {
        for (const double r : sweep.ranges_m) {
            if (!(r > 0.0 && r < max_range_m)) continue;
            // A reading beyond the last bin counts in it (converted only once
            // in range: a huge maximum range lets readings overflow a size_t).
            const double bin = std::min(r * 10.0, static_cast<double>(bins.size() - 1));
            ++bins[static_cast<size_t>(bin)];
            ++echoes;
        }
    }
    const double full_mm = std::floor(max_range_m * 1000.0);
    if (echoes == 0) return full_mm;
    int64_t seen = 0;
    for (size_t b = 0; b < bins.size(); ++b) {
        seen += bins[b];
        if (seen * 100 >= echoes * 99) return std::min(full_mm, (b + 1) * 100.0);
    }
    return full_mm;
}

}  // namespace

SweepLog read_carmen_log(std::istream& in, const std::string& file, const ReadOptions& options) {
    TextLines lines(in, file);
    return read_carmen_log(lines, options);
}

SweepLog read_carmen_log(TextLines& lines, const ReadOptions& options) {
    const std::string& file = lines.file();
    SweepLog log;
    log.file = file;
    log.format = "carmen";
    Params params;
    std::vector<RawSweep> flaser;
    std::vector<RawSweep> robotlaser;
    std::optional<RobotLaserGeometry> first_geometry;
    std::optional<std::pair<double, double>> odom_velocity;  // tv m/s, rv rad/s of the last ODOM
    std::vector<OdomRecord> odom;
    std::string text;
    while (next_log_line(lines, log, options, text)) {
        const int line = lines.line();
        const auto fields = split_fields(text);
        if (fields.empty()) continue;
        const LineReader reader{fields, file, line};
        try {
            if (fields[0] == "PARAM") {
                reader.need(3, "PARAM");
                const auto name = fields[1];
                auto value = [&] { return reader.real(2, "value"); };
                if (name == "robot_frontlaser_offset") {
                    params.frontlaser_offset_m = value();
                    converted(reader, 2, "robot_frontlaser_offset", *params.frontlaser_offset_m * 1000.0);
                }
                if (name == "robot_front_laser_max") params.front_laser_max_m = value();
                if (name == "laser_front_laser_fov") params.front_laser_fov_degrees = value();
                if (name == "laser_front_laser_resolution") params.front_laser_resolution_degrees = value();
            } else if (fields[0] == "ODOM") {
                reader.need(8, "ODOM");
                const Position base = pose_mm_degrees(reader, 1);
                const double tv = reader.real(4, "tv");
                const double rv = reader.real(5, "rv");
                converted(reader, 4, "tv", tv * 1000.0);
                converted(reader, 5, "rv", exact::degrees(rv));
                const double timestamp = reader.real(7, "timestamp");
                odom_velocity = std::make_pair(tv, rv);  // only from a line that is whole
                odom.push_back({timestamp, base, tv, rv});
            } else if (fields[0] == "FLASER") {
                flaser.push_back(read_flaser(reader, odom_velocity));
            } else if (fields[0] == "ROBOTLASER1") {
                RobotLaserGeometry geometry{};
                robotlaser.push_back(read_robotlaser(reader, geometry));
                if (!first_geometry) first_geometry = geometry;
            }
        } catch (const InputError& error) {
            if (fields[0] == "PARAM") throw;  // a header error stays an error
            skip_or_throw(log, options, error);
        }
    }

    const bool use_robotlaser = !robotlaser.empty();
    std::vector<RawSweep>& raw = use_robotlaser ? robotlaser : flaser;
    if (raw.empty()) throw InputError(file, 0,
                                      "neither a log of ours (first line 'tarnwick-log 1') nor a CARMEN log "
                                      "(FLASER or ROBOTLASER1 lines)");
    if (use_robotlaser && !flaser.empty()) {
        log.warnings.push_back(file + ": " + std::to_string(flaser.size()) +
                               " FLASER lines ignored: the log's ROBOTLASER1 lines are used");
    }

    // Time order: loggers stamp some lines out of order (jitter of a few
    // tenths of a second), so the sweeps are sorted by time, stably, and the
    // ones that came late are counted once.
    size_t late = 0;
    double latest = -1e300;
    for (const RawSweep& sweep : raw) {
        if (sweep.timestamp_s < latest) ++late;
        latest = std::max(latest, sweep.timestamp_s);
    }
    if (late > 0) {
        std::stable_sort(raw.begin(), raw.end(),
                         [](const RawSweep& a, const RawSweep& b) { return a.timestamp_s < b.timestamp_s; });
        log.warnings.push_back(file + ": " + std::to_string(late) +
                               " sweeps are stamped earlier than a sweep before them in the file; "
                               "all are taken in time order");
    }
    std::stable_sort(odom.begin(), odom.end(),
                     [](const OdomRecord& a, const OdomRecord& b) { return a.timestamp_s < b.timestamp_s; });
    // Odometry at each sweep's own time, from the ODOM records around it.
    for (RawSweep& sweep : raw) {
        if (sweep.is_laser_pose) continue;
        if (const auto base = odometry_at(odom, sweep.timestamp_s)) {
            sweep.odometry = *base;
            const auto at = std::upper_bound(odom.begin(), odom.end(), sweep.timestamp_s,
                                             [](double time, const OdomRecord& o) { return time < o.timestamp_s; });
            const OdomRecord& last = *(at - 1);
            sweep.speed_mm_per_s = last.tv_m_per_s * 1000.0;
            sweep.turn_rate_degrees_per_s = exact::degrees(last.rv_rad_per_s);
        }
    }
    std::vector<RawSweep> sweeps = std::move(raw);

    // The maximum range: the options, the log's own statement, else the
    // largest reading of the log (a scanner reports no echo as its maximum).
    double max_range_m = 0.0;
    if (options.max_range_m) {
        max_range_m = *options.max_range_m;
    } else if (use_robotlaser && first_geometry->max_range_m > 0.0) {
        max_range_m = first_geometry->max_range_m;
    } else if (params.front_laser_max_m && *params.front_laser_max_m > 0.0) {
        max_range_m = *params.front_laser_max_m;
    } else {
        for (const RawSweep& sweep : sweeps) {
            for (const double r : sweep.ranges_m) max_range_m = std::max(max_range_m, r);
        }
        log.warnings.push_back(file + ": the log states no maximum range; readings of " +
                               std::to_string(max_range_m) + " m (its largest) are taken as no echo");
    }

    // The laser grid: the beam count of the log's fullest sweep, centred on
    // the heading; sweeps of other counts or start angles are resampled.
    const RawSweep& fullest = *std::max_element(sweeps.begin(), sweeps.end(), [](const RawSweep& a, const RawSweep& b) {
        return a.ranges_m.size() < b.ranges_m.size();
    });
    const int32_t scan_size = static_cast<int32_t>(fullest.ranges_m.size());
    Laser& laser = log.laser;
    laser.scan_size = scan_size;
    laser.scan_rate_hz = kCarmenDefaultScanRateHz;
    laser.detection_margin = 0;
    // A beam without echo is free space only as far as the log's own echoes
    // reach: the 99th percentile of its echoed readings, never the sensor's
    // no-echo value (which would paint tens of metres of free space).
    laser.distance_no_detection_mm = no_echo_reach_mm(sweeps, max_range_m);
    laser.offset_mm = params.frontlaser_offset_m ? *params.frontlaser_offset_m * 1000.0 : 0.0;
    double resolution = 0.0;
    double fov = 180.0;
    if (use_robotlaser) {
        resolution = *fullest.resolution_degrees;
        fov = first_geometry->fov_degrees;
    } else {
        if (params.front_laser_resolution_degrees) resolution = *params.front_laser_resolution_degrees;
        if (params.front_laser_fov_degrees) fov = *params.front_laser_fov_degrees;
    }
    // The core's angle runs from the first sample direction to the last.
    laser.detection_angle_degrees = resolution > 0.0 ? (scan_size - 1) * resolution : fov;
    apply_laser_overrides(laser, options);
    check_laser(laser, file, sweeps.empty() ? 0 : sweeps.front().line);

    const double grid_step = (scan_size > 1) ? laser.detection_angle_degrees / (scan_size - 1) : 0.0;
    size_t resampled_sweeps = 0;
    for (RawSweep& sweep : sweeps) {
        const int32_t n = static_cast<int32_t>(sweep.ranges_m.size());
        const double step = sweep.resolution_degrees ? *sweep.resolution_degrees
                                                     : (n > 1 ? laser.detection_angle_degrees / (n - 1) : grid_step);
        const double start = sweep.start_angle_degrees ? *sweep.start_angle_degrees : -0.5 * (n - 1) * step;
        const double grid_start = -0.5 * (scan_size - 1) * grid_step;
        // The same grid, to the precision of the file's numbers.
        if (n == scan_size && std::fabs(start - grid_start) < 0.01 * grid_step) continue;
        if (n < 1 || !(step > 0.0)) {
            // No beams, or no angle between them: no direction of the grid
            // has a reading, and the sweep still has the grid's beam count.
            sweep.ranges_m.assign(static_cast<size_t>(scan_size), -1.0);
        } else {
            // The grid's fullest count holds every sweep's beams, so the loop
            // can scan the sweep's own as they are, where they span a fan a
            // scanner can have.
            const double centre = start + (0.5 * (n - 1) * step);
            if (own_fan_fits(n, step, centre, scan_size)) {
                sweep.own_ranges_m = sweep.ranges_m;
                sweep.own_step_degrees = step;
                sweep.own_centre_degrees = centre;
            }
            sweep.ranges_m = resampled(sweep.ranges_m, start, step, scan_size, grid_step);
        }
        ++resampled_sweeps;
    }
    if (resampled_sweeps > 0) {
        log.warnings.push_back(file + ": " + std::to_string(resampled_sweeps) + " sweeps of another beam count or " +
                               "start angle are resampled onto the " + std::to_string(scan_size) + "-beam grid");
    }

    log.sweeps.reserve(sweeps.size());
    for (const RawSweep& raw_sweep : sweeps) {
        Sweep sweep;
        sweep.timestamp_s = raw_sweep.timestamp_s;
        sweep.line = raw_sweep.line;
        sweep.speed_mm_per_s = raw_sweep.speed_mm_per_s;
        sweep.turn_rate_degrees_per_s = raw_sweep.turn_rate_degrees_per_s;
        const Position& p = raw_sweep.odometry;
        sweep.odometry = raw_sweep.is_laser_pose ? p
                                                 : laser_pose_from_base(p.x_mm, p.y_mm, p.theta_degrees, laser.offset_mm);
        sweep.distances_mm.reserve(raw_sweep.ranges_m.size());
        for (const double r : raw_sweep.ranges_m) {
            // A direction the sweep does not cover: a reading too short to make a point.
            sweep.distances_mm.push_back(r < 0.0 ? 1 : millimetres(r, max_range_m));
        }
        if (!raw_sweep.own_ranges_m.empty()) {
            OwnBeams own;
            own.step_degrees = raw_sweep.own_step_degrees;
            own.centre_degrees = raw_sweep.own_centre_degrees;
            own.distances_mm.reserve(raw_sweep.own_ranges_m.size());
            for (const double r : raw_sweep.own_ranges_m) own.distances_mm.push_back(millimetres(r, max_range_m));
            sweep.own_beams = std::move(own);
        }
        log.sweeps.push_back(std::move(sweep));
    }
    return log;
}

}  // namespace tarnwick
