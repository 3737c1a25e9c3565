/* The checked twins of the core's failing calls: each runs the plain call
 * with a handler for this thread that throws the condition back to the twin,
 * which turns it into a status. The core is C++ inside, so the exception
 * unwinds through it; every record it passes is written only once complete
 * (scan_init's arrays are held by owners until then). */
#include "core/brennic_status.h"

#include <cstring>
#include <new>

namespace {

struct CoreFailure {
    TarnwickFatal kind;
};

thread_local char last_failure[160] = "";

[[noreturn]] void throw_to_checked_call(TarnwickFatal kind, const char* message) {
    size_t length = std::strlen(message);
    if (length > 0 && message[length - 1] == '\n') --length;
    if (length >= sizeof last_failure) length = sizeof last_failure - 1;
    std::memcpy(last_failure, message, length);
    last_failure[length] = '\0';
    throw CoreFailure{kind};
}

template <class Call>
TarnwickStatus run_checked(Call&& call) {
    const TarnwickFatalHandler previous = tarnwick_set_thread_fatal_handler(&throw_to_checked_call);
    TarnwickStatus status = TARNWICK_OK;
    try {
        call();
    } catch (const CoreFailure& failure) {
        status = static_cast<TarnwickStatus>(failure.kind);
    } catch (const std::bad_alloc&) {  // no core call throws it today; none may leave into C
        std::strcpy(last_failure, "Unable to allocate memory");
        status = TARNWICK_OUT_OF_MEMORY;
    }
    tarnwick_set_thread_fatal_handler(previous);
    return status;
}

}  // namespace

extern "C" TarnwickStatus tarnwick_map_init_checked(Map* map, int32_t size_pixels, double size_meters) {
    return run_checked([&] { map_init(map, size_pixels, size_meters); });
}

extern "C" TarnwickStatus tarnwick_map_update_checked(Map* map, const Scan* scan, Position position,
                                                      int32_t quality, double hole_width_mm) {
    return run_checked([&] { map_update(map, scan, position, quality, hole_width_mm); });
}

#if TARNWICK_MACOS_VARIANT
extern "C" TarnwickStatus tarnwick_scan_init_checked(Scan* scan, int32_t scan_size, int32_t span) {
    return run_checked([&] { scan_init(scan, scan_size, span); });
}
#else
extern "C" TarnwickStatus tarnwick_scan_init_checked(Scan* scan, int32_t span, int32_t scan_size,
                                                     double scan_rate_hz, double detection_angle_degrees,
                                                     double distance_no_detection_mm,
                                                     int32_t detection_margin, double offset_mm) {
    return run_checked([&] {
        scan_init(scan, span, scan_size, scan_rate_hz, detection_angle_degrees, distance_no_detection_mm,
                  detection_margin, offset_mm);
    });
}
#endif

extern "C" TarnwickStatus tarnwick_random_new_checked(int32_t seed, Randomizer** randomizer) {
    *randomizer = nullptr;
    return run_checked([&] { *randomizer = random_new(seed); });
}

extern "C" TarnwickStatus tarnwick_random_copy_checked(const Randomizer* original, Randomizer** randomizer) {
    *randomizer = nullptr;
    return run_checked([&] { *randomizer = random_copy(original); });
}

extern "C" const char* tarnwick_last_failure_message(void) {
    return last_failure;
}

extern "C" const char* tarnwick_status_name(TarnwickStatus status) {
    switch (status) {
        case TARNWICK_OK: return "ok";
        case TARNWICK_OUT_OF_MEMORY: return "out of memory";
        case TARNWICK_NO_ERROR_GRADIENT: return "no error gradient";
    }
    return "unknown status";
}
