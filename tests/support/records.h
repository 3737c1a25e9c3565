// The map and scan records of the tests and benchmarks, each released with
// its owner:
//   TestMap     a map built by hand over a vector, for tests that must not
//               depend on map_init
//   TestScan    a scan built by hand over point vectors, for tests that must
//               not depend on scan_update (map_update and the distance read
//               nothing else)
//   MapRecord   a map made by map_init
//   ScanRecord  a scan made by scan_init for a laser and refilled by
//               scan_update, in either record layout
#ifndef TARNWICK_TESTS_SUPPORT_RECORDS_H
#define TARNWICK_TESTS_SUPPORT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "core/layout_calls.h"

namespace tarnwick_test {

// A square map of size pixels a side, every pixel holding fill.
struct TestMap {
    std::vector<uint16_t> pixels;
    Map map{};

    TestMap(int32_t size, double scale_pixels_per_mm, uint16_t fill)
        : pixels(static_cast<size_t>(size) * static_cast<size_t>(size), fill) {
        map.pixels = pixels.data();
        map.size_pixels = size;
        map.size_meters = size / (scale_pixels_per_mm * 1000.0);
        map.scale_pixels_per_mm = scale_pixels_per_mm;
    }

    uint16_t& at(int32_t column, int32_t row) {
        return pixels[static_cast<size_t>(row * map.size_pixels + column)];
    }

    // Every pixel holds 1 + its element index, so the distance of a single
    // obstacle point tells which pixel it landed on.
    void number_pixels() {
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint16_t>(i + 1);
        }
    }
};

// One point of a hand-built scan.
struct Point {
    double x_mm;
    double y_mm;
    int32_t value;
};

// A scan whose points are added one by one; the record always shows them
// all, in a copy too.
struct TestScan {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int32_t> value;
    Scan scan{};

    TestScan() = default;
    explicit TestScan(const std::vector<Point>& points) {
        for (const Point& point : points) {
            add(point.x_mm, point.y_mm, point.value);
        }
    }
    TestScan(const TestScan& other) : x(other.x), y(other.y), value(other.value), scan(other.scan) { point(); }
    TestScan& operator=(const TestScan& other) {
        x = other.x;
        y = other.y;
        value = other.value;
        scan = other.scan;
        point();
        return *this;
    }

    TestScan& add(double px, double py, int32_t point_value = OBSTACLE_VALUE) {
        x.push_back(px);
        y.push_back(py);
        value.push_back(point_value);
        point();
        return *this;
    }

    const Scan* get() const { return &scan; }

private:
    // The record points into this scan's own vectors.
    void point() {
        scan.point_x_mm = x.data();
        scan.point_y_mm = y.data();
        scan.point_value = value.data();
        scan.point_count = static_cast<int32_t>(x.size());
    }
};

// A map made by map_init.
struct MapRecord {
    Map map{};

    MapRecord(int32_t size_pixels, double size_meters) { map_init(&map, size_pixels, size_meters); }
    ~MapRecord() { map_free(&map); }
    MapRecord(const MapRecord&) = delete;
    MapRecord& operator=(const MapRecord&) = delete;

    Map* get() { return &map; }
    int32_t pixel_count() const { return map.size_pixels * map.size_pixels; }
    uint16_t at(int32_t column, int32_t row) const { return map.pixels[row * map.size_pixels + column]; }
    std::vector<uint16_t> pixels() const { return {map.pixels, map.pixels + pixel_count()}; }
    void set_pixels(const std::vector<uint16_t>& pixels) {
        std::memcpy(map.pixels, pixels.data(), pixels.size() * sizeof(uint16_t));
    }
    // map_get's image, over a buffer that shows any byte it leaves unwritten.
    std::vector<uint8_t> image() const {
        std::vector<uint8_t> data(static_cast<size_t>(pixel_count()), 0xee);
        map_get(&map, data.data());
        return data;
    }
};

// A scan made by scan_init for laser and span; update() hands the laser over
// the way the record layout wants it.
struct ScanRecord {
    Laser laser;
    Scan scan{};

    ScanRecord(const Laser& laser_parameters, int32_t span) : laser(laser_parameters) {
        tarnwick::init_scan(&scan, laser, span);
    }
    ~ScanRecord() { scan_free(&scan); }
    ScanRecord(const ScanRecord&) = delete;
    ScanRecord& operator=(const ScanRecord&) = delete;

    void update(const std::vector<int32_t>& distances_mm, double hole_width_mm, double speed_mm_per_s = 0,
                double turn_rate_degrees_per_s = 0) {
        tarnwick::update_scan(&scan, laser, distances_mm.data(), hole_width_mm, speed_mm_per_s,
                              turn_rate_degrees_per_s);
    }
    Scan* get() { return &scan; }

    // scan_string's line, over a buffer that shows a write past its capacity.
    std::string line() const {
        char buffer[TARNWICK_SCAN_LINE_CAPACITY + 10];
        std::memset(buffer, '#', sizeof buffer);
        scan_string(buffer, scan);
        return buffer;
    }
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_RECORDS_H
