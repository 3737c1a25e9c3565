// The core for C++ callers: records that own their arrays and free them when
// they go out of scope, and every fatal condition as a tarnwick::Error
// instead of the end of the process.
//
//   tarnwick::core::Map map(800, 32.0);                  // 800 x 800 pixels, 32 m
//   tarnwick::core::Scan scan(laser, 1);                 // any record layout
//   tarnwick::core::Randomizer randomizer(42);
//   scan.update(distances_mm, hole_width_mm, 0.0, 0.0);
//   Position pose = tarnwick::core::search(start, map, scan, 100.0, 20.0, 1000, randomizer);
//   map.update(scan, pose, 50, hole_width_mm);           // throws on a ray without gradient
//
// Header only, over the checked C calls of core/brennic_status.h; get()
// hands out the plain record for any other core call.
#ifndef TARNWICK_CORE_TARNWICK_HPP
#define TARNWICK_CORE_TARNWICK_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/brennic.h"
#include "core/brennic_status.h"
#include "core/layout_calls.h"

namespace tarnwick {

enum class ErrorKind {
    out_of_memory = TARNWICK_OUT_OF_MEMORY,
    no_error_gradient = TARNWICK_NO_ERROR_GRADIENT
};

// A condition the core could not continue from; what() is the core's message.
class __attribute__((visibility("default"))) Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// Throws the Error that a failed checked call reported.
inline void throw_on_failure(TarnwickStatus status) {
    if (status != TARNWICK_OK) {
        throw Error(static_cast<ErrorKind>(status), tarnwick_last_failure_message());
    }
}

// scan_init's checked twin in either record layout.
inline TarnwickStatus init_scan_checked(::Scan* scan, const Laser& laser, int32_t span) {
#if TARNWICK_MACOS_VARIANT
    return tarnwick_scan_init_checked(scan, laser.scan_size, span);
#else
    return tarnwick_scan_init_checked(scan, span, laser.scan_size, laser.scan_rate_hz, laser.detection_angle_degrees,
                                      laser.distance_no_detection_mm, laser.detection_margin, laser.offset_mm);
#endif
}

namespace core {

class Scan;

// A map of size_pixels^2 pixels (1 to 46340) over size_meters (positive).
class Map {
public:
    Map(int32_t size_pixels, double size_meters) {
        throw_on_failure(tarnwick_map_init_checked(&map_, size_pixels, size_meters));
    }
    ~Map() { map_free(&map_); }
    Map(Map&& other) noexcept : map_(std::exchange(other.map_, ::Map{})) {}
    Map& operator=(Map&& other) noexcept {
        std::swap(map_, other.map_);
        return *this;
    }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // map_update; on a ray without error gradient the map keeps the rays before it.
    inline void update(const Scan& scan, Position position, int32_t quality, double hole_width_mm);
    inline int32_t distance(const Scan& scan, Position position) const;

    // The 8-bit image, row by row, and back.
    std::vector<uint8_t> image() const {
        std::vector<uint8_t> data(pixel_count());
        map_get(&map_, data.data());
        return data;
    }
    void set_image(const std::vector<uint8_t>& data) {
        if (data.size() != pixel_count()) {
            throw std::invalid_argument("an image of " + std::to_string(data.size()) + " bytes for a map of " +
                                        std::to_string(pixel_count()) + " pixels");
        }
        map_set(&map_, data.data());
    }

    int32_t size_pixels() const { return map_.size_pixels; }
    double size_meters() const { return map_.size_meters; }
    const ::Map* get() const { return &map_; }
    ::Map* get() { return &map_; }

private:
    size_t pixel_count() const { return static_cast<size_t>(map_.size_pixels) * static_cast<size_t>(map_.size_pixels); }
    ::Map map_{};
};

// A scan for laser with span points per beam, in either record layout.
class Scan {
public:
    Scan(const Laser& laser, int32_t span) : laser_(laser) {
        throw_on_failure(init_scan_checked(&scan_, laser, span));
    }
    ~Scan() { scan_free(&scan_); }
    Scan(Scan&& other) noexcept : laser_(other.laser_), scan_(std::exchange(other.scan_, ::Scan{})) {}
    Scan& operator=(Scan&& other) noexcept {
        std::swap(laser_, other.laser_);
        std::swap(scan_, other.scan_);
        return *this;
    }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // One sweep: scan_size distances in mm, 0 for a beam without echo.
    void update(const std::vector<int32_t>& distances_mm, double hole_width_mm, double speed_mm_per_s,
                double turn_rate_degrees_per_s) {
        if (distances_mm.size() != static_cast<size_t>(laser_.scan_size)) {
            throw std::invalid_argument("a sweep of " + std::to_string(distances_mm.size()) +
                                        " distances for a laser of " + std::to_string(laser_.scan_size) + " beams");
        }
        update_scan(&scan_, laser_, distances_mm.data(), hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
    }

    int32_t point_count() const { return scan_.point_count; }
    int32_t obstacle_count() const { return scan_.obstacle_count; }
    const Laser& laser() const { return laser_; }
    const ::Scan* get() const { return &scan_; }
    ::Scan* get() { return &scan_; }

private:
    Laser laser_;
    ::Scan scan_{};
};

// The search's normal generator; copies continue the same sequence.
class Randomizer {
public:
    explicit Randomizer(int32_t seed) { throw_on_failure(tarnwick_random_new_checked(seed, &randomizer_)); }
    ~Randomizer() { random_free(randomizer_); }
    Randomizer(const Randomizer& other) {
        throw_on_failure(tarnwick_random_copy_checked(other.randomizer_, &randomizer_));
    }
    Randomizer& operator=(const Randomizer& other) {
        if (this != &other) *this = Randomizer(other);
        return *this;
    }
    Randomizer(Randomizer&& other) noexcept : randomizer_(std::exchange(other.randomizer_, nullptr)) {}
    Randomizer& operator=(Randomizer&& other) noexcept {
        std::swap(randomizer_, other.randomizer_);
        return *this;
    }

    double normal(double mean, double deviation) { return random_normal(randomizer_, mean, deviation); }
    ::Randomizer* get() { return randomizer_; }
    const ::Randomizer* get() const { return randomizer_; }

private:
    ::Randomizer* randomizer_ = nullptr;
};

inline void Map::update(const Scan& scan, Position position, int32_t quality, double hole_width_mm) {
    throw_on_failure(tarnwick_map_update_checked(&map_, scan.get(), position, quality, hole_width_mm));
}

inline int32_t Map::distance(const Scan& scan, Position position) const {
    return distance_scan_to_map(&map_, scan.get(), position);
}

// rmhc_position_search in either record layout.
inline Position search(Position start, const Map& map, const Scan& scan, double deviation_xy_mm,
                       double deviation_theta_degrees, int32_t iteration_limit, Randomizer& randomizer) {
    return search_position(start, scan.laser(), map.get(), scan.get(), deviation_xy_mm, deviation_theta_degrees,
                           iteration_limit, randomizer.get());
}

}  // namespace core
}  // namespace tarnwick

#endif  // TARNWICK_CORE_TARNWICK_HPP
