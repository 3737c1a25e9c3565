/* The choice of the scan-to-map distance kernel: made once, by what the
 * processor runs, unless TARNWICK_DISTANCE_KERNEL or distance_kernel_force
 * names another kernel that it runs. Every kernel gives the same results, so
 * the choice changes only the speed. */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/distance_kernels.h"

namespace tarnwick {

namespace {

DistanceKernel kernel_of(DistanceKernelId id) {
    switch (id) {
#if TARNWICK_X86_KERNELS
        case DistanceKernelId::avx2:
            return distance_sum_avx2;
        case DistanceKernelId::avx512:
            return distance_sum_avx512;
#endif
        default:
            return distance_sum_scalar;
    }
}

/* The active kernel; an atomic so that the first calls from several threads
 * may race to choose it, all choosing the same. */
std::atomic<int> active_kernel{-1};

DistanceKernelId active_id() {
    int id = active_kernel.load(std::memory_order_relaxed);
    if (id < 0) {
        id = static_cast<int>(distance_kernel_choice(std::getenv("TARNWICK_DISTANCE_KERNEL")));
        active_kernel.store(id, std::memory_order_relaxed);
    }
    return static_cast<DistanceKernelId>(id);
}

BoundedDistanceKernel bounded_kernel_of(DistanceKernelId id) {
    switch (id) {
#if TARNWICK_X86_KERNELS
        case DistanceKernelId::avx2:
            return distance_sum_bounded_avx2;
        case DistanceKernelId::avx512:
            return distance_sum_bounded_avx512;
#endif
        default:
            return distance_sum_bounded_scalar;
    }
}

}  // namespace

const char* distance_kernel_name(DistanceKernelId id) {
    switch (id) {
        case DistanceKernelId::avx2:
            return "avx2";
        case DistanceKernelId::avx512:
            return "avx512";
        default:
            return "scalar";
    }
}

bool distance_kernel_supported(DistanceKernelId id) {
    switch (id) {
        case DistanceKernelId::scalar:
            return true;
#if TARNWICK_X86_KERNELS
        // __builtin_cpu_supports also checks that the operating system saves
        // the wide registers.
        case DistanceKernelId::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case DistanceKernelId::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

DistanceKernelId distance_kernel_choice(const char* requested) {
    if (requested != nullptr) {
        for (const DistanceKernelId id : kDistanceKernels) {
            if (std::strcmp(requested, distance_kernel_name(id)) == 0 &&
                distance_kernel_supported(id)) {
                return id;
            }
        }
    }
    DistanceKernelId best = DistanceKernelId::scalar;
    for (const DistanceKernelId id : kDistanceKernels) {  // ordered slowest first
        if (distance_kernel_supported(id)) {
            best = id;
        }
    }
    return best;
}

DistanceKernelId distance_kernel_active() {
    return active_id();
}

bool distance_kernel_force(DistanceKernelId id) {
    if (!distance_kernel_supported(id)) {
        return false;
    }
    active_kernel.store(static_cast<int>(id), std::memory_order_relaxed);
    return true;
}

DistanceKernel distance_kernel() {
    return kernel_of(active_id());
}

BoundedDistanceKernel bounded_distance_kernel() {
    return bounded_kernel_of(active_id());
}

}  // namespace tarnwick
