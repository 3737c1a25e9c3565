/* The checked calls from C: a ray without error gradient and an impossible
 * scan come back as statuses, and the program carries on to its own end. */
#include <stdio.h>
#include <string.h>

#include "core/brennic_status.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_TEST_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define TARNWICK_TEST_ASAN 1
#endif
#if defined(TARNWICK_TEST_ASAN)
/* The impossible scan must fail as on a plain heap, not abort the sanitizer. */
const char* __asan_default_options(void) {
    return "allocator_may_return_null=1";
}
#endif

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "status_c_test: %s\n", what);
        ++failures;
    }
}

int main(void) {
    const int32_t distances[5] = {0, 1000, 0, 1500, 800};
    Map map;
    Scan scan;
    check(tarnwick_map_init_checked(&map, 32, 3.2) == TARNWICK_OK, "map_init");
#if TARNWICK_MACOS_VARIANT
    const Laser laser = {5, 1.0, 180.0, 4000.0, 0, 0.0};
    check(tarnwick_scan_init_checked(&scan, 5, 1) == TARNWICK_OK, "scan_init");
    scan_update(&scan, distances, 100.0, 0.0, 0.0, laser);
    Scan refused;
    check(tarnwick_scan_init_checked(&refused, 5, -1) == TARNWICK_OUT_OF_MEMORY, "impossible scan");
#else
    check(tarnwick_scan_init_checked(&scan, 1, 5, 1.0, 180.0, 4000.0, 0, 0.0) == TARNWICK_OK, "scan_init");
    scan_update(&scan, distances, 100.0, 0.0, 0.0);
    Scan refused;
    check(tarnwick_scan_init_checked(&refused, -1, 5, 1.0, 180.0, 4000.0, 0, 0.0) == TARNWICK_OUT_OF_MEMORY,
          "impossible scan");
#endif
    const Position centre = {1600.0, 1600.0, 0.0};
    check(tarnwick_map_update_checked(&map, &scan, centre, 50, 0.0) == TARNWICK_NO_ERROR_GRADIENT,
          "hole width 0");
    check(strcmp(tarnwick_last_failure_message(),
                 "map_update: No error gradient: try increasing hole width") == 0,
          "message");
    check(tarnwick_map_update_checked(&map, &scan, centre, 50, 600.0) == TARNWICK_OK, "hole width 600");

    Randomizer* randomizer = NULL;
    check(tarnwick_random_new_checked(3, &randomizer) == TARNWICK_OK && randomizer != NULL, "random_new");
    random_free(randomizer);
    scan_free(&scan);
    map_free(&map);
    return failures == 0 ? 0 : 1;
}
