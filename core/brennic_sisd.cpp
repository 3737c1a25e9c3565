/* The scan-to-map distance and its plain scalar kernel.
 *
 * distance_scan_to_map lays each obstacle point of the scan on the map at the
 * candidate pose and averages the pixels under them, in fixed point with ten
 * fractional bits. The point loop runs in the kernel chosen for this
 * processor (core/distance_kernels.h); the scalar loop below is the reference:
 * any faster kernel must sum exactly the pixels this one sums, for every
 * input. The order of every double-precision operation is deliberate: it
 * decides the pixel of a point that lies on a rounding boundary, so do not
 * regroup, fuse or hoist anything differently. */
#include <cmath>
#include <cstdint>

#include "core/brennic.h"
#include "core/distance_kernels.h"
#include "core/exact_math.h"


namespace tarnwick {

DistanceSum distance_sum_scalar(const DistanceInputs& in) {
    const double kc = in.kc;
    const double ks = in.ks;
    const double kx = in.kx;
    const double ky = in.ky;
    const int32_t size = in.size;
    const uint16_t* const pixels = in.pixels;
    const double* const point_x = in.point_x_mm;
    const double* const point_y = in.point_y_mm;
    const int32_t* const point_value = in.point_value;

    int64_t sum = 0;
    int32_t on_map = 0;
    for (int32_t j = 0; j < in.point_count; ++j) {
        if (point_value[j] != OBSTACLE_VALUE) {
            continue;
        }
        const double px = point_x[j];
        const double py = point_y[j];

        /* Rotate, translate, scale and round half up, in exactly this order:
         * ((px*kc + kx) - py*ks) + 0.5 for the column,
         * ((px*ks + ky) + py*kc) + 0.5 for the row, then floor. */
        int32_t column;
        int32_t row;
        if (!exact::floored_to_int32(std::floor(((px * kc) + kx) - (py * ks) + 0.5), &column) ||
            !exact::floored_to_int32(std::floor(((px * ks) + ky) + (py * kc) + 0.5), &row)) {
            continue;
        }
        if (column < 0 || column >= size || row < 0 || row >= size) {
            continue;
        }
        /* row * size + column stays below 46340^2 < 2^31. */
        sum += pixels[row * size + column];
        ++on_map;
    }
    return {sum, on_map};
}

}  // namespace tarnwick

extern "C" int32_t distance_scan_to_map(const Map* map, const Scan* scan, Position position) {
    const double theta = tarnwick::exact::radians(position.theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);

    /* The scale distributed over the rotation and the translation, once per call. */
    const double k = map->scale_pixels_per_mm;
    tarnwick::DistanceInputs inputs;
    inputs.kc = k * c;
    inputs.ks = k * s;
    inputs.kx = k * position.x_mm;
    inputs.ky = k * position.y_mm;

    if (scan->point_count <= 0) {
        return -1;
    }
    inputs.pixels = map->pixels;
    inputs.size = map->size_pixels;
    inputs.point_x_mm = scan->point_x_mm;
    inputs.point_y_mm = scan->point_y_mm;
    inputs.point_value = scan->point_value;
    inputs.point_count = scan->point_count;

    const tarnwick::DistanceSum total = tarnwick::distance_kernel()(inputs);
    if (total.count == 0) {
        return -1;
    }
    /* Mean times 1024, truncated: product before quotient, in 64 bits. At most
     * 65535 * 1024, so it fits the result. */
    return static_cast<int32_t>((total.sum * 1024) / total.count);
}
