// The map as files: an 8-bit PGM image with its YAML description in the
// occupancy-map convention of robotics tools (image, resolution, origin,
// negate, occupied and free thresholds), and the PGM reader the simulator
// uses for floor plans.
#ifndef TARNWICK_IO_MAP_FILES_H
#define TARNWICK_IO_MAP_FILES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

// An 8-bit grey image, row 0 at the top.
struct GrayImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height, row by row
};

// The map's 8-bit image (map_get) turned so that row 0 is the map's last row:
// the map's y axis points up in the image, as the YAML convention expects.
GrayImage map_image(const Map& map);

// The world position (metres) of the lower left corner of the map's pixel
// (0, 0), whose centre is the map frame's origin, and the metres per pixel.
double map_resolution_m(const Map& map);
double map_origin_m(const Map& map);

// The occupancy thresholds written to the YAML file: a pixel of value v has
// occupancy (255 - v) / 255, so unexplored (127) lies between the two.
inline constexpr double kOccupiedThreshold = 0.65;
inline constexpr double kFreeThreshold = 0.196;

// The writers put their bytes into the stream; the ones taking a path write
// the file through an OutputSet of its own (complete or not at all).
void write_pgm(std::ostream& out, const GrayImage& image);
void write_pgm(const std::string& path, const GrayImage& image);

// A rectangle of map pixels: columns column0.. and rows row0.. (y up).
struct MapWindow {
    int32_t column0 = 0;
    int32_t row0 = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The whole map.
MapWindow whole_map(const Map& map);

// The smallest window holding every explored pixel (8-bit value other than
// unexplored's) with margin_pixels around, clipped to the map; the whole map
// when nothing is explored.
MapWindow explored_window(const Map& map, int32_t margin_pixels);

// The window of the map's image, y up as in map_image.
GrayImage window_image(const Map& map, const MapWindow& window);

// The image of the window: map_image for the whole map, else window_image.
GrayImage map_window_image(const Map& map, const MapWindow& window);

// The YAML description of the window's image map.pgm, its origin at the
// window's lower left corner.
void write_map_yaml(std::ostream& out, const Map& map, const MapWindow& window);

// Reads a binary (P5) or plain (P2) PGM with a maximum value up to 255
// ("-": standard input). Throws InputError naming the file.
GrayImage read_pgm(const std::string& path);

// Writes DIR/map.pgm and DIR/map.yaml, both or neither: the whole map, or
// the window of it.
void write_map_files(const std::string& directory, const Map& map);
void write_map_files(const std::string& directory, const Map& map, const MapWindow& window);

}  // namespace tarnwick

#endif  // TARNWICK_IO_MAP_FILES_H
