/*
 * Settles the thread count by falling through its sources in turn, ignoring environment text that
 * does not parse.
 */
#include "slam/thread_setting.h"

#include <cerrno>
#include <cstdlib>

#include "core/threaded_search.h"

namespace tarnwick {

namespace {
// More threads than this would only wait for one another.
constexpr long kMostThreads = 1024;
}  // namespace

int32_t resolve_thread_count(int32_t requested, const char* environment_value) {
    if (requested >= 1) {
        return requested;
    }
    if (environment_value != nullptr && *environment_value != '\0') {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(environment_value, &end, 10);
        // errno catches a number too large for long, and *end rejects trailing text: "8" gives 8,
        // "5000" is capped at 1024, and "4x" or "0" falls through to the hardware count. An
        // explicit request is not capped.
        if (errno == 0 && *end == '\0' && value >= 1) {
            return static_cast<int32_t>(value < kMostThreads ? value : kMostThreads);
        }
    }
    return tarnwick_hardware_threads();
}

int32_t resolve_thread_count(int32_t requested) {
    return resolve_thread_count(requested, std::getenv("TARNWICK_THREADS"));
}

}  // namespace tarnwick
