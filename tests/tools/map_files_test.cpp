// The map files: the YAML loads back (with a real YAML parser) and its
// numbers describe the map; the PGM holds the map's bytes with y up; the
// PNG shows the map with the trajectory; the PGM reader's bad files.
#include <gtest/gtest.h>
#include <png.h>
#include <yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "io/map_files.h"
#include "io/map_png.h"
#include "io/text_fields.h"

namespace tarnwick {
namespace {

using testing::TempDir;

// A YAML mapping of scalars and flow sequences of scalars, read with libyaml.
std::map<std::string, std::vector<std::string>> load_yaml(const std::string& path) {
    std::map<std::string, std::vector<std::string>> values;
    FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return values;
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, file);
    std::string key;
    bool in_sequence = false;
    int depth = 0;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            ADD_FAILURE() << path << ": not YAML: " << parser.problem;
            break;
        }
        switch (event.type) {
            case YAML_MAPPING_START_EVENT: ++depth; break;
            case YAML_SEQUENCE_START_EVENT: in_sequence = true; break;
            case YAML_SEQUENCE_END_EVENT: in_sequence = false; key.clear(); break;
            case YAML_SCALAR_EVENT: {
                const std::string text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
                if (in_sequence) {
                    values[key].push_back(text);
                } else if (key.empty()) {
                    key = text;
                    values[key];
                } else {
                    values[key].push_back(text);
                    key.clear();
                }
                break;
            }
            case YAML_STREAM_END_EVENT: done = true; break;
            default: break;
        }
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    std::fclose(file);
    EXPECT_EQ(depth, 1) << "one top-level mapping";
    return values;
}

double number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    EXPECT_EQ(*end, '\0') << text;
    return value;
}

// A map whose every pixel differs, so any misplaced byte shows.
struct PatternMap {
    Map map{};
    PatternMap(int32_t size, double meters) {
        map_init(&map, size, meters);
        std::vector<uint8_t> bytes(static_cast<size_t>(size) * static_cast<size_t>(size));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        map_set(&map, bytes.data());
    }
    ~PatternMap() { map_free(&map); }
    uint8_t byte(int32_t x, int32_t y) const { return map.pixels[y * map.size_pixels + x] >> 8; }
};

TEST(MapFiles, TheYamlLoadsBackAndDescribesTheMap) {
    const struct {
        int32_t pixels;
        double meters;
    } cases[] = {{800, 32.0}, {10, 0.5}, {333, 7.77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels);
        PatternMap pattern(c.pixels, c.meters);
        TempDir dir;
        write_map_files(dir.path(), pattern.map);
        const auto yaml = load_yaml(dir.path() + "/map.yaml");
        ASSERT_EQ(yaml.at("image"), std::vector<std::string>{"map.pgm"});
        const double resolution = number(yaml.at("resolution").at(0));
        EXPECT_EQ(resolution, c.meters / c.pixels);
        ASSERT_EQ(yaml.at("origin").size(), 3u);
        // The origin is the lower left corner of pixel (0, 0), whose centre
        // is the map frame's origin: half a pixel below and to the left.
        EXPECT_EQ(number(yaml.at("origin")[0]) + 0.5 * resolution, 0.0);
        EXPECT_EQ(number(yaml.at("origin")[1]) + 0.5 * resolution, 0.0);
        EXPECT_EQ(number(yaml.at("origin")[2]), 0.0);
        EXPECT_EQ(yaml.at("negate"), std::vector<std::string>{"0"});
        const double occupied = number(yaml.at("occupied_thresh").at(0));
        const double free = number(yaml.at("free_thresh").at(0));
        // Obstacles (0) read as occupied, free space (255) as free, and
        // unexplored (127) as neither.
        EXPECT_GT((255 - 0) / 255.0, occupied);
        EXPECT_LT((255 - 255) / 255.0, free);
        EXPECT_LT((255 - 127) / 255.0, occupied);
        EXPECT_GT((255 - 127) / 255.0, free);

        const GrayImage image = read_pgm(dir.path() + "/map.pgm");
        ASSERT_EQ(image.width, c.pixels);
        ASSERT_EQ(image.height, c.pixels);
        for (int32_t y = 0; y < c.pixels; ++y) {
            for (int32_t x = 0; x < c.pixels; ++x) {
                const size_t row = static_cast<size_t>(c.pixels - 1 - y);  // y up
                ASSERT_EQ(image.pixels[row * static_cast<size_t>(c.pixels) + static_cast<size_t>(x)],
                          pattern.byte(x, y))
                    << x << ", " << y;
            }
        }
    }
}

TEST(MapFiles, TheCroppedMapKeepsEveryPoseOnItsPixel) {
    // A 100 mm map of 200 pixels, unexplored but for two marks.
    Map map{};
    map_init(&map, 200, 20.0);
    auto mark = [&](int32_t x, int32_t y, uint16_t value) { map.pixels[y * 200 + x] = value; };
    mark(30, 120, OBSTACLE_VALUE);
    mark(90, 150, FREE_VALUE);
    const MapWindow window = explored_window(map, 5);
    EXPECT_EQ(window.column0, 25);
    EXPECT_EQ(window.row0, 115);
    EXPECT_EQ(window.width, 90 - 30 + 11);
    EXPECT_EQ(window.height, 150 - 120 + 11);
    TempDir dir;
    write_map_files(dir.path(), map, window);
    const auto yaml = load_yaml(dir.path() + "/map.yaml");
    const double resolution = number(yaml.at("resolution").at(0));
    const double origin_x = number(yaml.at("origin")[0]);
    const double origin_y = number(yaml.at("origin")[1]);
    const GrayImage image = read_pgm(dir.path() + "/map.pgm");
    ASSERT_EQ(image.width, window.width);
    ASSERT_EQ(image.height, window.height);
    // A world point (m) goes to its image pixel as a map server reads the
    // YAML: column from the origin's x, row counted down from the top.
    auto byte_at = [&](double x_m, double y_m) {
        const int32_t column = static_cast<int32_t>(std::floor((x_m - origin_x) / resolution));
        const int32_t row = image.height - 1 - static_cast<int32_t>(std::floor((y_m - origin_y) / resolution));
        return image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) + static_cast<size_t>(column)];
    };
    // Pixel (x, y) of the map is centred on the world point (x, y) * 100 mm.
    EXPECT_EQ(byte_at(3.0, 12.0), 0);
    EXPECT_EQ(byte_at(9.0, 15.0), FREE_VALUE >> 8);
    EXPECT_EQ(byte_at(3.1, 12.0), UNEXPLORED_VALUE >> 8);
    // Nothing explored: the whole map.
    Map empty{};
    map_init(&empty, 50, 5.0);
    const MapWindow whole = explored_window(empty, 5);
    EXPECT_EQ(whole.width, 50);
    EXPECT_EQ(whole.height, 50);
    map_free(&empty);
    map_free(&map);
}

TEST(MapPng, ShowsTheMapWithTheTrajectoryOver) {
    PatternMap pattern(40, 4.0);  // 100 mm a pixel
    TempDir dir;
    const std::string path = dir.path() + "/map.png";
    // From pixel (5, 10) to (30, 10), then up to (30, 25).
    write_map_png(path, pattern.map, {{500, 1000, 0}, {3000, 1000, 0}, {3000, 2500, 90}});
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    ASSERT_EQ(image.width, 40u);
    ASSERT_EQ(image.height, 40u);
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    auto at = [&](int32_t x, int32_t y) {
        const size_t i = 3 * (static_cast<size_t>(39 - y) * 40 + static_cast<size_t>(x));
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    const std::vector<int> red{220, 30, 30};
    EXPECT_EQ(at(15, 10), red);
    EXPECT_EQ(at(30, 18), red);
    EXPECT_EQ(at(5, 10), (std::vector<int>{30, 170, 30}));   // the start
    EXPECT_EQ(at(30, 25), (std::vector<int>{40, 80, 230}));  // the end
    for (const auto& [x, y] : {std::pair{0, 0}, {20, 30}, {39, 39}, {15, 11}}) {
        const int grey = pattern.byte(x, y);
        EXPECT_EQ(at(x, y), (std::vector<int>{grey, grey, grey})) << x << ", " << y;
    }
}

TEST(Pgm, ReadsPlainAndScaledImagesAndRejectsBadOnes) {
    TempDir dir;
    const GrayImage plain = read_pgm(dir.write("plain.pgm", "P2\n# a comment\n3 2\n15\n0 15 5\n10 1 15\n"));
    EXPECT_EQ(plain.width, 3);
    EXPECT_EQ(plain.height, 2);
    EXPECT_EQ(plain.pixels, (std::vector<uint8_t>{0, 255, 85, 170, 17, 255}));
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } bad[] = {
        {"not a PGM", "P6\n1 1\n255\n\x01\x02\x03", "not a PGM"},
        {"16-bit", "P5\n1 1\n65535\n\x01\x02", "only 8-bit"},
        {"cut short", std::string("P5\n2 2\n255\n\x01\x02\x03", 14), "cut short"},
        {"plain cut short", "P2\n2 1\n255\n7\n", "cut short"},
        {"bad size", "P5\n0 2\n255\n", "image size"},
        {"bad width", "P5\nx 2\n255\n", "width 'x' is not an integer"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        try {
            read_pgm(dir.write("bad.pgm", c.text));
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace tarnwick
