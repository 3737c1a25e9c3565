/* The map, the scans and the laser-ray integration.
 *
 * Map: creation, release, description and the 8-bit image. Scan: creation,
 * release, descriptions and the update that turns one sweep of distances into
 * motion-corrected points. map_update: the walk of every laser ray through the
 * map, blending each pixel toward free space and, around an obstacle, toward
 * the obstacle value.
 *
 * Exactness: every double-precision expression below is grouped exactly as
 * written, on purpose. The grouping decides the pixel of a coordinate that
 * lies on a rounding boundary, so do not regroup, hoist or fuse anything. */
#include "core/brennic.h"
#include "core/map_update_reference.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr double kPi = 3.141592653589793;

constexpr char kNoErrorGradient[] = "map_update: No error gradient: try increasing hole width\n";

/* Writes one formatted line into the caller's buffer of capacity bytes,
 * terminator included; a longer line is cut. */
__attribute__((format(printf, 3, 4))) void write_line(char* line, size_t capacity,
                                                      const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, capacity, format, arguments);
    va_end(arguments);
}

/* Degrees to radians: the product first, then the quotient. */
double radians(double degrees) {
    return (kPi * degrees) / 180.0;
}

/* roundup: floor(x + 0.5), so that a half goes up (-0.5 becomes 0, where
 * lround would give -1 and move the pixel). Returns false when the result has
 * no 32-bit form (NaN, infinite, or beyond the 32-bit range): converting it
 * would be undefined, and the caller skips what cannot be placed. */
bool roundup(double x, int32_t* rounded) {
    const double floored = std::floor(x + 0.5);
    if (!(floored >= -2147483648.0 && floored <= 2147483647.0)) {  // NaN fails too
        return false;
    }
    *rounded = static_cast<int32_t>(floored);
    return true;
}

/* clip: moves the far end (p, q) along the line toward the robot's pixel
 * (p0, q0) until p lies on the map (0 to size - 1). Returns 1 to reject the
 * point, 0 otherwise. Each product comes before its quotient and every
 * quotient truncates toward zero. The products are formed in 64 bits, since a
 * far end may lie up to 2^31 pixels away; wherever the 32-bit products did not
 * overflow this gives their results. With the robot on the map the new q lies
 * between q and q0, so it fits 32 bits again. */
int clip(int32_t* p, int32_t* q, int32_t p0, int32_t q0, int32_t size) {
    if (*p < 0) {
        if (p0 == *p) {
            return 1;
        }
        *q = static_cast<int32_t>(*q + (int64_t{*p} * (int64_t{q0} - *q)) / (int64_t{*p} - p0));
        *p = 0;
    }
    if (*p < size) {
        return 0;
    }
    if (p0 == *p) {
        return 1;
    }
    *q = static_cast<int32_t>(*q + ((int64_t{size} - 1 - *p) * (int64_t{*q} - q0)) /
                                       (int64_t{*p} - p0));
    *p = size - 1;
    return 0;
}

/* |a - b| without overflow: far ends span the whole 32-bit range. */
int64_t distance(int32_t a, int32_t b) {
    return a > b ? int64_t{a} - b : int64_t{b} - a;
}

/* Blends a pixel toward v with weight w in 256ths: the floor of the weighted
 * mean. In 64 bits, so that no weight or profile value can overflow. The climb
 * behind an obstacle can carry the mean above 65535: it saturates there,
 * since a wrapped value would turn free space into an obstacle. A mean below
 * 0 (only from a weight outside 0 to 256) stops at 0. */
uint16_t blend(uint16_t pixel, int64_t w, int64_t v) {
    const int64_t mean = (pixel * (256 - w) + w * v) >> 8;  // arithmetic shift: floor
    return static_cast<uint16_t>(std::clamp<int64_t>(mean, 0, 65535));
}

/* Truncation toward zero to 32 bits, saturating beyond the range; NaN gives 0. */
int32_t truncate_to_int32(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0) {
        return INT32_MAX;
    }
    if (x <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(x);
}

/* One laser ray of map_update: from the robot's pixel (x0, y0), which lies on
 * the map, through the point (px, py) in the robot's frame, to the far end half
 * the hole width beyond it. */
struct RayFrame {
    double x_mm, y_mm;  // the robot's position
    double c, s;        // cosine and sine of its heading
    double k;           // scale_pixels_per_mm
    int32_t x0, y0;
    double hole_width_mm;
};

/* A ray's walk, as its geometry fixed it: where it starts, how far it goes
 * and the error-gradient profile along it. */
struct RayWalk {
    int32_t index;       // the robot's pixel, element y0 * size + x0
    int32_t n, m;        // steps along the major and the minor axis, after clipping
    int32_t major_step;  // +-1 or +-size elements
    int32_t minor_step;
    int64_t G;           // width of the error gradient, in pixels
    int64_t inc, rem;    // the profile's step and remainder
    int64_t fall_start;  // the profile falls from step fall_start + 1 ...
    int64_t fall_end;    // ... to the point at fall_end, then climbs
    int32_t w;           // blend weight in 256ths
};

/* What the geometry decided for a ray. */
enum class RayPlan { walk, skip, no_gradient };

/* The geometry of one ray: fills walk and returns RayPlan::walk, or tells why
 * the point is not walked. The caller ends the process on no_gradient. It
 * reads no pixel, so rays may be planned ahead of the walks. */
RayPlan plan_ray(const Map* map, const RayFrame& frame, double px, double py, int32_t target,
                 int32_t w, RayWalk* walk) {
    const double k = frame.k;
    const int32_t size = map->size_pixels;
    const int32_t x0 = frame.x0;
    const int32_t y0 = frame.y0;

    // Geometry: rotate into the world's axes (still relative to the robot),
    // then the point's pixel, its distance and the stretched far end.
    const double xr = (frame.c * px) - (frame.s * py);
    const double yr = (frame.s * px) + (frame.c * py);
    const double d = std::sqrt((xr * xr) + (yr * yr));
    if (d == 0.0) {
        return RayPlan::skip;  // the robot's own position: a ray without direction
    }
    const double f = ((0.5 * frame.hole_width_mm) / d + 1) * k;
    int32_t xo, yo, x2, y2;
    if (!roundup((frame.x_mm + xr) * k, &xo) || !roundup((frame.y_mm + yr) * k, &yo) ||
        !roundup((frame.x_mm * k) + (f * xr), &x2) || !roundup((frame.y_mm * k) + (f * yr), &y2)) {
        return RayPlan::skip;  // no 32-bit pixel for the point or its far end
    }

    // Clip the far end onto the map, first across columns, then across rows.
    int32_t x2c = x2;
    int32_t y2c = y2;
    if (clip(&x2c, &y2c, x0, y0, size) == 1 || clip(&y2c, &x2c, y0, x0, size) == 1) {
        return RayPlan::skip;
    }

    // Direction, major axis, n_full and G come from the unclipped far end;
    // only the walk's lengths n and m from the clipped one. Ties go to y.
    const int64_t dx_full = distance(x2, x0);
    const int64_t dy_full = distance(y2, y0);
    const int32_t dx = static_cast<int32_t>(distance(x2c, x0));
    const int32_t dy = static_cast<int32_t>(distance(y2c, y0));
    const int32_t x_step = x0 < x2 ? 1 : -1;
    const int32_t y_step = y0 < y2 ? size : -size;
    const bool x_major = dx_full > dy_full;
    const int64_t n_full = x_major ? dx_full : dy_full;
    const int64_t G = x_major ? distance(xo, x2) : distance(yo, y2);

    if (G == 0) {
        return RayPlan::no_gradient;
    }

    // The error-gradient profile, in 64 bits (G may be as large as 2^32):
    // a fall of G equal steps ending at the point, then a climb of G steps.
    const int64_t delta = int64_t{target} - FREE_VALUE;
    walk->index = y0 * size + x0;
    walk->n = x_major ? dx : dy;
    walk->m = x_major ? dy : dx;
    walk->major_step = x_major ? x_step : y_step;
    walk->minor_step = x_major ? y_step : x_step;
    walk->G = G;
    walk->inc = delta / G;
    walk->rem = delta - walk->inc * G;  // the remainder, sign of delta
    walk->fall_start = n_full - 2 * G;
    walk->fall_end = n_full - G;
    walk->w = w;
    return RayPlan::walk;
}

/* The plain walk: one pixel per major-axis step, the profile's zone decided
 * at every pixel. The reference for walk_zoned. */
void walk_plain(uint16_t* pixels, [[maybe_unused]] int32_t size, const RayWalk& ray) {
    const int32_t n = ray.n;
    const int32_t m = ray.m;
    int64_t v = FREE_VALUE;
    int64_t e = ray.G / 2;
    int32_t err = 2 * m - n;
    int32_t index = ray.index;
    for (int32_t j = 0; j <= n; ++j) {
        if (j > ray.fall_start) {
            if (j > ray.fall_end) {  // the climb beyond the point
                v = v - ray.inc;
                e = e - ray.rem;
                if (e < 0) {
                    v = v + 1;
                    e = e + ray.G;
                }
            } else {  // the fall up to the point
                v = v + ray.inc;
                e = e + ray.rem;
            }
        }
        assert(index >= 0 && index < size * size);  // the walk stays on the map
        pixels[index] = blend(pixels[index], ray.w, v);
        // Bresenham's line step, then the major step. After the last pixel the
        // index may leave the map; it is never read there.
        if (err > 0) {
            index += ray.minor_step;
            err += 2 * m - 2 * n;
        } else {
            err += 2 * m;
        }
        index += ray.major_step;
    }
}

/* Bresenham's line step and the major step of walk_plain, the two moves of
 * the index folded into one. The index is pointer-wide so that it addresses
 * the pixel directly. */
struct LineStepper {
    ptrdiff_t index;
    int32_t err;
    int32_t two_m;              // 2m
    int32_t two_m_minus_two_n;  // 2m - 2n
    ptrdiff_t major_step;
    ptrdiff_t diagonal_step;    // the major plus the minor step

    void step() {
        if (err > 0) {
            index += diagonal_step;
            err += two_m_minus_two_n;
        } else {
            index += major_step;
            err += two_m;
        }
    }
};

/* The zoned walk: the same pixels, values and order as walk_plain, with the
 * ray cut into its three zones beforehand so that no pixel asks which zone it
 * is in. Up to fall_start the target is free space; from fall_start + 1 to
 * fall_end it falls by inc a pixel; beyond it climbs by -inc, plus 1 where the
 * remainder accumulator goes negative. Within a weight of 0 to 256 the
 * weighted mean of a free or falling pixel cannot leave 0 to 65535, so only
 * the climb needs the saturation at 65535. */
// Kept out of line: the three loops get the registers to themselves.
__attribute__((noinline)) void walk_zoned(uint16_t* pixels, [[maybe_unused]] int32_t size,
                                          const RayWalk& ray) {
    const int32_t w = ray.w;
    if (w < 0 || w > 256) {
        walk_plain(pixels, size, ray);  // not a weighted mean: the plain walk's clamps decide
        return;
    }
    const int32_t n = ray.n;
    const int32_t keep = 256 - w;
    // The pixels of each zone; a zone cut off by the clipped end of the walk
    // stops at step n.
    const int32_t free_last = static_cast<int32_t>(std::clamp<int64_t>(ray.fall_start, -1, n));
    const int32_t fall_last = static_cast<int32_t>(std::clamp<int64_t>(ray.fall_end, -1, n));
    const int32_t free_pixels = free_last + 1;
    const int32_t fall_pixels = fall_last - free_last;
    const int32_t climb_pixels = n - fall_last;
    LineStepper line{ray.index,      2 * ray.m - n, 2 * ray.m, 2 * ray.m - 2 * n,
                     ray.major_step, ptrdiff_t{ray.major_step} + ray.minor_step};

    // Free run: v stays 65500.
    const int32_t toward_free = w * FREE_VALUE;
    for (int32_t left = free_pixels; left > 0; --left) {
        assert(line.index >= 0 && line.index < ptrdiff_t{size} * size);
        uint16_t& pixel = pixels[line.index];
        pixel = static_cast<uint16_t>((pixel * keep + toward_free) >> 8);
        line.step();
    }

    // Falling gradient: v falls from 65500 toward the point, never below 0.
    int32_t v = FREE_VALUE;
    const int32_t inc = static_cast<int32_t>(ray.inc);  // |inc| <= 65500
    for (int32_t left = fall_pixels; left > 0; --left) {
        v += inc;
        assert(line.index >= 0 && line.index < ptrdiff_t{size} * size);
        uint16_t& pixel = pixels[line.index];
        pixel = static_cast<uint16_t>((pixel * keep + w * v) >> 8);
        line.step();
    }
    if (climb_pixels == 0) {
        return;  // the walk ends before the climb
    }

    // Climbing gradient. The accumulator has fallen by rem on every falling
    // pixel; v climbs by at most 65500 + G over at most G pixels, so it and
    // the blend stay well inside 32 bits.
    int64_t e = ray.G / 2 + int64_t{fall_pixels} * ray.rem;
    for (int32_t left = climb_pixels; left > 0; --left) {
        v -= inc;
        e -= ray.rem;
        if (e < 0) {
            v += 1;
            e += ray.G;
        }
        assert(line.index >= 0 && line.index < ptrdiff_t{size} * size);
        uint16_t& pixel = pixels[line.index];
        pixel = static_cast<uint16_t>(std::min((pixel * keep + w * v) >> 8, 65535));
        line.step();
    }
}

/* Plans every ray of map_update and hands each one that passes its checks to
 * visit, in the scan's order. Rays are planned `batch` at a time before they
 * are walked: the plans' long chains of double-precision operations then
 * overlap one another instead of waiting between walks. A ray without
 * gradient is fatal only once every ray before it has been walked, exactly
 * as when each ray is planned just before its walk (batch 1). */
template <int32_t batch, class Visit>
void for_each_ray(const Map* map, const Scan* scan, Position position, int32_t quality,
                  double hole_width_mm, Visit&& visit) {
    const double theta = radians(position.theta_degrees);
    RayFrame frame{};
    frame.x_mm = position.x_mm;
    frame.y_mm = position.y_mm;
    frame.c = std::cos(theta);
    frame.s = std::sin(theta);
    frame.k = map->scale_pixels_per_mm;
    frame.hole_width_mm = hole_width_mm;

    // Every ray starts at the robot's pixel. With the robot off the map (or
    // beyond any 32-bit pixel) no point passes, so nothing changes.
    if (!roundup(frame.k * position.x_mm, &frame.x0) ||
        !roundup(frame.k * position.y_mm, &frame.y0)) {
        return;
    }
    const int32_t size = map->size_pixels;
    if (frame.x0 < 0 || frame.x0 >= size || frame.y0 < 0 || frame.y0 >= size) {
        return;
    }

    // Free-space points weigh a quarter, truncated toward zero.
    const int32_t free_weight = quality / 4;
    // In order: each ray sees the pixels as the earlier rays left them.
    RayWalk planned[batch];
    for (int32_t first = 0; first < scan->point_count; first += batch) {
        const int32_t end = first + std::min(batch, scan->point_count - first);
        int32_t ready = 0;
        bool no_gradient = false;
        for (int32_t i = first; i < end && !no_gradient; ++i) {
            const bool free_point = scan->point_value[i] == FREE_VALUE;
            const RayPlan plan = plan_ray(map, frame, scan->point_x_mm[i], scan->point_y_mm[i],
                                          free_point ? FREE_VALUE : OBSTACLE_VALUE,
                                          free_point ? free_weight : quality, &planned[ready]);
            ready += plan == RayPlan::walk;
            no_gradient = plan == RayPlan::no_gradient;
        }
        for (int32_t r = 0; r < ready; ++r) {
            visit(planned[r]);
        }
        if (no_gradient) {
            tarnwick_fatal(TARNWICK_FATAL_NO_ERROR_GRADIENT, kNoErrorGradient);
        }
    }
}

/* Rays planned at a time by map_update's fast path. */
constexpr int32_t kPlanAhead = 16;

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
            radians((t * rotation_factor) - (0.5 * laser.detection_angle_degrees));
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
    const double degrees_per_second = truncate_to_int32(360.0 * laser.scan_rate_hz);
    const double translation_per_degree = speed_mm_per_s / degrees_per_second;
    const double rotation_factor = 1.0 + turn_rate_degrees_per_s / degrees_per_second;
    const int32_t no_detection_mm = truncate_to_int32(laser.distance_no_detection_mm);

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

/* ---- Map ---------------------------------------------------------------- */

extern "C" void map_init(Map* map, int32_t size_pixels, double size_meters) {
    // n^2 fits 32 bits for every allowed side; the byte count 2 * n^2 does not
    // from 32768 pixels on, so it is formed in 64 bits.
    const int32_t pixel_count = size_pixels * size_pixels;
    const size_t bytes = static_cast<size_t>(2 * int64_t{pixel_count});
    auto* pixels = static_cast<uint16_t*>(safe_malloc(bytes));
    std::fill(pixels, pixels + pixel_count, static_cast<uint16_t>(UNEXPLORED_VALUE));
    map->pixels = pixels;
    map->size_pixels = size_pixels;
    map->size_meters = size_meters;
    // The product before the quotient.
    map->scale_pixels_per_mm = static_cast<double>(size_pixels) / (size_meters * 1000.0);
}

extern "C" void map_free(Map* map) {
    std::free(map->pixels);
}

extern "C" void map_string(char* line, Map map) {
    write_line(line, TARNWICK_LINE_CAPACITY, "size = %d x %d pixels | = %f meters", map.size_pixels, map.size_pixels,
               map.size_meters);
}

extern "C" void map_get(const Map* map, uint8_t* data) {
    const int32_t pixel_count = map->size_pixels * map->size_pixels;
    for (int32_t i = 0; i < pixel_count; ++i) {
        data[i] = static_cast<uint8_t>(map->pixels[i] >> 8);  // the high byte, not rounded
    }
}

extern "C" void map_set(Map* map, const uint8_t* data) {
    const int32_t pixel_count = map->size_pixels * map->size_pixels;
    for (int32_t i = 0; i < pixel_count; ++i) {
        map->pixels[i] = static_cast<uint16_t>(data[i] * 256);  // the byte becomes the high byte
    }
}

extern "C" void map_update(Map* map, const Scan* scan, Position position, int32_t quality,
                           double hole_width_mm) {
    for_each_ray<kPlanAhead>(map, scan, position, quality, hole_width_mm, [map](const RayWalk& ray) {
        walk_zoned(map->pixels, map->size_pixels, ray);
    });
}

void tarnwick::map_update_reference(Map* map, const Scan* scan, Position position,
                                    int32_t quality, double hole_width_mm) {
    for_each_ray<1>(map, scan, position, quality, hole_width_mm, [map](const RayWalk& ray) {
        walk_plain(map->pixels, map->size_pixels, ray);
    });
}

int64_t tarnwick::map_update_pixel_count(const Map* map, const Scan* scan, Position position,
                                         double hole_width_mm) {
    int64_t pixels = 0;
    for_each_ray<kPlanAhead>(map, scan, position, 256, hole_width_mm,
                 [&pixels](const RayWalk& ray) { pixels += int64_t{ray.n} + 1; });
    return pixels;
}

/* ---- Scan --------------------------------------------------------------- */

#if TARNWICK_MACOS_VARIANT

extern "C" void scan_init(Scan* scan, int32_t scan_size, int32_t span) {
    init_scan_arrays(scan, scan_size, span);
}

extern "C" void laser_string(char* line, Laser laser) {
    write_line(line, TARNWICK_LASER_LINE_CAPACITY,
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
    // Two counts of at most 11 characters and 31 fixed ones fit 54 bytes; the
    // difference in 64 bits, so no pair of counts can overflow it.
    const int64_t free_points = int64_t{scan.point_count} - scan.obstacle_count;
    std::snprintf(line, 54, "%d obstacle points | %" PRId64 " free points", scan.obstacle_count,
                  free_points);
}
