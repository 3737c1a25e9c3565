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

namespace {

/* The element of the pixel under point j, or -1 when the point is no
 * obstacle or lands off the map: the reference rule for one point. */
inline int32_t element_of(const DistanceInputs& in, int32_t j) {
    if (in.point_value[j] != OBSTACLE_VALUE) {
        return -1;
    }
    const double px = in.point_x_mm[j];
    const double py = in.point_y_mm[j];

    /* Rotate, translate, scale and round half up, in exactly this order:
     * ((px*kc + kx) - py*ks) + 0.5 for the column,
     * ((px*ks + ky) + py*kc) + 0.5 for the row, then floor. */
    int32_t column;
    int32_t row;
    if (!exact::roundup(((px * in.kc) + in.kx) - (py * in.ks), &column) ||
        !exact::roundup(((px * in.ks) + in.ky) + (py * in.kc), &row)) {
        return -1;
    }
    if (column < 0 || column >= in.size || row < 0 || row >= in.size) {
        return -1;
    }
    /* row * size + column stays below 46340^2 < 2^31. */
    return row * in.size + column;
}

/* Adds the pixel under point j to sum and on_map when it is an obstacle
 * point that lands on the map. */
inline void add_point(const DistanceInputs& in, int32_t j, int64_t& sum, int32_t& on_map) {
    const int32_t element = element_of(in, j);
    if (element < 0) {
        return;
    }
    sum += in.pixels[element];
    ++on_map;
}

}  // namespace

DistanceSum distance_sum_scalar(const DistanceInputs& in) {
    int64_t sum = 0;
    int32_t on_map = 0;
    for (int32_t j = 0; j < in.point_count; ++j) {
        add_point(in, j, sum, on_map);
    }
    return {sum, on_map};
}

DistanceSum distance_sum_bounded_scalar(const DistanceInputs& in, int64_t limit) {
    int64_t sum = 0;
    int32_t on_map = 0;
    for (int32_t first = 0; first < in.point_count; first += kBoundedBlock) {
        if (sum * 1024 >= limit) {
            break;  // rejected whatever the remaining points hold
        }
        const int32_t end = first + (in.point_count - first < kBoundedBlock ? in.point_count - first
                                                                             : kBoundedBlock);
        for (int32_t j = first; j < end; ++j) {
            add_point(in, j, sum, on_map);
        }
    }
    return {sum, on_map};
}

void pixels_under_points(const DistanceInputs& in, int32_t* pixel) {
    for (int32_t j = 0; j < in.point_count; ++j) {
        const int32_t element = element_of(in, j);
        pixel[j] = element < 0 ? -1 : in.pixels[element];
    }
}

void set_pose_products(DistanceInputs* inputs, double k, double x_mm, double y_mm,
                       double theta_degrees) {
    const double theta = exact::radians(theta_degrees);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    /* The scale distributed over the rotation and the translation, once per call. */
    inputs->kc = k * c;
    inputs->ks = k * s;
    inputs->kx = k * x_mm;
    inputs->ky = k * y_mm;
}

}  // namespace tarnwick

extern "C" int32_t distance_scan_to_map(const Map* map, const Scan* scan, Position position) {
    tarnwick::DistanceInputs inputs;
    tarnwick::set_pose_products(&inputs, map->scale_pixels_per_mm, position.x_mm, position.y_mm,
                                position.theta_degrees);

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
