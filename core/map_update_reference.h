/* map_update's plain walk, and a measure of its work. Private to the core,
 * its tests and its benchmarks. */
#ifndef TARNWICK_CORE_MAP_UPDATE_REFERENCE_H
#define TARNWICK_CORE_MAP_UPDATE_REFERENCE_H

#include <stdint.h>

#include "core/brennic.h"

namespace tarnwick {

/* map_update with the plain per-pixel walk, which decides the profile's zone
 * at every pixel. map_update itself cuts each ray into its zones first; both
 * leave exactly the same pixels. */
void map_update_reference(Map* map, const Scan* scan, Position position, int32_t quality,
                          double hole_width_mm);

/* The pixels that map_update blends for scan at position (one per step of
 * every ray that passes its checks; a pixel crossed by several rays counts
 * once per ray). Changes nothing, but is fatal where map_update would be. */
int64_t map_update_pixel_count(const Map* map, const Scan* scan, Position position,
                               double hole_width_mm);

}  // namespace tarnwick

#endif /* TARNWICK_CORE_MAP_UPDATE_REFERENCE_H */
