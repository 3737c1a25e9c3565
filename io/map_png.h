// The map as a colour PNG with the trajectory drawn over it (libpng).
#ifndef TARNWICK_IO_MAP_PNG_H
#define TARNWICK_IO_MAP_PNG_H

#include <ostream>
#include <string>
#include <vector>

#include "core/brennic.h"

namespace tarnwick {

// The map's grey image with the map's y axis up (as in map.pgm), the
// trajectory in red from pose to pose, the start in green and the end in
// blue. Throws std::runtime_error when the image cannot be encoded or the
// file cannot be written (the path's versions write it complete or not at
// all).
void write_map_png(const std::string& path, const Map& map, const std::vector<Position>& trajectory);

// The same for a window of the map (see map_files.h).
struct MapWindow;
void write_map_png(const std::string& path, const Map& map, const std::vector<Position>& trajectory,
                   const MapWindow& window);
void write_map_png(std::ostream& out, const Map& map, const std::vector<Position>& trajectory,
                   const MapWindow& window);

}  // namespace tarnwick

#endif  // TARNWICK_IO_MAP_PNG_H
