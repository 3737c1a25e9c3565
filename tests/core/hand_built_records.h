// Maps and scans built by hand over vectors that the test owns, for tests
// that must not depend on map_init and scan_update.
#ifndef TARNWICK_TESTS_CORE_HAND_BUILT_RECORDS_H
#define TARNWICK_TESTS_CORE_HAND_BUILT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/brennic.h"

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

// A scan whose points are added one by one.
struct TestScan {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int32_t> value;
    Scan scan{};

    TestScan& add(double px, double py, int32_t point_value = OBSTACLE_VALUE) {
        x.push_back(px);
        y.push_back(py);
        value.push_back(point_value);
        return *this;
    }

    const Scan* get() {
        scan.point_x_mm = x.data();
        scan.point_y_mm = y.data();
        scan.point_value = value.data();
        scan.point_count = static_cast<int32_t>(x.size());
        return &scan;
    }
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_CORE_HAND_BUILT_RECORDS_H
