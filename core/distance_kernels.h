/* The scan-to-map distance behind a seam: one point loop per instruction set.
 *
 * distance_scan_to_map (core/brennic.h) forms the pose's products once, hands
 * the point loop to the kernel chosen for this processor and turns the sum
 * into the result. Every kernel sums exactly the same pixels as the scalar
 * reference: per point the same double-precision operations in the same
 * order, the same floor, the same off-map and not-a-number rules, a 64-bit
 * sum. Vector kernels read no pixel outside the map's array.
 *
 * The kernel is chosen once, on the first call: the best one the processor
 * runs, unless the environment variable TARNWICK_DISTANCE_KERNEL names another
 * one it runs ("scalar", "avx2" or "avx512"; any other value is ignored).
 * Tests and benchmarks switch kernels with distance_kernel_force. Private to
 * the core, its tests and its benchmarks. */
#ifndef TARNWICK_CORE_DISTANCE_KERNELS_H
#define TARNWICK_CORE_DISTANCE_KERNELS_H

#include <stdint.h>

namespace tarnwick {

/* The point loop's inputs: the map's pixels, the scan's point arrays and the
 * four products of the pose, kc = k cos θ, ks = k sin θ, kx = k x, ky = k y. */
struct DistanceInputs {
    const uint16_t* pixels; /* size * size pixels, row by row */
    int32_t size;           /* 1 to TARNWICK_MAX_MAP_PIXELS */
    const double* point_x_mm;
    const double* point_y_mm;
    const int32_t* point_value;
    int32_t point_count; /* 1 or more */
    double kc, ks, kx, ky;
};

/* The pixels under the obstacle points that land on the map, and how many. */
struct DistanceSum {
    int64_t sum;
    int32_t count;
};

using DistanceKernel = DistanceSum (*)(const DistanceInputs& inputs);

/* The bounded variant, for the search: the same sum, except that the loop may
 * stop early once sum * 1024 >= limit. Pixels are never negative, so the full
 * sum is then at least as large: a caller that compares sum * 1024 with limit
 * learns the same answer from either. Checked before every block of
 * kBoundedBlock points, the first included (a limit of 0 or less reads no
 * pixel). When sum * 1024 < limit on return, the sum and count are complete. */
using BoundedDistanceKernel = DistanceSum (*)(const DistanceInputs& inputs, int64_t limit);
/* Small: most of the search's candidates fail, and a check costs less than
 * the block of points it may spare. A whole number of AVX-512 passes. */
inline constexpr int32_t kBoundedBlock = 16;
static_assert(kBoundedBlock % 16 == 0, "a block is a whole number of sixteen-point passes");

/* Whether a bounded sum was stopped (or came out) at or above its limit. */
inline bool reached_limit(const DistanceSum& partial, int64_t limit) {
    return partial.sum * 1024 >= limit;
}

/* The plain loop (core/brennic_sisd.cpp): the reference and the fallback. */
DistanceSum distance_sum_scalar(const DistanceInputs& inputs);
/* Four doubles per vector, eight points per pass (core/brennic_avx2.cpp). */
DistanceSum distance_sum_avx2(const DistanceInputs& inputs);
/* Eight doubles per vector, sixteen points per pass (core/brennic_avx512.cpp). */
DistanceSum distance_sum_avx512(const DistanceInputs& inputs);

DistanceSum distance_sum_bounded_scalar(const DistanceInputs& inputs, int64_t limit);
DistanceSum distance_sum_bounded_avx2(const DistanceInputs& inputs, int64_t limit);
DistanceSum distance_sum_bounded_avx512(const DistanceInputs& inputs, int64_t limit);

/* pixel[j] = the pixel under point j at the pose of inputs, or -1 when the
 * point is no obstacle or lands off the map: the scalar rule, point by point. */
void pixels_under_points(const DistanceInputs& inputs, int32_t* pixel);

enum class DistanceKernelId { scalar, avx2, avx512 };

/* Every kernel, the reference first. */
inline constexpr DistanceKernelId kDistanceKernels[] = {
    DistanceKernelId::scalar, DistanceKernelId::avx2, DistanceKernelId::avx512};

/* "scalar", "avx2" or "avx512". */
const char* distance_kernel_name(DistanceKernelId id);

/* Whether this build has the kernel and this processor (and its operating
 * system) runs it. The scalar kernel always runs. */
bool distance_kernel_supported(DistanceKernelId id);

/* The kernel chosen on the first call when TARNWICK_DISTANCE_KERNEL holds
 * requested (nullptr when it is not set): the named kernel if this processor
 * runs it, otherwise the best one it runs. */
DistanceKernelId distance_kernel_choice(const char* requested);

/* The kernel that distance_scan_to_map uses now. */
DistanceKernelId distance_kernel_active();

/* Makes distance_scan_to_map use the kernel id from now on. Returns false,
 * changing nothing, when the kernel is not supported. Not thread-safe with
 * respect to concurrent searches: switch kernels between calls. */
bool distance_kernel_force(DistanceKernelId id);

/* The active kernel's loop; distance_scan_to_map calls it. */
DistanceKernel distance_kernel();

/* The active kernel's bounded loop; the threaded search calls it. */
BoundedDistanceKernel bounded_distance_kernel();

/* The pose's four products, formed exactly as distance_scan_to_map forms
 * them: θ in radians (the product, then the quotient), k cos θ, k sin θ, k x
 * and k y. */
void set_pose_products(DistanceInputs* inputs, double scale_pixels_per_mm, double x_mm, double y_mm,
                       double theta_degrees);

}  // namespace tarnwick

#endif /* TARNWICK_CORE_DISTANCE_KERNELS_H */
