/* The double-precision part of map_update's ray geometry: its records and
 * the AVX-512 version of ray_ends (core/brennic_rays.cpp), which is defined
 * in the plain code alone, so that no copy of it is built for AVX-512.
 * Private to the core. */
#ifndef TARNWICK_CORE_RAY_ENDS_H
#define TARNWICK_CORE_RAY_ENDS_H

#include <cstdint>

namespace tarnwick {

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

/* The point's pixel and the far end, or ok false when the ray is skipped (no
 * direction, or no 32-bit pixel); the pixels mean nothing then. */
struct RayEnds {
    int32_t xo, yo, x2, y2;
    bool ok;
};

/* ends[i] = ray_ends(frame, px[i], py[i]) for i below count, eight rays to a
 * vector (core/brennic_rays_avx512.cpp): the same operations in the same
 * order, lane by lane. Only where ray_ends_avx512_supported(). */
void ray_ends_avx512(const RayFrame& frame, const double* px, const double* py, int32_t count, RayEnds* ends);

/* Whether this build has ray_ends_avx512 and the processor runs it. */
bool ray_ends_avx512_supported();

}  // namespace tarnwick

#endif /* TARNWICK_CORE_RAY_ENDS_H */
