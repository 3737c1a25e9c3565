#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

constexpr int kStepsPerSweep = 20;  // the robot moves in steps of a twentieth of a sweep
constexpr int32_t kMaxBeams = 100000;  // a sweep line well within the readers' line bound

double wrap_radians(double a) {
    while (a >= exact::kPi) a -= 2.0 * exact::kPi;
    while (a < -exact::kPi) a += 2.0 * exact::kPi;
    return a;
}

// Random numbers whose sequence is fixed for a seed on every platform: the
// 64-bit Mersenne Twister is defined bit for bit by the C++ standard, and
// the conversions to uniform and normal variates are our own (the standard
// library's distributions differ between implementations).
class Noise {
public:
    explicit Noise(uint64_t seed) : engine_(seed) {}
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }
    // Marsaglia's polar method; the second variate of each pair is dropped.
    double normal() {
        while (true) {
            const double u = 2.0 * uniform() - 1.0;
            const double v = 2.0 * uniform() - 1.0;
            const double s = u * u + v * v;
            if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
        }
    }

private:
    std::mt19937_64 engine_;
};

struct Pose2 {
    double x, y, theta;  // millimetres, radians
};

// Constant speeds over one step, integrated at the step's middle heading.
Pose2 advance(const Pose2& p, double distance, double turn) {
    const double middle = p.theta + 0.5 * turn;
    return Pose2{p.x + distance * std::cos(middle), p.y + distance * std::sin(middle), p.theta + turn};
}

Pose2 between(const Pose2& a, const Pose2& b, double f) {
    return Pose2{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.theta + f * (b.theta - a.theta)};
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// A time as the log writes it (microseconds), so the truth file carries the
// very same timestamps.
double as_logged(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", t);
    return std::strtod(text, nullptr);
}

}  // namespace

Simulation simulate(const World& world, const std::vector<Waypoint>& path, const SimulatorSettings& s) {
    require(s.beams >= 3 && s.beams <= kMaxBeams, "the laser needs 3 to 100000 beams");
    require(s.angle_degrees > 0.0 && s.angle_degrees <= 360.0, "the laser angle must lie in (0, 360]");
    require(s.rate_hz >= 1.0 && s.rate_hz <= 1000.0, "the sweep rate must lie between 1 and 1000 Hz");
    require(s.range_mm >= 1.0 && s.range_mm < 1e9, "the laser range must be at least 1 mm");
    require(s.noise_mm >= 0.0 && s.noise_mm <= s.range_mm, "the reading noise must lie between 0 and the range");
    require(s.dropout >= 0.0 && s.dropout <= 1.0, "the dropout must lie between 0 and 1");
    require(std::fabs(s.offset_mm) <= 1e6, "the laser offset must be finite, within 1000 m");
    require(s.log_every >= 1, "log-every must be at least 1");
    require(s.speed_mm_per_s > 0.0 && s.turn_rate_degrees_per_s > 0.0 && std::isfinite(s.speed_mm_per_s) &&
                std::isfinite(s.turn_rate_degrees_per_s),
            "the robot's speeds must be positive and finite");
    for (const double error : {s.distance_scale_error, s.turn_scale_error, s.heading_drift_degrees_per_m,
                               s.distance_noise_mm_per_sqrt_m, s.heading_noise_degrees_per_sqrt_m}) {
        require(std::isfinite(error), "the odometry's errors must be finite");
    }
    require(path.size() >= 2, "the tour needs at least two waypoints");
    require(!world.occupied(path[0].x_mm, path[0].y_mm), "the tour starts inside a wall");

    Noise noise(s.seed);
    const double dt = 1.0 / (s.rate_hz * kStepsPerSweep);
    const double max_turn = exact::radians(s.turn_rate_degrees_per_s);
    const double drift_per_mm = exact::radians(s.heading_drift_degrees_per_m) / 1000.0;
    const double heading_noise = exact::radians(s.heading_noise_degrees_per_sqrt_m);

    // Drive the tour, keeping the true and the odometry pose of every step.
    std::vector<Pose2> truth{{path[0].x_mm, path[0].y_mm,
                              std::atan2(path[1].y_mm - path[0].y_mm, path[1].x_mm - path[0].x_mm)}};
    std::vector<Pose2> odometry{{0.0, 0.0, 0.0}};
    size_t next = 1;
    while (true) {
        const Pose2& p = truth.back();
        const Waypoint& target = path[next];
        const double gap = std::hypot(target.x_mm - p.x, target.y_mm - p.y);
        const bool last = next + 1 == path.size();
        if (gap < (last ? 100.0 : 250.0)) {
            if (last) break;
            ++next;
            continue;
        }
        require(truth.size() * dt < 3600.0, "the tour takes more than an hour: is a waypoint unreachable?");
        // Steer toward the waypoint; drive slower the farther off the heading
        // is, and turn on the spot when it is off by more than 60 degrees.
        const double error = wrap_radians(std::atan2(target.y_mm - p.y, target.x_mm - p.x) - p.theta);
        const double turn_rate = std::clamp(2.5 * error, -max_turn, max_turn);
        const double speed = s.speed_mm_per_s * std::max(0.0, 1.0 - std::fabs(error) / (exact::kPi / 3.0));
        const double distance = speed * dt;
        const double turn = turn_rate * dt;
        truth.push_back(advance(p, distance, turn));
        require(!world.occupied(truth.back().x, truth.back().y),
                "the tour runs into a wall at (" + std::to_string(truth.back().x) + ", " +
                    std::to_string(truth.back().y) + ") mm");
        const double root_m = std::sqrt(distance / 1000.0);
        const double odometry_distance =
            distance * (1.0 + s.distance_scale_error) + noise.normal() * s.distance_noise_mm_per_sqrt_m * root_m;
        const double odometry_turn =
            turn * (1.0 + s.turn_scale_error) + drift_per_mm * distance + noise.normal() * heading_noise * root_m;
        odometry.push_back(advance(odometry.back(), odometry_distance, odometry_turn));
    }

    Simulation simulation;
    Laser& laser = simulation.laser;
    laser.scan_size = s.beams;
    laser.scan_rate_hz = s.rate_hz;
    laser.detection_angle_degrees = s.angle_degrees;
    laser.distance_no_detection_mm = s.range_mm;
    laser.detection_margin = 0;
    laser.offset_mm = s.offset_mm;

    // The sweep turns at the core's whole degrees per second; beam i is
    // sampled i / (beams - 1) of the angle after the sweep starts.
    const double degrees_per_s = std::trunc(360.0 * s.rate_hz);
    const double half_angle = 0.5 * s.angle_degrees;
    for (size_t start = 0; start + kStepsPerSweep < truth.size();
         start += static_cast<size_t>(kStepsPerSweep) * static_cast<size_t>(s.log_every)) {
        PlainSweep sweep;
        const double timestamp = as_logged(start * dt);
        sweep.timestamp_s = timestamp;
        const Pose2& odom = odometry[start];
        sweep.base_odometry = Position{odom.x, odom.y, exact::degrees(odom.theta)};
        sweep.distances_mm.resize(static_cast<size_t>(s.beams));
        for (int32_t i = 0; i < s.beams; ++i) {
            const double sweep_angle = (i * s.angle_degrees) / (s.beams - 1);
            const double steps = (sweep_angle / degrees_per_s) / dt;
            // A sweep rate just above a whole number of degrees per second can
            // reach one step past the sweep's last: stay within the tour.
            const size_t before = std::min(start + static_cast<size_t>(steps), truth.size() - 2);
            const Pose2 base = between(truth[before], truth[before + 1], steps - std::floor(steps));
            const double lx = base.x + s.offset_mm * std::cos(base.theta);
            const double ly = base.y + s.offset_mm * std::sin(base.theta);
            const double bearing = base.theta + exact::radians(sweep_angle - half_angle);
            const double range = world.cast_ray(lx, ly, bearing, s.range_mm);
            // Both draws for every beam, so one beam's fate never shifts
            // the noise of the next.
            const double reading = range + noise.normal() * s.noise_mm;
            const bool dropped = noise.uniform() < s.dropout;
            int32_t mm = 0;
            if (range <= s.range_mm && !dropped) {
                mm = std::max<int32_t>(1, static_cast<int32_t>(std::lround(std::min(reading, 2147483647.0))));
            }
            sweep.distances_mm[static_cast<size_t>(i)] = mm;
        }
        const Pose2& p = truth[start];
        simulation.truth.push_back(TimedPose{
            timestamp, Position{p.x + s.offset_mm * std::cos(p.theta), p.y + s.offset_mm * std::sin(p.theta),
                                exact::degrees(p.theta)}});
        simulation.sweeps.push_back(std::move(sweep));
    }
    require(!simulation.sweeps.empty(), "the tour is too short for a single logged sweep");
    return simulation;
}

}  // namespace tarnwick
