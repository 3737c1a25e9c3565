// The map reader: what `tarnwick slam` writes comes back as the same 8-bit
// map in the same frame; a foreign map's origin, resolution, negation and
// shape are honoured; a description the reader cannot trust is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "io/map_files.h"
#include "io/map_reader.h"
#include "io/text_fields.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;

TEST(MapReader, AMapWrittenBySlamComesBackAsItsImageInTheSameFrame) {
    TempDir dir;
    Map map{};
    map_init(&map, 50, 2.0);  // 40 mm a pixel
    for (int32_t i = 0; i < 50 * 50; ++i) map.pixels[i] = static_cast<uint16_t>((i * 977) % 65536);
    write_map_files(dir.path(), map);
    std::vector<uint8_t> expected(50 * 50);
    map_get(&map, expected.data());

    const StoredMap stored(dir.path() + "/map.yaml");
    ASSERT_EQ(stored.map().size_pixels, 50);
    EXPECT_DOUBLE_EQ(stored.map().scale_pixels_per_mm, map.scale_pixels_per_mm);
    for (int32_t i = 0; i < 50 * 50; ++i) {
        ASSERT_EQ(stored.map().pixels[i], expected[i] * 256) << "pixel " << i;
    }
    // The frames coincide: the map's origin is the world's.
    const Position world = stored.to_world(Position{123.0, -45.0, 7.0});
    EXPECT_EQ(world.x_mm, 123.0);
    EXPECT_EQ(world.y_mm, -45.0);
    EXPECT_EQ(world.theta_degrees, 7.0);
    map_free(&map);
}

TEST(MapReader, ACroppedMapPutsEveryPixelBackAtItsWorldPlace) {
    TempDir dir;
    Map map{};
    map_init(&map, 40, 1.6);  // 40 mm a pixel
    for (int32_t i = 0; i < 40 * 40; ++i) map.pixels[i] = static_cast<uint16_t>((i * 7919) % 65536);
    const MapWindow window{5, 9, 20, 12};  // columns 5..24, rows 9..20
    write_map_files(dir.path(), map, window);
    const StoredMap stored(dir.path() + "/map.yaml");
    ASSERT_EQ(stored.width(), 20);
    ASSERT_EQ(stored.height(), 12);
    for (int32_t row = window.row0; row < window.row0 + window.height; ++row) {
        for (int32_t column = window.column0; column < window.column0 + window.width; ++column) {
            // The pixel's centre in the world (the original map's frame),
            // found again in the stored map's frame.
            const Position at = stored.to_map(Position{column * 40.0, row * 40.0, 0.0});
            const int32_t x = static_cast<int32_t>(std::floor(at.x_mm * stored.map().scale_pixels_per_mm + 0.5));
            const int32_t y = static_cast<int32_t>(std::floor(at.y_mm * stored.map().scale_pixels_per_mm + 0.5));
            ASSERT_EQ(stored.map().pixels[y * stored.map().size_pixels + x],
                      (map.pixels[row * 40 + column] >> 8) * 256)
                << column << ", " << row;
        }
    }
    map_free(&map);
}

TEST(MapReader, AForeignMapKeepsItsOriginResolutionAndNegationAndIsPaddedSquare) {
    TempDir dir;
    // 3 wide, 2 high; negated: white is occupied.
    dir.write("plan.pgm", "P2\n# a plan\n3 2\n255\n255 0 10\n20 30 40\n");
    const std::string yaml = dir.write("plan.yaml",
                                       "image: plan.pgm\nresolution: 0.05\norigin: [1.0, -2.0, 0.0]\n"
                                       "negate: 1\noccupied_thresh: 0.65\nfree_thresh: 0.196\n");
    const StoredMap stored(yaml);
    EXPECT_EQ(stored.width(), 3);
    EXPECT_EQ(stored.height(), 2);
    const Map& map = stored.map();
    ASSERT_EQ(map.size_pixels, 3);
    EXPECT_DOUBLE_EQ(1.0 / map.scale_pixels_per_mm, 50.0);
    // The image's bottom row is the map's row 0, each value negated.
    const uint16_t expected[9] = {(255 - 20) * 256, (255 - 30) * 256, (255 - 40) * 256,
                                  0,                255 * 256,        (255 - 10) * 256,
                                  127 * 256,        127 * 256,        127 * 256};  // padding: unexplored
    for (int i = 0; i < 9; ++i) EXPECT_EQ(map.pixels[i], expected[i]) << "pixel " << i;
    // Pixel (0, 0)'s centre, the map frame's origin, lies half a pixel
    // inside the image's lower left corner.
    const Position world = stored.to_world(Position{0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(world.x_mm, 1025.0);
    EXPECT_DOUBLE_EQ(world.y_mm, -1975.0);
    const Position back = stored.to_map(world);
    EXPECT_DOUBLE_EQ(back.x_mm, 0.0);
    EXPECT_DOUBLE_EQ(back.y_mm, 0.0);
}

TEST(MapReader, DescriptionsThatCannotBeTrustedAreRefusedWithTheirFile) {
    const struct {
        const char* what;
        const char* yaml;
        const char* message;
    } cases[] = {
        {"no image", "resolution: 0.05\norigin: [0, 0, 0]\n", "'image' is missing"},
        {"no resolution", "image: m.pgm\norigin: [0, 0, 0]\n", "'resolution' is missing"},
        {"resolution zero", "image: m.pgm\nresolution: 0\norigin: [0, 0, 0]\n", "must be positive"},
        {"resolution not a number", "image: m.pgm\nresolution: fine\norigin: [0, 0, 0]\n", "not a number"},
        {"origin of two", "image: m.pgm\nresolution: 0.05\norigin: [0, 0]\n", "needs 3"},
        {"rotated origin", "image: m.pgm\nresolution: 0.05\norigin: [0, 0, 0.5]\n", "rotated"},
        {"negate two", "image: m.pgm\nresolution: 0.05\norigin: [0, 0, 0]\nnegate: 2\n", "negate"},
        {"key twice", "image: m.pgm\nimage: n.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n", "twice"},
        {"nested", "image: m.pgm\nresolution: {x: 1}\norigin: [0, 0, 0]\n", "nested"},
        {"not YAML", "image: [m.pgm\n", "not YAML"},
        {"no image file", "image: absent.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n", "absent.pgm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("m.pgm", "P2\n1 1\n255\n0\n");
        const std::string yaml = dir.write("map.yaml", c.yaml);
        try {
            StoredMap stored(yaml);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace tarnwick
