/*
 * Turns the map into grey images and writes them as binary PGM with a YAML description, and reads
 * PGM files into the same image type. Map rows count upwards while image rows count downwards, so
 * both ways of making an image reverse the rows. The resolution and origin in the YAML come from
 * the same window as the pixels, which keeps the two files consistent. Files written by path go
 * through an OutputSet, whose commit comes last.
 */
#include "io/map_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "io/input_file.h"
#include "io/output_set.h"
#include "io/text_fields.h"

namespace tarnwick {

namespace {

// The shortest decimal that reads back as the same double.
std::string shortest(double value) {
    // The longest shortest form of a double has 24 characters, so 32 always suffice. to_chars
    // writes no terminating zero, hence the string is built up to result.ptr.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

GrayImage map_image(const Map& map) {
    const int32_t n = map.size_pixels;
    std::vector<uint8_t> bytes(static_cast<size_t>(n) * static_cast<size_t>(n));
    map_get(&map, bytes.data());
    GrayImage image{n, n, std::vector<uint8_t>(bytes.size())};
    for (int32_t row = 0; row < n; ++row) {
        // With n = 4, image row 0 copies map row 3, which starts at byte 12, and image row 3
        // copies map row 0.
        const uint8_t* source = bytes.data() + static_cast<size_t>(n - 1 - row) * static_cast<size_t>(n);
        std::copy(source, source + n, image.pixels.begin() + static_cast<ptrdiff_t>(row) * n);
    }
    return image;
}

double map_resolution_m(const Map& map) { return map.size_meters / map.size_pixels; }

// Half a pixel back from the frame's origin, which is the centre of pixel (0, 0): at 0.05 m per
// pixel the corner lies at -0.025 m.
double map_origin_m(const Map& map) { return -0.5 * map_resolution_m(map); }

void write_pgm(std::ostream& out, const GrayImage& image) {
    out << "P5\n" << image.width << ' ' << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
}

void write_pgm(const std::string& path, const GrayImage& image) {
    OutputSet outputs;
    write_pgm(outputs.add(path), image);
    outputs.commit();
}

GrayImage read_pgm(const std::string& path) {
    InputFile input(path);
    std::istream& in = input.stream();
    // Header tokens, skipping '#' comments: magic, width, height, maximum.
    auto token = [&]() {
        std::string word;
        while (in) {
            // The one whitespace character that ends a word is consumed with it and nothing after
            // it. The binary format depends on this, since the first pixel byte follows directly
            // and may itself have the value of a space. An empty word comes back only when the
            // input has ended.
            const int c = in.get();
            if (c == '#') {
                std::string comment;
                std::getline(in, comment);
            } else if (c == EOF || std::isspace(c)) {
                if (!word.empty()) break;
                if (c == EOF) break;
            } else {
                word += static_cast<char>(c);
            }
        }
        return word;
    };
    // A read error ends the header or the data early: report it as such.
    auto check_read = [&] {
        // The input's buffer throws when a read fails; the istream catches that and sets badbit,
        // so without this test a failed read would be reported as a malformed or short image.
        if (in.bad()) throw InputError(input.name(), 0, "cannot read the file");
    };
    const std::string magic = token();
    check_read();
    if (magic != "P5" && magic != "P2") throw InputError(path, 0, "not a PGM image (P5 or P2)");
    const int32_t width = parse_int32(token(), "width", path, 0);
    const int32_t height = parse_int32(token(), "height", path, 0);
    const int32_t maximum = parse_int32(token(), "maximum value", path, 0);
    // The product is taken in 64 bits because 65536 x 65536 would overflow 32. The limit bounds
    // the allocation below; 32768 x 32768 is exactly 2^30 and still passes.
    if (width < 1 || height < 1 || int64_t{width} * height > (int64_t{1} << 30)) {
        throw InputError(path, 0, "image size " + std::to_string(width) + " x " + std::to_string(height));
    }
    if (maximum < 1 || maximum > 255) throw InputError(path, 0, "only 8-bit PGM images are read");
    GrayImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    if (magic == "P5") {
        in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
        if (in.gcount() != static_cast<std::streamsize>(image.pixels.size())) {
            check_read();
            throw InputError(path, 0, "the image data is cut short");
        }
    } else {
        for (uint8_t& pixel : image.pixels) {
            const std::string word = token();
            if (word.empty()) {
                check_read();
                throw InputError(path, 0, "the image data is cut short");
            }
            // Checked as a 32-bit number before it is narrowed to a byte, so that 256 cannot slip
            // through as 0.
            const int32_t value = parse_int32(word, "pixel", path, 0);
            if (value < 0 || value > maximum) throw InputError(path, 0, "pixel value " + word + " out of range");
            pixel = static_cast<uint8_t>(value);
        }
    }
    check_read();
    if (maximum != 255) {
        // Stretches the range to 0..255, adding half the divisor to round to nearest: with a
        // maximum of 100, a pixel of 50 gives (12750 + 50) / 100 = 128, and 100 gives 255.
        for (uint8_t& pixel : image.pixels) pixel = static_cast<uint8_t>((pixel * 255 + maximum / 2) / maximum);
    }
    return image;
}

MapWindow whole_map(const Map& map) { return MapWindow{0, 0, map.size_pixels, map.size_pixels}; }

MapWindow explored_window(const Map& map, int32_t margin_pixels) {
    const int32_t n = map.size_pixels;
    // Only the upper byte is compared, the one an image shows, so a pixel that differs from
    // unexplored just in its lower byte does not widen the window.
    const uint8_t unexplored = static_cast<uint8_t>(UNEXPLORED_VALUE >> 8);
    // The bounds start inverted so that the first explored pixel sets all four; high_x still at -1
    // afterwards means there was none.
    int32_t low_x = n, low_y = n, high_x = -1, high_y = -1;
    for (int32_t y = 0; y < n; ++y) {
        const uint16_t* row = map.pixels + static_cast<size_t>(y) * static_cast<size_t>(n);
        for (int32_t x = 0; x < n; ++x) {
            if ((row[x] >> 8) == unexplored) continue;
            low_x = std::min(low_x, x);
            high_x = std::max(high_x, x);
            low_y = std::min(low_y, y);
            high_y = std::max(high_y, y);
        }
    }
    // Must come before the margin is added, which would turn the inverted bounds into a
    // meaningless window.
    if (high_x < 0) return whole_map(map);
    // With n = 100, explored columns 3 to 97 and a margin of 5, the limits become 0 and 99, a
    // width of 100.
    low_x = std::max(0, low_x - margin_pixels);
    low_y = std::max(0, low_y - margin_pixels);
    high_x = std::min(n - 1, high_x + margin_pixels);
    high_y = std::min(n - 1, high_y + margin_pixels);
    return MapWindow{low_x, low_y, high_x - low_x + 1, high_y - low_y + 1};
}

// The window must lie inside the map, as those from whole_map and explored_window do when made for
// the same map; the pixels are read without further checks. For row0 = 10 and height = 4, image
// row 0 shows map row 13 and image row 3 shows map row 10.
GrayImage window_image(const Map& map, const MapWindow& w) {
    const int32_t n = map.size_pixels;
    GrayImage image{w.width, w.height, std::vector<uint8_t>(static_cast<size_t>(w.width) * static_cast<size_t>(w.height))};
    for (int32_t r = 0; r < w.height; ++r) {
        // Image row r shows map row row0 + height - 1 - r (y up).
        const uint16_t* source =
            map.pixels + static_cast<size_t>(w.row0 + w.height - 1 - r) * static_cast<size_t>(n) + w.column0;
        uint8_t* target = image.pixels.data() + static_cast<size_t>(r) * static_cast<size_t>(w.width);
        for (int32_t x = 0; x < w.width; ++x) target[x] = static_cast<uint8_t>(source[x] >> 8);  // as map_get
    }
    return image;
}

void write_map_files(const std::string& directory, const Map& map) {
    write_map_files(directory, map, whole_map(map));
}

GrayImage map_window_image(const Map& map, const MapWindow& window) {
    const bool whole = window.column0 == 0 && window.row0 == 0 && window.width == map.size_pixels &&
                       window.height == map.size_pixels;
    return whole ? map_image(map) : window_image(map, window);
}

void write_map_yaml(std::ostream& out, const Map& map, const MapWindow& window) {
    const double resolution = map_resolution_m(map);
    // Shifts the map's corner by whole pixels: at 0.05 m per pixel, a window from column 40 starts
    // at -0.025 + 2 = 1.975 m.
    const std::string origin_x = shortest(map_origin_m(map) + window.column0 * resolution);
    const std::string origin_y = shortest(map_origin_m(map) + window.row0 * resolution);
    // The image name is fixed and relative, so the YAML has to stand in the same directory as a
    // file called map.pgm.
    out << "image: map.pgm\n"
        << "resolution: " << shortest(map_resolution_m(map)) << '\n'
        << "origin: [" << origin_x << ", " << origin_y << ", 0.0]\n"
        << "negate: 0\n"
        << "occupied_thresh: " << shortest(kOccupiedThreshold) << '\n'
        << "free_thresh: " << shortest(kFreeThreshold) << '\n';
}

void write_map_files(const std::string& directory, const Map& map, const MapWindow& window) {
    // One set for both files, committed after both are written, so that an image never appears
    // without its matching description.
    OutputSet outputs;
    write_pgm(outputs.add(directory + "/map.pgm"), map_window_image(map, window));
    write_map_yaml(outputs.add(directory + "/map.yaml"), map, window);
    outputs.commit();
}

}  // namespace tarnwick
