/*
 * Turns a YAML description and its PGM image into the core's square map. load_yaml_keys() flattens
 * the YAML into lists of strings, read_map_description() checks and converts the ones it needs,
 * and the path constructor of StoredMap then reads the image, flips it and hands it to load(),
 * which both constructors share. The frame offsets kept beside the map are what to_world() and
 * to_map() add and subtract.
 */
#include "io/map_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "io/map_files.h"
#include "io/text_fields.h"

namespace tarnwick {

namespace {

// The top-level mapping of a YAML file: each key with its scalar, or with
// the scalars of its flow or block sequence. Nested mappings are refused.
using YamlKeys = std::map<std::string, std::vector<std::string>>;

// Runs as a small state machine over libyaml's events: key holds the name still waiting for its
// value, so a scalar is a key when key is empty and a value otherwise. For "origin: [1, 2, 0]" the
// scalar origin fills key, the sequence start sets in_sequence, three scalars are appended, and
// the sequence end clears key.
YamlKeys load_yaml_keys(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw InputError(path, 0, "cannot open the file");
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // Declared after file and so destroyed before it: the parser goes while the file it reads from
    // is still open.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> owner(&parser, &yaml_parser_delete);
    yaml_parser_set_input_file(&parser, file.get());

    YamlKeys keys;
    std::string key;
    bool in_sequence = false;
    int mappings = 0;
    while (true) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            // libyaml counts lines from 0, the messages from 1.
            const int line = static_cast<int>(parser.problem_mark.line) + 1;
            throw InputError(path, line, std::string("not YAML: ") + (parser.problem ? parser.problem : "?"));
        }
        const yaml_event_type_t type = event.type;
        std::string text;
        if (type == YAML_SCALAR_EVENT) {
            text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        }
        const int line = static_cast<int>(event.start_mark.line) + 1;
        // Frees the scalar's bytes, so type, text and line are copied out first. Deleting here,
        // before the checks, keeps their throws from leaking the event.
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT) break;
        // The count never goes down, so a second mapping is refused wherever it stands, also in a
        // later document of the same file.
        if (type == YAML_MAPPING_START_EVENT && ++mappings > 1) {
            throw InputError(path, line, "a nested mapping where a map description has plain values");
        }
        if (type == YAML_SEQUENCE_START_EVENT) {
            if (key.empty() || in_sequence) throw InputError(path, line, "a list without a key");
            in_sequence = true;
            // Makes the entry even when the list turns out empty, so required() reports a wrong
            // number of values for "origin: []" and not a missing key.
            keys[key];
        } else if (type == YAML_SEQUENCE_END_EVENT) {
            in_sequence = false;
            key.clear();
        } else if (type == YAML_SCALAR_EVENT) {
            if (in_sequence) {
                keys[key].push_back(text);
            } else if (key.empty()) {
                key = text;
                if (keys.count(key)) throw InputError(path, line, "the key '" + key + "' appears twice");
            } else {
                keys[key].push_back(text);
                key.clear();
            }
        }
    }
    // Zero mappings remain possible here, as with an empty file or a lone scalar.
    if (mappings != 1) throw InputError(path, 0, "not a map description (no mapping of keys)");
    return keys;
}

// The reference points into keys and is good for as long as the caller keeps that map unchanged.
const std::vector<std::string>& required(const YamlKeys& keys, const std::string& key, size_t count,
                                         const std::string& path) {
    const auto found = keys.find(key);
    if (found == keys.end()) throw InputError(path, 0, "the key '" + key + "' is missing");
    if (found->second.size() != count) {
        throw InputError(path, 0, "the key '" + key + "' needs " + std::to_string(count) + " value(s)");
    }
    return found->second;
}

}  // namespace

MapDescription read_map_description(const std::string& path) {
    const YamlKeys keys = load_yaml_keys(path);
    MapDescription d;
    d.image = required(keys, "image", 1, path)[0];
    if (d.image.empty()) throw InputError(path, 0, "the image's name is empty");
    d.resolution_m = parse_finite(required(keys, "resolution", 1, path)[0], "resolution", path, 0);
    if (!(d.resolution_m > 0.0)) throw InputError(path, 0, "the resolution must be positive");
    const auto& origin = required(keys, "origin", 3, path);
    d.origin_x_m = parse_finite(origin[0], "origin x", path, 0);
    d.origin_y_m = parse_finite(origin[1], "origin y", path, 0);
    d.origin_yaw = parse_finite(origin[2], "origin yaw", path, 0);
    // The one optional key: without it negate keeps its default, false.
    if (keys.count("negate")) {
        const std::string& negate = required(keys, "negate", 1, path)[0];
        if (negate == "1" || negate == "true") {
            d.negate = true;
        } else if (negate != "0" && negate != "false") {
            throw InputError(path, 0, "negate must be 0 or 1, not '" + negate + "'");
        }
    }
    return d;
}

StoredMap::StoredMap(const std::string& yaml_path) {
    const MapDescription d = read_map_description(yaml_path);
    // to_world() and to_map() only shift, so a turned frame could not be expressed.
    if (d.origin_yaw != 0.0) {
        throw InputError(yaml_path, 0, "a rotated map origin (yaw " + std::to_string(d.origin_yaw) +
                                           ") is not supported");
    }
    std::filesystem::path image_path(d.image);
    // A relative image name counts from the YAML file's folder, not the working directory: "a.pgm"
    // named in maps/a.yaml is maps/a.pgm.
    if (image_path.is_relative()) image_path = std::filesystem::path(yaml_path).parent_path() / image_path;
    GrayImage image = read_pgm(image_path.string());
    if (d.negate) {
        for (uint8_t& pixel : image.pixels) pixel = static_cast<uint8_t>(255 - pixel);
    }
    // The image's top row is the world's highest y; the core's row 0 the lowest.
    std::vector<uint8_t> bottom_up(image.pixels.size());
    const size_t w = static_cast<size_t>(image.width);
    // Row r goes to height - 1 - r: with 3 rows, row 0 lands in row 2 and row 1 stays.
    for (int32_t row = 0; row < image.height; ++row) {
        const auto source = image.pixels.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(row) * w);
        std::copy(source, source + static_cast<ptrdiff_t>(w),
                  bottom_up.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(image.height - 1 - row) * w));
    }
    // Checked before load(), which allocates the square of the longer side.
    if (std::max(image.width, image.height) > TARNWICK_MAX_MAP_PIXELS) {
        throw InputError(yaml_path, 0,
                         "the map is larger than " + std::to_string(TARNWICK_MAX_MAP_PIXELS) + " pixels a side");
    }
    load(bottom_up.data(), image.width, image.height, d.resolution_m);
    // The centre of pixel (0, 0), half a pixel inside the lower left corner.
    const double half_pixel_m = 0.5 * d.resolution_m;
    // With an origin of -10 m and 0.05 m pixels this is (-10 + 0.025) * 1000 = -9975 mm.
    frame_x_mm_ = (d.origin_x_m + half_pixel_m) * 1000.0;
    frame_y_mm_ = (d.origin_y_m + half_pixel_m) * 1000.0;
}

// The origin is taken as the frame's own, the centre of pixel (0, 0), so no half pixel is added as
// it is for a YAML origin.
StoredMap::StoredMap(int32_t size_pixels, double resolution_m, const uint8_t* data, double origin_x_mm,
                     double origin_y_mm)
    : frame_x_mm_(origin_x_mm), frame_y_mm_(origin_y_mm) {
    load(data, size_pixels, size_pixels, resolution_m);
}

// Pads the image to a square of the longer side and fills the core record. An image 3 wide and 2
// high at 0.05 m becomes 3 x 3 and 0.15 m a side, its row 2 unexplored. A side of zero gives a
// size of zero and is refused before map_init() runs.
void StoredMap::load(const uint8_t* image_bottom_up, int32_t width, int32_t height, double resolution_m) {
    const int32_t n = std::max(width, height);
    const double size_meters = n * resolution_m;
    if (!std::isfinite(size_meters) || !(size_meters > 0.0)) {
        throw std::invalid_argument("the map's size in metres must be positive and finite");
    }
    // The high byte of the 16-bit value, as the padding goes in with 8-bit pixels.
    constexpr uint8_t kUnexplored = UNEXPLORED_VALUE >> 8;
    std::vector<uint8_t> square(static_cast<size_t>(n) * static_cast<size_t>(n), kUnexplored);
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* source = image_bottom_up + static_cast<size_t>(row) * static_cast<size_t>(width);
        std::copy(source, source + width, square.begin() + static_cast<ptrdiff_t>(row) * n);
    }
    // The size belongs to the padded side n, which keeps the scale at resolution_m per pixel.
    map_init(&map_, n, size_meters);
    map_set(&map_, square.data());
    width_ = width;
    height_ = height;
}

StoredMap::~StoredMap() {
    if (map_.pixels != nullptr) map_free(&map_);
}

StoredMap::StoredMap(StoredMap&& other) noexcept
    : map_(other.map_), width_(other.width_), height_(other.height_), frame_x_mm_(other.frame_x_mm_),
      frame_y_mm_(other.frame_y_mm_) {
    // Clears the pixel pointer of the moved-from map, so that its destructor does not free the
    // pixels this one now owns.
    other.map_ = Map{};
}

// The heading passes unchanged because the two frames are never turned against each other.
// to_map() is the exact reverse and must change along with this.
Position StoredMap::to_world(const Position& p) const {
    return Position{p.x_mm + frame_x_mm_, p.y_mm + frame_y_mm_, p.theta_degrees};
}

Position StoredMap::to_map(const Position& p) const {
    return Position{p.x_mm - frame_x_mm_, p.y_mm - frame_y_mm_, p.theta_degrees};
}

}  // namespace tarnwick
