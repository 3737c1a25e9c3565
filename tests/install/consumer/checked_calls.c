/* The checked C calls of an installed core: a hole width of 0 is a status,
 * not the end of this program. */
#include <stdio.h>

#include "core/brennic_status.h"

int main(void) {
    Map map;
    if (tarnwick_map_init_checked(&map, 16, 1.6) != TARNWICK_OK) return 1;
    Scan scan;
    const int32_t distances[3] = {0, 500, 500};
#if TARNWICK_MACOS_VARIANT
    const Laser laser = {3, 10.0, 90.0, 1000.0, 0, 0.0};
    if (tarnwick_scan_init_checked(&scan, 3, 1) != TARNWICK_OK) return 1;
    scan_update(&scan, distances, 100.0, 0.0, 0.0, laser);
#else
    if (tarnwick_scan_init_checked(&scan, 1, 3, 10.0, 90.0, 1000.0, 0, 0.0) != TARNWICK_OK) return 1;
    scan_update(&scan, distances, 100.0, 0.0, 0.0);
#endif
    const Position centre = {800.0, 800.0, 0.0};
    const TarnwickStatus status = tarnwick_map_update_checked(&map, &scan, centre, 50, 0.0);
    printf("status: %s (%s)\n", tarnwick_status_name(status), tarnwick_last_failure_message());
    scan_free(&scan);
    map_free(&map);
    return status == TARNWICK_NO_ERROR_GRADIENT ? 0 : 1;
}
