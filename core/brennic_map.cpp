/* The map record: creation, release, its description and the 8-bit image. */
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/brennic.h"
#include "core/description_line.h"

extern "C" void map_init(Map* map, int32_t size_pixels, double size_meters) {
    // n^2 fits 32 bits for every allowed side; the byte count 2 * n^2 does not
    // from 32768 pixels on, so it is formed in 64 bits.
    const int32_t pixel_count = size_pixels * size_pixels;
    const size_t bytes = static_cast<size_t>(2 * int64_t{pixel_count});
    auto* pixels = static_cast<uint16_t*>(safe_malloc(bytes));
    std::fill(pixels, pixels + pixel_count, static_cast<uint16_t>(UNEXPLORED_VALUE));
    map->pixels = pixels;
    map->size_pixels = size_pixels;
    map->size_meters = size_meters;
    // The product before the quotient.
    map->scale_pixels_per_mm = static_cast<double>(size_pixels) / (size_meters * 1000.0);
}

extern "C" void map_free(Map* map) {
    std::free(map->pixels);
}

extern "C" void map_string(char* line, Map map) {
    tarnwick::write_line(line, TARNWICK_LINE_CAPACITY, "size = %d x %d pixels | = %f meters", map.size_pixels, map.size_pixels,
               map.size_meters);
}

extern "C" void map_get(const Map* map, uint8_t* data) {
    const int32_t pixel_count = map->size_pixels * map->size_pixels;
    for (int32_t i = 0; i < pixel_count; ++i) {
        data[i] = static_cast<uint8_t>(map->pixels[i] >> 8);  // the high byte, not rounded
    }
}

extern "C" void map_set(Map* map, const uint8_t* data) {
    const int32_t pixel_count = map->size_pixels * map->size_pixels;
    for (int32_t i = 0; i < pixel_count; ++i) {
        map->pixels[i] = static_cast<uint16_t>(data[i] * 256);  // the byte becomes the high byte
    }
}
