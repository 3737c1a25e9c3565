/* map_update: the walk of every laser ray through the map, blending each
 * pixel toward free space and, around an obstacle, toward the obstacle value.
 *
 * Exactness: every double-precision expression below is grouped exactly as
 * written, on purpose. The grouping decides the pixel of a coordinate that
 * lies on a rounding boundary, so do not regroup, hoist or fuse anything. */
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/brennic.h"
#include "core/exact_math.h"
#include "core/map_update_reference.h"
#include "core/ray_ends.h"

using namespace tarnwick;

namespace {

constexpr char kNoErrorGradient[] = "map_update: No error gradient: try increasing hole width\n";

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

/* The ends of one ray. Reads nothing but its arguments, so a batch of rays
 * can run it back to back and overlap the long chains of their square roots
 * and quotients. */
RayEnds ray_ends(const RayFrame& frame, double px, double py) {
    const double k = frame.k;
    RayEnds ends{};
    // Rotate into the world's axes (still relative to the robot), then the
    // point's pixel, its distance and the stretched far end.
    const double xr = (frame.c * px) - (frame.s * py);
    const double yr = (frame.s * px) + (frame.c * py);
    const double d = std::sqrt((xr * xr) + (yr * yr));
    if (d == 0.0) {
        return ends;  // the robot's own position: a ray without direction
    }
    const double f = ((0.5 * frame.hole_width_mm) / d + 1) * k;
    // No 32-bit pixel for the point or its far end: skipped.
    ends.ok = exact::roundup((frame.x_mm + xr) * k, &ends.xo) && exact::roundup((frame.y_mm + yr) * k, &ends.yo) &&
              exact::roundup((frame.x_mm * k) + (f * xr), &ends.x2) &&
              exact::roundup((frame.y_mm * k) + (f * yr), &ends.y2);
    return ends;
}

/* The rest of the geometry of one ray, from its ends: fills walk and
 * returns RayPlan::walk, or tells why the point is not walked. The caller
 * ends the process on no_gradient. It reads no pixel, so rays may be planned
 * ahead of the walks. */
RayPlan plan_ray(const Map* map, const RayFrame& frame, const RayEnds& ends, int32_t target, int32_t w,
                 RayWalk* walk) {
    if (!ends.ok) {
        return RayPlan::skip;
    }
    const int32_t size = map->size_pixels;
    const int32_t x0 = frame.x0;
    const int32_t y0 = frame.y0;
    const int32_t xo = ends.xo;
    const int32_t yo = ends.yo;
    const int32_t x2 = ends.x2;
    const int32_t y2 = ends.y2;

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
 * the index folded into one. It holds the pixel's address itself, so that
 * the hot loops need no address arithmetic beside the step. */
struct LineStepper {
    uint16_t* pixel;
    int32_t err;
    int32_t two_m;              // 2m
    int32_t two_m_minus_two_n;  // 2m - 2n
    ptrdiff_t major_step;
    ptrdiff_t diagonal_step;    // the major plus the minor step

    void step() {
        if (err > 0) {
            pixel += diagonal_step;
            err += two_m_minus_two_n;
        } else {
            pixel += major_step;
            err += two_m;
        }
    }

    /* Blends count pixels in turn, stepping after each one but the walk's
     * last: a step beyond it could leave the map, and the address with it. */
    template <class Blend>
    void run(int32_t count, bool ends_walk, Blend&& blend) {
        for (int32_t left = count - ends_walk; left > 0; --left) {
            blend(*pixel);
            step();
        }
        if (ends_walk) {
            blend(*pixel);
        }
    }
};

/* A free-space blend at weight w (0 to 256) of a pixel: the weighted mean of
 * the pixel and 65500 cannot leave 0 to 65535, so no clamp. */
inline uint16_t blend_free(uint32_t pixel, int32_t keep, int32_t toward_free) {
    return static_cast<uint16_t>((static_cast<int32_t>(pixel) * keep + toward_free) >> 8);
}

/* The free-space blend of every pixel value at weight w, 0 to 256: one load
 * in the free run instead of a multiply, an add and a shift, from a table
 * whose few hot lines (the values of free space and their neighbours) stay
 * in cache. Built on a weight's first use, by blend_free itself, and kept
 * for the program's life: 128 KiB per weight, and a SLAM run uses two (its
 * quality and a quarter of it). Threads that build one at the same time
 * keep the first. Null when there is no memory for it: the free run then
 * does the arithmetic. */
const uint16_t* free_blend_table(int32_t w) {
    constexpr int32_t kValues = 65536;
    static std::atomic<const uint16_t*> tables[257];
    std::atomic<const uint16_t*>& slot = tables[w];
    const uint16_t* table = slot.load(std::memory_order_acquire);
    if (table != nullptr) {
        return table;
    }
    uint16_t* built = new (std::nothrow) uint16_t[kValues];
    if (built == nullptr) {
        return nullptr;
    }
    const int32_t keep = 256 - w;
    const int32_t toward_free = w * FREE_VALUE;
    for (int32_t value = 0; value < kValues; ++value) {
        built[value] = blend_free(static_cast<uint32_t>(value), keep, toward_free);
    }
    if (slot.compare_exchange_strong(table, built, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return built;
    }
    delete[] built;  // another thread's came first; table holds it now
    return table;
}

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
    // stops at step n. Together they are the walk's n + 1 pixels. Toward a
    // free point the profile is flat (inc and rem 0: v stays 65500 and the
    // accumulator at G / 2), so the whole walk is a free run.
    const bool flat = ray.inc == 0 && ray.rem == 0;
    const int32_t free_last =
        flat ? n : static_cast<int32_t>(std::clamp<int64_t>(ray.fall_start, -1, n));
    const int32_t fall_last = flat ? n : static_cast<int32_t>(std::clamp<int64_t>(ray.fall_end, -1, n));
    const int32_t free_pixels = free_last + 1;
    const int32_t fall_pixels = fall_last - free_last;
    const int32_t climb_pixels = n - fall_last;
    LineStepper line{pixels + ray.index, 2 * ray.m - n, 2 * ray.m, 2 * ray.m - 2 * n,
                     ray.major_step, ptrdiff_t{ray.major_step} + ray.minor_step};
    [[maybe_unused]] const auto on_map = [pixels, size](const uint16_t& pixel) {
        return &pixel >= pixels && &pixel < pixels + ptrdiff_t{size} * size;
    };

    // Free run: v stays 65500.
    const int32_t toward_free = w * FREE_VALUE;
    const bool ends_walk = fall_pixels + climb_pixels == 0;
    if (const uint16_t* table = free_blend_table(w)) {
        line.run(free_pixels, ends_walk, [table, &on_map](uint16_t& pixel) {
            assert(on_map(pixel));
            pixel = table[pixel];
        });
    } else {
        line.run(free_pixels, ends_walk, [&](uint16_t& pixel) {
            assert(on_map(pixel));
            pixel = blend_free(pixel, keep, toward_free);
        });
    }

    // Falling gradient: v falls from 65500 toward the point, never below 0.
    int32_t v = FREE_VALUE;
    const int32_t inc = static_cast<int32_t>(ray.inc);  // |inc| <= 65500
    line.run(fall_pixels, fall_pixels > 0 && climb_pixels == 0, [&](uint16_t& pixel) {
        v += inc;
        assert(on_map(pixel));
        pixel = static_cast<uint16_t>((pixel * keep + w * v) >> 8);
    });
    if (climb_pixels == 0) {
        return;  // the walk ends before the climb
    }

    // Climbing gradient. The accumulator has fallen by rem on every falling
    // pixel; v climbs by at most 65500 + G over at most G pixels, so it and
    // the blend stay well inside 32 bits.
    int64_t e = ray.G / 2 + int64_t{fall_pixels} * ray.rem;
    line.run(climb_pixels, true, [&](uint16_t& pixel) {
        v -= inc;
        e -= ray.rem;
        if (e < 0) {
            v += 1;
            e += ray.G;
        }
        assert(on_map(pixel));
        pixel = static_cast<uint16_t>(std::min((pixel * keep + w * v) >> 8, 65535));
    });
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
    const double theta = exact::radians(position.theta_degrees);
    RayFrame frame{};
    frame.x_mm = position.x_mm;
    frame.y_mm = position.y_mm;
    frame.c = std::cos(theta);
    frame.s = std::sin(theta);
    frame.k = map->scale_pixels_per_mm;
    frame.hole_width_mm = hole_width_mm;

    // Every ray starts at the robot's pixel. With the robot off the map (or
    // beyond any 32-bit pixel) no point passes, so nothing changes.
    if (!exact::roundup(frame.k * position.x_mm, &frame.x0) ||
        !exact::roundup(frame.k * position.y_mm, &frame.y0)) {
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
        RayEnds ends[batch];
        if (batch > 1 && ray_ends_avx512_supported()) {
            ray_ends_avx512(frame, scan->point_x_mm + first, scan->point_y_mm + first, end - first, ends);
        } else {
            for (int32_t i = first; i < end; ++i) {
                ends[i - first] = ray_ends(frame, scan->point_x_mm[i], scan->point_y_mm[i]);
            }
        }
        for (int32_t i = first; i < end && !no_gradient; ++i) {
            const bool free_point = scan->point_value[i] == FREE_VALUE;
            const RayPlan plan = plan_ray(map, frame, ends[i - first], free_point ? FREE_VALUE : OBSTACLE_VALUE,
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

}  // namespace

#if TARNWICK_X86_KERNELS
bool tarnwick::ray_ends_avx512_supported() {
    // Also checks that the operating system saves the vector registers.
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}
#else
bool tarnwick::ray_ends_avx512_supported() {
    return false;
}
void tarnwick::ray_ends_avx512(const RayFrame&, const double*, const double*, int32_t, RayEnds*) {}
#endif

namespace {

/* Rays planned at a time by map_update's fast path. */
constexpr int32_t kPlanAhead = 16;

}  // namespace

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
