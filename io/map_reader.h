// A map read back from its PGM/YAML pair (the files `tarnwick slam` writes,
// or any occupancy map in the same convention) into the core's square Map
// record, with the place of the map's frame in the YAML's world frame.
#ifndef TARNWICK_IO_MAP_READER_H
#define TARNWICK_IO_MAP_READER_H

#include <cstdint>
#include <string>

#include "core/brennic.h"

namespace tarnwick {

// The keys of the YAML file that the reader uses.
struct MapDescription {
    std::string image;         // the image's path, as the file states it
    double resolution_m = 0;   // metres per pixel
    double origin_x_m = 0;     // world position of the image's lower left corner
    double origin_y_m = 0;
    double origin_yaw = 0;     // radians; only 0 is accepted
    bool negate = false;       // white is occupied
};

// Reads the YAML file. Throws InputError naming the file for a missing key,
// a number that is not finite, a resolution that is not positive.
MapDescription read_map_description(const std::string& yaml_path);

// The map of a PGM/YAML pair, owning its core record. The core's map is
// square: a non-square image is padded with unexplored pixels above and to
// the right. Pixels are the image's grey values, made 16-bit by map_set, so
// a map that `tarnwick slam` wrote comes back as the 8-bit image it saved.
class StoredMap {
public:
    // Throws InputError naming the file.
    explicit StoredMap(const std::string& yaml_path);
    // A map made in memory, its frame at the world's origin (for tests and
    // for front ends that hold the image themselves). data holds
    // size_pixels^2 bytes in the core's order (row 0 at the bottom).
    StoredMap(int32_t size_pixels, double resolution_m, const uint8_t* data, double origin_x_mm = 0.0,
              double origin_y_mm = 0.0);
    ~StoredMap();
    StoredMap(StoredMap&& other) noexcept;
    StoredMap& operator=(StoredMap&&) = delete;
    StoredMap(const StoredMap&) = delete;
    StoredMap& operator=(const StoredMap&) = delete;

    const Map& map() const { return map_; }
    // The image's own size before padding.
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

    // The core works in the map's frame, whose origin is the centre of pixel
    // (0, 0); the YAML's world frame differs from it by a translation.
    Position to_world(const Position& map_pose) const;
    Position to_map(const Position& world_pose) const;

private:
    void load(const uint8_t* image_bottom_up, int32_t width, int32_t height, double resolution_m);

    Map map_{};
    int32_t width_ = 0;
    int32_t height_ = 0;
    double frame_x_mm_ = 0.0;  // world position of the map frame's origin
    double frame_y_mm_ = 0.0;
};

}  // namespace tarnwick

#endif  // TARNWICK_IO_MAP_READER_H
