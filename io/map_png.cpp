/*
 * Draws a trajectory over the map's grey image and encodes the result as a PNG. The overloads
 * taking a path end in the one taking a stream, which copies the window into a Canvas, converts
 * each pose from millimetres to window pixels, draws the path and the end marks, and saves.
 * Drawing uses window coordinates with y up; plot alone turns the rows over and drops what falls
 * outside, so lines and dots may cross the edges.
 */
#include "io/map_png.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/exact_math.h"
#include "io/map_files.h"
#include "io/output_set.h"

namespace tarnwick {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

class Canvas {
public:
    explicit Canvas(const GrayImage& grey)
        : width_(grey.width), height_(grey.height),
          rgb_(static_cast<size_t>(grey.width) * static_cast<size_t>(grey.height) * 3) {
        for (size_t i = 0; i < grey.pixels.size(); ++i) {
            rgb_[3 * i] = rgb_[3 * i + 1] = rgb_[3 * i + 2] = grey.pixels[i];
        }
    }

    // Window pixel (x, y), y up: image row height - 1 - y.
    void plot(int64_t x, int64_t y, Rgb colour) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        // In a canvas 10 wide and 5 high, pixel (2, 1) lies in image row 3, so its red byte is at
        // 3 * (3 * 10 + 2) = 96.
        const size_t i =
            3 * (static_cast<size_t>(height_ - 1 - y) * static_cast<size_t>(width_) + static_cast<size_t>(x));
        rgb_[i] = colour.r;
        rgb_[i + 1] = colour.g;
        rgb_[i + 2] = colour.b;
    }

    // Bresenham's line between two map pixels.
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Rgb colour) {
        const int64_t dx = std::llabs(x1 - x0);
        // Kept negative so that err can hold both distances in one sum. From (0, 0) to (3, 1), dx
        // is 3, dy is -1 and err starts at 2; the loop plots (0, 0), (1, 0), (2, 1) and (3, 1).
        const int64_t dy = -std::llabs(y1 - y0);
        const int64_t sx = x0 < x1 ? 1 : -1;
        const int64_t sy = y0 < y1 ? 1 : -1;
        int64_t err = dx + dy;
        while (true) {
            plot(x0, y0, colour);
            if (x0 == x1 && y0 == y1) break;
            // Taken once before either step, so both tests see the same error and a diagonal move
            // can happen in one round.
            const int64_t e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    void dot(int64_t x, int64_t y, Rgb colour) {
        for (int64_t j = -2; j <= 2; ++j) {
            for (int64_t i = -2; i <= 2; ++i) plot(x + i, y + j, colour);
        }
    }

    // Encodes once into memory: the stream's own errors then tell a full
    // disk, as for every other output.
    void save(std::ostream& out) const {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(width_);
        image.height = static_cast<png_uint_32>(height_);
        image.format = PNG_FORMAT_RGB;
        char* bytes = nullptr;
        size_t size = 0;
        FILE* memory = open_memstream(&bytes, &size);
        if (memory == nullptr) throw std::runtime_error("cannot encode the PNG (out of memory)");
        // The first 0 asks for no conversion to 8 bits, the second states that rows follow each
        // other without padding, as rgb_ stores them.
        const bool encoded = png_image_write_to_stdio(&image, memory, 0, rgb_.data(), 0, nullptr) != 0;
        // The memory stream settles bytes and size only when flushed or closed, so neither may be
        // used before this.
        const bool closed = std::fclose(memory) == 0;
        // The buffer comes from malloc and belongs to the caller; taking it over before the check
        // frees it on the throwing path too.
        const std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
        if (!encoded || !closed) {
            throw std::runtime_error(std::string("cannot encode the PNG (") + (encoded ? "out of memory" : image.message) + ")");
        }
        out.write(bytes, static_cast<std::streamsize>(size));
    }

private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> rgb_;
};

}  // namespace

void write_map_png(const std::string& path, const Map& map, const std::vector<Position>& trajectory) {
    write_map_png(path, map, trajectory, whole_map(map));
}

void write_map_png(const std::string& path, const Map& map, const std::vector<Position>& trajectory,
                   const MapWindow& window) {
    OutputSet outputs;
    write_map_png(outputs.add(path), map, trajectory, window);
    outputs.commit();
}

void write_map_png(std::ostream& out, const Map& map, const std::vector<Position>& trajectory,
                   const MapWindow& window) {
    Canvas canvas(window_image(map, window));
    // A pose far off the map is drawn toward, not walked to.
    auto pixel = [&](double mm, int32_t first) {
        const double p = exact::half_up(map.scale_pixels_per_mm * mm);
        // Limited to one pixel beyond either side of the map, which bounds the steps a line takes.
        // This happens while the value is still a double, because converting one too large for
        // int64_t is undefined. On an 800-pixel map a pose far to the right becomes 800, or 700 in
        // a window starting at column 100.
        return static_cast<int64_t>(std::fmax(-1.0, std::fmin(p, double(map.size_pixels)))) - first;
    };
    auto px = [&](const Position& p) { return pixel(p.x_mm, window.column0); };
    auto py = [&](const Position& p) { return pixel(p.y_mm, window.row0); };
    for (size_t i = 1; i < trajectory.size(); ++i) {
        canvas.line(px(trajectory[i - 1]), py(trajectory[i - 1]), px(trajectory[i]), py(trajectory[i]),
                    Rgb{220, 30, 30});
    }
    // Drawn after the path so the marks stay on top; where start and end coincide, the end's
    // colour covers the start's. A single pose has no line and gets only these dots.
    if (!trajectory.empty()) {
        canvas.dot(px(trajectory.front()), py(trajectory.front()), Rgb{30, 170, 30});
        canvas.dot(px(trajectory.back()), py(trajectory.back()), Rgb{40, 80, 230});
    }
    canvas.save(out);
}

}  // namespace tarnwick
