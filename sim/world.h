// The simulator's floor plan: a grid of occupied and free cells, in
// millimetres with x to the right and y up, and the ray cast that the
// simulated laser measures with. The built-in world is a floor of rooms and
// corridors with furniture; any PGM image can stand in for it.
#ifndef TARNWICK_SIM_WORLD_H
#define TARNWICK_SIM_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

struct Waypoint {
    double x_mm;
    double y_mm;
};

class World {
public:
    static constexpr double kMinCellMm = 0.001;
    static constexpr double kMaxCellMm = 1e6;

    // A world of width x height free cells of cell_mm each (kMinCellMm to
    // kMaxCellMm; std::invalid_argument otherwise).
    World(int32_t width_cells, int32_t height_cells, double cell_mm);

    // The built-in floor: 20 m x 14 m, a corridor with five rooms off it.
    static World built_in();
    // A floor plan image: pixels darker than 128 are walls; the image's top
    // row is the world's highest y. Throws InputError.
    static World from_pgm(const std::string& path, double cell_mm);

    // Marks the cells that the rectangle [x0, x1] x [y0, y1] touches occupied.
    void fill(double x0_mm, double y0_mm, double x1_mm, double y1_mm);

    bool occupied(double x_mm, double y_mm) const;

    // Distance from (x, y) along the bearing to the first occupied cell's
    // boundary; a value above max_range_mm when nothing lies within range.
    // Walks the cells the ray crosses (Amanatides and Woo's traversal).
    double cast_ray(double x_mm, double y_mm, double bearing_radians, double max_range_mm) const;

    double width_mm() const { return width_ * cell_mm_; }
    double height_mm() const { return height_ * cell_mm_; }

private:
    bool occupied_cell(int64_t cx, int64_t cy) const;
    // The cell column or row of a coordinate; a coordinate far off the grid
    // (or not a number) gives -1 or an index past it, never an overflow.
    int64_t cell_index(double mm) const;

    int32_t width_;
    int32_t height_;
    double cell_mm_;
    std::vector<uint8_t> cells_;  // row-major, row 0 at y = 0
};

// The built-in world's tour: from the corridor through three of the lower
// rooms and both upper ones, back to the start.
std::vector<Waypoint> built_in_path();

// Waypoints from a CSV file of "x_mm,y_mm" lines (a header line is allowed).
std::vector<Waypoint> read_path(const std::string& path);

}  // namespace tarnwick

#endif  // TARNWICK_SIM_WORLD_H
