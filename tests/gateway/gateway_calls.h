// Shorthands for driving mex_tarnwick through the in-process host in tests:
// the MATLAB-side structs, one call per command, and a look at the records
// behind the handles.
#ifndef TARNWICK_TESTS_GATEWAY_GATEWAY_CALLS_H
#define TARNWICK_TESTS_GATEWAY_GATEWAY_CALLS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "mex_host.h"
#include "random/random.h"

namespace gateway_calls {

using Arguments = std::vector<const mxArray*>;

// The six fields of a MATLAB laser struct, as doubles.
struct LaserFields {
    double scan_size = 12;
    double scan_rate_hz = 5.5;
    double detection_angle_degrees = 180;
    double distance_no_detection_mm = 4000;
    double detection_margin = 0;
    double offset_mm = 0;
};

inline mxArray* laser_struct(const LaserFields& f) {
    using mex_host::scalar;
    return mex_host::structure({{"scan_size", scalar(f.scan_size)},
                                {"scan_rate_hz", scalar(f.scan_rate_hz)},
                                {"detection_angle_degrees", scalar(f.detection_angle_degrees)},
                                {"distance_no_detection_mm", scalar(f.distance_no_detection_mm)},
                                {"detection_margin", scalar(f.detection_margin)},
                                {"offset_mm", scalar(f.offset_mm)}});
}

inline mxArray* position_struct(double x_mm, double y_mm, double theta_degrees) {
    using mex_host::scalar;
    return mex_host::structure(
        {{"x_mm", scalar(x_mm)}, {"y_mm", scalar(y_mm)}, {"theta_degrees", scalar(theta_degrees)}});
}

// The command name followed by its arguments.
inline Arguments command(const std::string& name, const Arguments& arguments) {
    Arguments all{mex_host::text(name)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// Runs a command that must succeed and returns its visible outputs.
inline std::vector<mxArray*> run(int nlhs, const std::string& name, const Arguments& arguments) {
    return mex_host::call(nlhs, command(name, arguments)).outputs;
}

// The identifier of the error a command raises; empty when it succeeds.
inline std::string error_of(int nlhs, const std::string& name, const Arguments& arguments,
                            std::string* message = nullptr) {
    try {
        mex_host::call(nlhs, command(name, arguments));
    } catch (const mex_host::MexError& error) {
        if (message != nullptr) {
            *message = error.what();
        }
        return error.identifier();
    }
    return "";
}

// The record whose address a handle holds.
template <typename Record>
Record* record(const mxArray* handle) {
    void* address;
    std::memcpy(&address, mxGetPr(handle), sizeof address);
    return static_cast<Record*>(address);
}

inline const mxArray* make_map(double size_pixels, double size_meters) {
    return run(1, "Map_init", {mex_host::scalar(size_pixels), mex_host::scalar(size_meters)})[0];
}

inline const mxArray* make_randomizer(double seed) {
    return run(1, "Randomizer_init", {mex_host::scalar(seed)})[0];
}

// A scan handle and, in the macOS layout, the laser handle made with it.
struct ScanHandles {
    const mxArray* scan = nullptr;
    const mxArray* laser = nullptr;
};

inline ScanHandles make_scan(const LaserFields& laser, double span) {
    const std::vector<mxArray*> outputs =
        run(TARNWICK_MACOS_VARIANT ? 2 : 1, "Scan_init", {laser_struct(laser), mex_host::scalar(span)});
    return ScanHandles{outputs[0], TARNWICK_MACOS_VARIANT ? outputs[1] : nullptr};
}

// The arguments of "Scan_update" in this layout's order.
inline Arguments scan_update_arguments(const ScanHandles& scan, const mxArray* distances,
                                       const mxArray* hole_width, const mxArray* velocities) {
#if TARNWICK_MACOS_VARIANT
    return {scan.scan, scan.laser, distances, hole_width, velocities};
#else
    return {scan.scan, distances, hole_width, velocities};
#endif
}

inline void update_scan(const ScanHandles& scan, const std::vector<int32_t>& distances,
                        double hole_width_mm, const std::vector<double>& velocities) {
    run(0, "Scan_update",
        scan_update_arguments(scan, mex_host::int32s(distances), mex_host::scalar(hole_width_mm),
                              mex_host::doubles(velocities)));
}

// The map's image through "Map_get", column by column as MATLAB holds it.
inline std::vector<uint8_t> image(const mxArray* map) {
    const mxArray* matrix = run(1, "Map_get", {map})[0];
    const auto* bytes = static_cast<const uint8_t*>(mxGetData(matrix));
    return std::vector<uint8_t>(bytes, bytes + mxGetNumberOfElements(matrix));
}

// Everything a scan update writes: the counts and the written points.
struct ScanPoints {
    int32_t point_count;
    int32_t obstacle_count;
    std::vector<double> x_mm, y_mm;
    std::vector<int32_t> value;
    std::vector<float> obstacle_x_mm, obstacle_y_mm;
    bool operator==(const ScanPoints&) const = default;
};

inline ScanPoints points_of(const Scan& scan) {
    const auto n = static_cast<std::size_t>(scan.point_count);
    const auto o = static_cast<std::size_t>(scan.obstacle_count);
    return ScanPoints{scan.point_count,
                      scan.obstacle_count,
                      {scan.point_x_mm, scan.point_x_mm + n},
                      {scan.point_y_mm, scan.point_y_mm + n},
                      {scan.point_value, scan.point_value + n},
                      {scan.obstacle_x_mm, scan.obstacle_x_mm + o},
                      {scan.obstacle_y_mm, scan.obstacle_y_mm + o}};
}

inline ScanPoints points_of(const ScanHandles& scan) { return points_of(*record<Scan>(scan.scan)); }

// A room-like sweep: distances that vary by beam, with a no-echo beam and a
// beam too short to count.
inline std::vector<int32_t> sweep(int32_t scan_size) {
    std::vector<int32_t> distances;
    for (int32_t i = 0; i < scan_size; ++i) {
        distances.push_back(i % 7 == 3 ? 0 : i % 11 == 5 ? 20 : 900 + 37 * i);
    }
    return distances;
}

}  // namespace gateway_calls

#endif  // TARNWICK_TESTS_GATEWAY_GATEWAY_CALLS_H
