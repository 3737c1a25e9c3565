/* The core's calls that can fail, in forms that report instead of ending the
 * process.
 *
 * map_init, scan_init, random_new, random_copy and map_update end the
 * process on their fatal conditions (common/fatal.h). Each has a checked
 * twin here that takes the same arguments, runs the same code, and returns
 * a status instead: TARNWICK_OK, or the condition that stopped it. After a
 * failure the records are as follows, and may be used or released as usual:
 *   - map_init, scan_init: the record is untouched and owns nothing (the
 *     arrays obtained before the failing request are released again);
 *   - random_new, random_copy: *randomizer is NULL;
 *   - map_update: the map holds every ray walked before the one without
 *     error gradient, as map_update leaves it when a host's handler raises.
 * The checked calls install a handler for the calling thread for their own
 * length only (tarnwick_set_thread_fatal_handler), so they may run on
 * several threads at once and leave every other handler as it was. */
#ifndef TARNWICK_CORE_BRENNIC_STATUS_H
#define TARNWICK_CORE_BRENNIC_STATUS_H

#include <stdint.h>

#include "core/brennic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values of the failures are those of TarnwickFatal. */
typedef enum TarnwickStatus {
    TARNWICK_OK = 0,
    TARNWICK_OUT_OF_MEMORY = TARNWICK_FATAL_OUT_OF_MEMORY,
    TARNWICK_NO_ERROR_GRADIENT = TARNWICK_FATAL_NO_ERROR_GRADIENT
} TarnwickStatus;

TarnwickStatus tarnwick_map_init_checked(Map* map, int32_t size_pixels, double size_meters);

TarnwickStatus tarnwick_map_update_checked(Map* map, const Scan* scan, Position position,
                                           int32_t quality, double hole_width_mm);

#if TARNWICK_MACOS_VARIANT
TarnwickStatus tarnwick_scan_init_checked(Scan* scan, int32_t scan_size, int32_t span);
#else
TarnwickStatus tarnwick_scan_init_checked(Scan* scan, int32_t span, int32_t scan_size,
                                          double scan_rate_hz, double detection_angle_degrees,
                                          double distance_no_detection_mm,
                                          int32_t detection_margin, double offset_mm);
#endif

/* *randomizer receives the new block, or NULL on failure. */
TarnwickStatus tarnwick_random_new_checked(int32_t seed, Randomizer** randomizer);
TarnwickStatus tarnwick_random_copy_checked(const Randomizer* original, Randomizer** randomizer);

/* The message of the last failed checked call on this thread, without its
 * newline ("Unable to allocate 4294967296 bytes"); "" before any failure.
 * A successful call leaves it as it was. */
const char* tarnwick_last_failure_message(void);

/* "ok", "out of memory", "no error gradient"; "unknown status" otherwise. */
const char* tarnwick_status_name(TarnwickStatus status);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CORE_BRENNIC_STATUS_H */
