/* The scan record: creation, release, descriptions, and the update that turns
 * one sweep of distances into motion-corrected points.
 *
 * Exactness: every double-precision expression below is grouped exactly as
 * written, on purpose. The grouping decides the pixel of a coordinate that
 * lies on a rounding boundary, so do not regroup, hoist or fuse anything. */
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/brennic.h"
#include "core/description_line.h"
#include "core/exact_math.h"

using namespace tarnwick;

namespace {

/* free() for the arrays that safe_malloc handed out. */
struct HeapDeleter {
    void operator()(void* block) const { std::free(block); }
};
template <class T>
using HeapArray = std::unique_ptr<T[], HeapDeleter>;

/* Allocates the five arrays of a scan of scan_size * span points and fills the
 * record. The record is written only once every array is obtained, and an
 * allocation failure that leaves by an exception (a host's fatal handler)
 * releases the arrays obtained before it. */
void init_scan_arrays(Scan* scan, int32_t scan_size, int32_t span) {
    // P = scan_size * span, byte counts in 64 bits from the sign-extended
    // counts: a negative P asks for more than any heap holds. point_count
    // counts in 32 bits, so a P beyond them is refused the same way, by asking
    // for SIZE_MAX bytes, which no heap can supply.
    const int64_t capacity = int64_t{scan_size} * span;
    const bool countable = capacity >= INT32_MIN && capacity <= INT32_MAX;
    const auto bytes = [countable](int64_t count, size_t element_size) -> size_t {
        return countable ? static_cast<size_t>(count * static_cast<int64_t>(element_size))
                         : SIZE_MAX;
    };

    // The five requests, in this order; the third is int_alloc's request.
    const size_t point_bytes = bytes(capacity, sizeof(double));
    const size_t value_bytes = bytes(capacity, sizeof(int32_t));
    const size_t obstacle_bytes = bytes(capacity + 4, sizeof(float));
    HeapArray<double> x(static_cast<double*>(safe_malloc(point_bytes)));
    HeapArray<double> y(static_cast<double*>(safe_malloc(point_bytes)));
    HeapArray<int32_t> value(static_cast<int32_t*>(safe_malloc(value_bytes)));
    HeapArray<float> obstacle_x(static_cast<float*>(safe_malloc(obstacle_bytes)));
    HeapArray<float> obstacle_y(static_cast<float*>(safe_malloc(obstacle_bytes)));

    scan->point_x_mm = x.release();
    scan->point_y_mm = y.release();
    scan->point_value = value.release();
    scan->point_count = 0;
    scan->span = span;
    scan->obstacle_x_mm = obstacle_x.release();
    scan->obstacle_y_mm = obstacle_y.release();
    scan->obstacle_count = 0;
}

/* Beam expansion (scan_update_xy): span points of one beam at the distance
 * distance_mm, each given value, corrected for the robot's motion. */
void scan_update_xy(Scan* scan, const Laser& laser, int32_t beam, int32_t distance_mm,
                    int32_t value, double translation_per_degree, double rotation_factor) {
    const int32_t span = scan->span;
    const double distance = distance_mm;
    // The sample numbers, 32-bit expressions in the sizes of a created scan;
    // formed in 64 bits, which gives the same values and cannot overflow.
    const double last_sample = static_cast<double>(int64_t{laser.scan_size} * span - 1);
    for (int32_t j = 0; j < span; ++j) {
        const double sample = static_cast<double>(int64_t{beam} * span + j);
        // Sweep angle, the product before the quotient. It also measures the
        // time since the sweep began, in degrees of sweep.
        const double t = (sample * laser.detection_angle_degrees) / last_sample;
        // The bearing times pi, then over 180 (radians() multiplies the other
        // way round: the same product, bit for bit).
        const double bearing =
            exact::radians((t * rotation_factor) - (0.5 * laser.detection_angle_degrees));
        const int32_t n = scan->point_count;
        scan->point_value[n] = value;
        scan->point_x_mm[n] = (distance * std::cos(bearing)) - (t * translation_per_degree);
        scan->point_y_mm[n] = distance * std::sin(bearing);
        scan->point_count = n + 1;
    }
}

/* The scan update of both layouts, with the laser parameters given. */
void update_scan(Scan* scan, const Laser& laser, const int32_t* distances_mm, double hole_width_mm,
                 double speed_mm_per_s, double turn_rate_degrees_per_s) {
    // Degrees per second truncated to a whole number first: 5.5005 Hz sweeps
    // 1980 degrees per second, not 1980.18.
    const double degrees_per_second = exact::truncate_to_int32(360.0 * laser.scan_rate_hz);
    const double translation_per_degree = speed_mm_per_s / degrees_per_second;
    const double rotation_factor = 1.0 + turn_rate_degrees_per_s / degrees_per_second;
    const int32_t no_detection_mm = exact::truncate_to_int32(laser.distance_no_detection_mm);

    scan->point_count = 0;
    scan->obstacle_count = 0;

    // Beams detection_margin + 1 up to scan_size - detection_margin - 1: beam
    // 0 is never read. The bounds in 64 bits, so no margin can overflow them.
    const int64_t first_beam = int64_t{laser.detection_margin} + 1;
    const int64_t end_beam = int64_t{laser.scan_size} - laser.detection_margin;
    for (int64_t i = first_beam; i < end_beam; ++i) {
        const int32_t beam = static_cast<int32_t>(i);
        const int32_t d = distances_mm[beam];
        if (d == 0) {  // no echo: free space out to the no-detection distance
            scan_update_xy(scan, laser, beam, no_detection_mm, FREE_VALUE, translation_per_degree,
                           rotation_factor);
        } else if (static_cast<double>(d) > 0.5 * hole_width_mm) {
            // An obstacle: every point this beam adds is copied in single precision.
            const int32_t first_point = scan->point_count;
            scan_update_xy(scan, laser, beam, d, OBSTACLE_VALUE, translation_per_degree,
                           rotation_factor);
            for (int32_t k = first_point; k < scan->point_count; ++k) {
                scan->obstacle_x_mm[scan->obstacle_count] = static_cast<float>(scan->point_x_mm[k]);
                scan->obstacle_y_mm[scan->obstacle_count] = static_cast<float>(scan->point_y_mm[k]);
                ++scan->obstacle_count;
            }
        }
        // Any other distance (up to half the hole width) adds no point.
    }
}

}  // namespace

#if TARNWICK_MACOS_VARIANT

extern "C" void scan_init(Scan* scan, int32_t scan_size, int32_t span) {
    init_scan_arrays(scan, scan_size, span);
}

extern "C" void laser_string(char* line, Laser laser) {
    tarnwick::write_line(line, TARNWICK_LASER_LINE_CAPACITY,
               "scan_size=%d | scan_rate=%3.3f hz | detection_angle=%3.3f deg | "
               "distance_no_detection=%7.4f mm | detection_margin=%d | offset=%4.4f m",
               laser.scan_size, laser.scan_rate_hz, laser.detection_angle_degrees,
               laser.distance_no_detection_mm, laser.detection_margin, laser.offset_mm);
}

extern "C" void scan_update(Scan* scan, const int32_t* distances_mm, double hole_width_mm,
                            double speed_mm_per_s, double turn_rate_degrees_per_s, Laser laser) {
    update_scan(scan, laser, distances_mm, hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
}

#else

extern "C" void scan_init(Scan* scan, int32_t span, int32_t scan_size, double scan_rate_hz,
                          double detection_angle_degrees, double distance_no_detection_mm,
                          int32_t detection_margin, double offset_mm) {
    init_scan_arrays(scan, scan_size, span);
    scan->laser.scan_size = scan_size;
    scan->laser.scan_rate_hz = scan_rate_hz;
    scan->laser.detection_angle_degrees = detection_angle_degrees;
    scan->laser.distance_no_detection_mm = distance_no_detection_mm;
    scan->laser.detection_margin = detection_margin;
    scan->laser.offset_mm = offset_mm;
}

extern "C" void scan_update(Scan* scan, const int32_t* distances_mm, double hole_width_mm,
                            double speed_mm_per_s, double turn_rate_degrees_per_s) {
    update_scan(scan, scan->laser, distances_mm, hole_width_mm, speed_mm_per_s,
                turn_rate_degrees_per_s);
}

#endif

extern "C" void scan_free(Scan* scan) {
    std::free(scan->point_x_mm);
    std::free(scan->point_y_mm);
    std::free(scan->point_value);
    std::free(scan->obstacle_x_mm);
    std::free(scan->obstacle_y_mm);
}

extern "C" void scan_string(char* line, Scan scan) {
    // The difference in 64 bits, so no pair of counts can overflow it.
    const int64_t free_points = int64_t{scan.point_count} - scan.obstacle_count;
    std::snprintf(line, TARNWICK_SCAN_LINE_CAPACITY, "%d obstacle points | %" PRId64 " free points", scan.obstacle_count,
                  free_points);
}
