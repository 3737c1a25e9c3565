/* The core's headers compiled as C: the records have the same layout and the
 * functions link through the C ABI. Drives one small cycle and checks values
 * that C++ tests pin as well, so a layout or linkage mismatch shows here. */
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "core/brennic.h"
#include "core/threaded_search.h"
#include "random/random.h"
#include "random/ziggurat.h"

_Static_assert(sizeof(Randomizer) == 1540, "the Randomizer is one flat block");
_Static_assert(offsetof(Randomizer, seed) == 1536, "the state follows the three tables");
_Static_assert(offsetof(Map, scale_pixels_per_mm) == 24, "Map members in their order");

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "c_abi_test: %s\n", what);
        ++failures;
    }
}

int main(void) {
    Map map;
    map_init(&map, 4, 0.1);
    uint8_t image[16];
    map_get(&map, image);
    check(map.scale_pixels_per_mm == 0.04, "map_init scale");
    check(image[0] == 127 && image[15] == 127, "map_get of a new map");
    char line[TARNWICK_LINE_CAPACITY];
    map_string(line, map);
    check(strcmp(line, "size = 4 x 4 pixels | = 0.100000 meters") == 0, "map_string");

    /* The worked sweep: beams 1 and 4 are obstacles, beam 2 has no echo. */
    const int32_t distances[5] = {7, 1000, 0, 20, 500};
    Scan scan;
#if TARNWICK_MACOS_VARIANT
    const Laser laser = {5, 1.0, 180.0, 4000.7, 0, 0.0};
    scan_init(&scan, 5, 1);
    scan_update(&scan, distances, 100.0, 0.0, 0.0, laser);
#else
    scan_init(&scan, 1, 5, 1.0, 180.0, 4000.7, 0, 0.0);
    scan_update(&scan, distances, 100.0, 0.0, 0.0);
#endif
    scan_string(line, scan);
    check(strcmp(line, "2 obstacle points | 1 free points") == 0, "scan_string");
    check(scan.point_value[1] == FREE_VALUE && scan.point_x_mm[1] == 4000.0, "free point");
    check(fabs(scan.point_x_mm[0] - 707.1067811865476) < 1e-9, "obstacle point");

    /* A fresh map scores every on-map obstacle point as unexplored. */
    Map big;
    map_init(&big, 100, 10.0);
    const Position centre = {5000.0, 5000.0, 0.0};
    check(distance_scan_to_map(&big, &scan, centre) == 32750 * 1024, "distance on a fresh map");

    Randomizer* randomizer = random_new(1);
    check(random_size() == 1540, "random_size");
    const double first = random_normal(randomizer, 0.0, 1.0);
    check(fabs(first - 0.000141245) < 1e-8 && randomizer->seed == 270369u, "first normal");
    uint32_t state = 1;
    check(shr3_seeded(&state) == 270370u && state == 270369u, "shr3_seeded");

#if TARNWICK_MACOS_VARIANT
    const Position found = rmhc_position_search(centre, laser, &big, &scan, 0.0, 0.0, 3, randomizer);
#else
    const Position found = rmhc_position_search(centre, &big, &scan, 0.0, 0.0, 3, randomizer);
#endif
    check(found.x_mm == centre.x_mm && found.y_mm == centre.y_mm, "search with no deviation");

    /* The threaded search through the C ABI: the plain search's pose and state. */
    TarnwickThreads* threads = tarnwick_threads_new(2);
    check(tarnwick_threads_count(threads) == 2, "tarnwick_threads_count");
    randomizer->seed = state; /* any state will do: both searches start from it */
    Randomizer* twin = random_copy(randomizer);
#if TARNWICK_MACOS_VARIANT
    const Position plain = rmhc_position_search(centre, laser, &big, &scan, 30.0, 3.0, 20, randomizer);
#else
    const Position plain = rmhc_position_search(centre, &big, &scan, 30.0, 3.0, 20, randomizer);
#endif
    const Position threaded = rmhc_position_search_threaded(centre, &big, &scan, 30.0, 3.0, 20, twin, threads);
    check(memcmp(&plain, &threaded, sizeof plain) == 0 && twin->seed == randomizer->seed,
          "rmhc_position_search_threaded");
    random_free(twin);
    tarnwick_threads_free(threads);

    /* The robot's own pixel, first on every ray, moves toward free space. */
    map_update(&big, &scan, centre, 50, 600.0);
    check(big.pixels[50 * 100 + 50] > UNEXPLORED_VALUE, "map_update");
    random_free(randomizer);
    scan_free(&scan);
    map_free(&big);
    map_free(&map);
    return failures == 0 ? 0 : 1;
}
