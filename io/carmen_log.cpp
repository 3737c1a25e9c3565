#include "io/carmen_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace tarnwick {

namespace {

constexpr double kPi = 3.141592653589793;

double degrees_from_radians(double radians) { return (radians * 180.0) / kPi; }

// One laser line before its ranges become millimetres: the maximum range may
// only be known once the whole file has been read.
struct RawSweep {
    double timestamp_s = 0.0;
    Position odometry{};  // millimetres and degrees; base or laser (see is_laser_pose)
    bool is_laser_pose = false;
    std::optional<double> speed_mm_per_s;
    std::optional<double> turn_rate_degrees_per_s;
    std::vector<double> ranges_m;
    int line = 0;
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

Position pose_mm_degrees(const LineReader& r, size_t first) {
    return Position{r.real(first, "x") * 1000.0, r.real(first + 1, "y") * 1000.0,
                    degrees_from_radians(r.real(first + 2, "theta"))};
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
        sweep.turn_rate_degrees_per_s = degrees_from_radians(odom_velocity->second);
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
    geometry.start_angle_degrees = degrees_from_radians(r.real(2, "start_angle"));
    geometry.fov_degrees = degrees_from_radians(r.real(3, "field_of_view"));
    geometry.resolution_degrees = degrees_from_radians(r.real(4, "angular_resolution"));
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
    sweep.odometry = pose_mm_degrees(r, after);  // the laser's own pose
    sweep.is_laser_pose = true;
    r.real(after + 3, "robot_x");
    r.real(after + 4, "robot_y");
    r.real(after + 5, "robot_theta");
    sweep.speed_mm_per_s = r.real(after + 6, "tv") * 1000.0;
    sweep.turn_rate_degrees_per_s = degrees_from_radians(r.real(after + 7, "rv"));
    sweep.timestamp_s = r.real(after + 11, "timestamp");
    return sweep;
}

// Metres to integer millimetres, half up; readings at or beyond the maximum
// range (and exact zeros) are no echo. A positive reading that rounds to
// 0 mm becomes 1 mm, so it is not mistaken for a beam without echo.
int32_t millimetres(double range_m, double max_range_m) {
    if (range_m <= 0.0 || range_m >= max_range_m) return 0;
    const double mm = std::floor((range_m * 1000.0) + 0.5);
    if (mm >= 2147483648.0) return 0;  // beyond any 32-bit distance: no usable echo
    return mm < 1.0 ? 1 : static_cast<int32_t>(mm);
}

}  // namespace

SweepLog read_carmen_log(std::istream& in, const std::string& file, const ReadOptions& options) {
    SweepLog log;
    log.file = file;
    log.format = "carmen";
    Params params;
    std::vector<RawSweep> flaser;
    std::vector<RawSweep> robotlaser;
    std::optional<RobotLaserGeometry> first_geometry;
    std::optional<std::pair<double, double>> odom_velocity;  // tv m/s, rv rad/s of the last ODOM
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        const auto fields = split_fields(text);
        if (fields.empty()) continue;
        const LineReader reader{fields, file, line};
        try {
            if (fields[0] == "PARAM") {
                reader.need(3, "PARAM");
                const auto name = fields[1];
                auto value = [&] { return reader.real(2, "value"); };
                if (name == "robot_frontlaser_offset") params.frontlaser_offset_m = value();
                if (name == "robot_front_laser_max") params.front_laser_max_m = value();
                if (name == "laser_front_laser_fov") params.front_laser_fov_degrees = value();
                if (name == "laser_front_laser_resolution") params.front_laser_resolution_degrees = value();
            } else if (fields[0] == "ODOM") {
                reader.need(8, "ODOM");
                pose_mm_degrees(reader, 1);
                odom_velocity = std::make_pair(reader.real(4, "tv"), reader.real(5, "rv"));
                reader.real(7, "timestamp");
            } else if (fields[0] == "FLASER") {
                flaser.push_back(read_flaser(reader, odom_velocity));
            } else if (fields[0] == "ROBOTLASER1") {
                RobotLaserGeometry geometry{};
                robotlaser.push_back(read_robotlaser(reader, geometry));
                if (!first_geometry) first_geometry = geometry;
            }
        } catch (const InputError& error) {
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

    // The scan size is the first sweep's; a sweep of another size cannot
    // share the scan record.
    const int32_t scan_size = static_cast<int32_t>(raw.front().ranges_m.size());
    std::vector<RawSweep> sweeps;
    sweeps.reserve(raw.size());
    for (RawSweep& sweep : raw) {
        try {
            if (static_cast<int32_t>(sweep.ranges_m.size()) != scan_size) {
                throw InputError(file, sweep.line, "a sweep of " + std::to_string(sweep.ranges_m.size()) +
                                                       " beams in a log of " + std::to_string(scan_size) +
                                                       "-beam sweeps");
            }
            if (!sweeps.empty() && sweep.timestamp_s < sweeps.back().timestamp_s) {
                throw InputError(file, sweep.line, "the timestamp goes back in time");
            }
            sweeps.push_back(std::move(sweep));
        } catch (const InputError& error) {
            skip_or_throw(log, options, error);
        }
    }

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

    Laser& laser = log.laser;
    laser.scan_size = scan_size;
    laser.scan_rate_hz = kCarmenDefaultScanRateHz;
    laser.detection_margin = 0;
    laser.distance_no_detection_mm = std::floor(max_range_m * 1000.0);
    laser.offset_mm = params.frontlaser_offset_m ? *params.frontlaser_offset_m * 1000.0 : 0.0;
    double resolution = 0.0;
    double fov = 180.0;
    if (use_robotlaser) {
        resolution = first_geometry->resolution_degrees;
        fov = first_geometry->fov_degrees;
        const double centred_start = -0.5 * fov;
        if (std::fabs(first_geometry->start_angle_degrees - centred_start) > 0.01) {
            log.warnings.push_back(file + ": the sweep starts at " +
                                   std::to_string(first_geometry->start_angle_degrees) +
                                   " degrees, not centred on the heading; it is treated as centred");
        }
    } else {
        if (params.front_laser_resolution_degrees) resolution = *params.front_laser_resolution_degrees;
        if (params.front_laser_fov_degrees) fov = *params.front_laser_fov_degrees;
    }
    // The core's angle runs from the first sample direction to the last.
    laser.detection_angle_degrees = resolution > 0.0 ? (scan_size - 1) * resolution : fov;
    apply_laser_overrides(laser, options);
    check_laser(laser, file, sweeps.empty() ? 0 : sweeps.front().line);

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
        for (const double r : raw_sweep.ranges_m) sweep.distances_mm.push_back(millimetres(r, max_range_m));
        log.sweeps.push_back(std::move(sweep));
    }
    return log;
}

}  // namespace tarnwick
