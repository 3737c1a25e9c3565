/*
 * Holds the simulator's floor plan as a grid of one byte per cell and answers point and ray
 * queries on it. Coordinates in millimetres pass through cell_index to a column or row, and
 * occupied_cell then decides, so points and rays share one rule for what lies off the grid. The
 * static builders start from an all-free grid: built_in paints rectangles with fill, while
 * from_pgm writes the cells directly. The path functions supply the tours that are driven through
 * such a plan.
 */
#include "sim/world.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "io/map_files.h"
#include "io/text_fields.h"

namespace tarnwick {

World::World(int32_t width_cells, int32_t height_cells, double cell_mm)
    : width_(width_cells), height_(height_cells), cell_mm_(cell_mm),
      cells_() {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(cell_mm >= kMinCellMm && cell_mm <= kMaxCellMm)) {
        throw std::invalid_argument("the world's cell size " + std::to_string(cell_mm) + " mm must lie between " +
                                    std::to_string(kMinCellMm) + " and " + std::to_string(kMaxCellMm) + " mm");
    }
    cells_.assign(static_cast<size_t>(width_cells) * static_cast<size_t>(height_cells), 0);
}

int64_t World::cell_index(double mm) const {
    // Floor, not a plain cast: at -5 mm with 20 mm cells the quotient is -0.25, which must become
    // cell -1 and not be truncated to cell 0 inside the grid.
    const double cell = std::floor(mm / cell_mm_);
    if (!(cell >= -1.0)) return -1;  // below the grid, or NaN
    // The cap of 2^32 lies past any 32-bit width or height, so the result still reads as off the
    // grid, while a huge or infinite quotient never reaches the integer cast, where it would be
    // undefined.
    return cell > 4294967296.0 ? int64_t{4294967296} : static_cast<int64_t>(cell);
}

void World::fill(double x0_mm, double y0_mm, double x1_mm, double y1_mm) {
    // Clamping keeps the unchecked writes below inside cells_. Both ends are inclusive: from 1200
    // to 2700 mm with 20 mm cells, columns 60 to 135 are marked, the last one spanning 2700 to
    // 2720.
    const auto cell = [&](double mm, int32_t limit) {
        return std::clamp<int64_t>(cell_index(mm), 0, limit - 1);
    };
    for (int64_t cy = cell(y0_mm, height_); cy <= cell(y1_mm, height_); ++cy) {
        for (int64_t cx = cell(x0_mm, width_); cx <= cell(x1_mm, width_); ++cx) {
            cells_[static_cast<size_t>(cy * width_ + cx)] = 1;
        }
    }
}

bool World::occupied_cell(int64_t cx, int64_t cy) const {
    // Outside the grid counts as wall, so every ray ends.
    if (cx < 0 || cy < 0 || cx >= width_ || cy >= height_) return true;
    return cells_[static_cast<size_t>(cy * width_ + cx)] != 0;
}

bool World::occupied(double x_mm, double y_mm) const {
    return occupied_cell(cell_index(x_mm), cell_index(y_mm));
}

double World::cast_ray(double x_mm, double y_mm, double bearing_radians, double max_range_mm) const {
    const double dx = std::cos(bearing_radians);
    const double dy = std::sin(bearing_radians);
    int64_t cx = cell_index(x_mm);
    int64_t cy = cell_index(y_mm);
    // A start in a wall or off the grid measures 0, so the walk below begins in a free cell.
    if (occupied_cell(cx, cy)) return 0.0;
    const double infinity = std::numeric_limits<double>::infinity();
    const int64_t step_x = dx > 0.0 ? 1 : -1;
    const int64_t step_y = dy > 0.0 ? 1 : -1;
    // Distance along the ray to the next vertical and horizontal cell
    // boundary, and between two such boundaries.
    const double next_x = (step_x > 0 ? (cx + 1) * cell_mm_ : cx * cell_mm_) - x_mm;
    const double next_y = (step_y > 0 ? (cy + 1) * cell_mm_ : cy * cell_mm_) - y_mm;
    // Offset and direction share their sign, so the quotient is not negative: from x = 50 in 20 mm
    // cells the next boundary is 10 to the right or -10 to the left. A ray parallel to an axis
    // gets infinity and never steps across that axis's boundaries, whatever its step sign says.
    double t_x = dx != 0.0 ? next_x / dx : infinity;
    double t_y = dy != 0.0 ? next_y / dy : infinity;
    const double delta_x = dx != 0.0 ? cell_mm_ / std::fabs(dx) : infinity;
    const double delta_y = dy != 0.0 ? cell_mm_ / std::fabs(dy) : infinity;
    while (true) {
        double t;
        // Cross the nearer boundary first. On a tie the row moves first, so a ray through a corner
        // tests the neighbour in y before the diagonal cell.
        if (t_x < t_y) {
            t = t_x;
            t_x += delta_x;
            cx += step_x;
        } else {
            t = t_y;
            t_y += delta_y;
            cy += step_y;
        }
        // Tested before the cell is looked up, so a wall beyond the range is not reported as a
        // hit; one at exactly max_range_mm still is.
        if (t > max_range_mm) return t;
        if (occupied_cell(cx, cy)) return t;
    }
}

World World::built_in() {
    World world(1000, 700, 20.0);  // 20 m x 14 m in 20 mm cells
    const double w = 75.0;         // half a wall's thickness
    // Both helpers take the wall's centre line. A wall at y = 6000 runs from 5925 to 6075 and so
    // fills rows 296 to 303, eight cells or 160 mm.
    auto wall_x = [&](double y, double x0, double x1) { world.fill(x0, y - w, x1, y + w); };
    auto wall_y = [&](double x, double y0, double y1) { world.fill(x - w, y0, x + w, y1); };
    // Outer walls.
    wall_x(w, 0, 20000);
    // The centre line lies half a thickness inside the edge. The far side, 14000, would be row
    // 700, which fill clamps to 699.
    wall_x(14000 - w, 0, 20000);
    wall_y(w, 0, 14000);
    wall_y(20000 - w, 0, 14000);
    // The corridor between y = 6 m and 8 m, with doors into the rooms.
    for (const auto& [x0, x1] : {std::pair{0.0, 2400.0}, {3600.0, 9400.0}, {10600.0, 15400.0}, {16600.0, 20000.0}}) {
        // The gaps between spans are the doors, each 1200 mm wide: 2400 to 3600, 9400 to 10600 and
        // 15400 to 16600 here.
        wall_x(6000, x0, x1);
    }
    for (const auto& [x0, x1] : {std::pair{0.0, 4400.0}, {5600.0, 14400.0}, {15600.0, 20000.0}}) {
        wall_x(8000, x0, x1);
    }
    // Three rooms below the corridor, two above with a door between them.
    wall_y(7000, 0, 6000);
    wall_y(13000, 0, 6000);
    wall_y(10000, 8000, 10400);
    wall_y(10000, 11600, 14000);
    // Furniture, so that no two places look alike.
    const double furniture[][4] = {
        {1200, 1200, 2700, 2100},    {5000, 300, 6800, 900},      {4000, 3500, 4400, 3900},    // room 1
        {9000, 2500, 9500, 3000},    {7200, 1000, 7800, 4000},    {11500, 4200, 12500, 4800},  // room 2
        {15000, 1500, 18000, 2100},  {17400, 2100, 18000, 3500},  {14000, 4300, 14600, 4900},  // room 3
        {1000, 6075, 1400, 6500},    {6500, 7500, 6900, 7925},    {12000, 6075, 12400, 6400},  // corridor
        {18000, 7600, 18500, 7925},                                                            //
        {2000, 10000, 3500, 11000},  {6000, 13400, 9800, 13850},  {7500, 10500, 7900, 10900},  // upper left
        {13000, 12000, 14000, 13000}, {17000, 9500, 17400, 9900}, {19300, 9000, 19850, 13000}, // upper right
    };
    // Rows are x0, y0, x1, y1. In the corridor rows, 6075 and 7925 are the wall faces 6000 + 75
    // and 8000 - 75, so those pieces stand against the walls.
    for (const auto& box : furniture) world.fill(box[0], box[1], box[2], box[3]);
    return world;
}

// These points are tied to the layout in built_in: the leg from (3000, 7000) to (3000, 4800), for
// instance, uses the door between 2400 and 3600. Moving walls or furniture means checking the legs
// again, because simulate throws when the driven robot enters an occupied cell.
std::vector<Waypoint> built_in_path() {
    return {
        {8500, 7000},                                                                 // start, mid corridor
        {15000, 7000}, {15000, 9000}, {16000, 11000}, {12000, 11000},                 // upper right
        {9000, 11000}, {5000, 12200}, {4300, 9800},  {5000, 9000},                    // upper left
        {5000, 7000},  {3000, 7000},                                                  // corridor west
        {3000, 4800},  {3500, 2800},  {5500, 2500},  {5600, 4500}, {3200, 5000},      // room 1
        {3000, 7000},  {6000, 7000},  {9800, 7000},                                   // corridor east
        {10000, 5000}, {10500, 3000}, {10500, 1500}, {8450, 1500}, {8450, 4500},      // room 2
        {9800, 5200},  {10000, 7000}, {11500, 7000},                                  // back past the start
    };
}

std::vector<Waypoint> read_path(const std::string& path) {
    std::vector<Waypoint> waypoints;
    for_each_csv_row(path, [&](const std::vector<std::string_view>& fields, int line) {
        // Columns after the second are ignored.
        if (fields.size() < 2) throw InputError(path, line, "a waypoint needs x_mm,y_mm");
        waypoints.push_back({parse_finite(fields[0], "x_mm", path, line), parse_finite(fields[1], "y_mm", path, line)});
    });
    if (waypoints.size() < 2) throw InputError(path, 0, "a path needs at least two waypoints");
    return waypoints;
}

World World::from_pgm(const std::string& path, double cell_mm) {
    const GrayImage image = read_pgm(path);
    World world(image.width, image.height, cell_mm);
    for (int32_t row = 0; row < image.height; ++row) {
        // In an image three rows high, row 0 becomes cy 2 and row 2 becomes cy 0.
        const int32_t cy = image.height - 1 - row;  // the top row is the highest y
        for (int32_t cx = 0; cx < image.width; ++cx) {
            world.cells_[static_cast<size_t>(cy) * static_cast<size_t>(image.width) + static_cast<size_t>(cx)] =
                image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) + static_cast<size_t>(cx)] < 128;
        }
    }
    return world;
}

}  // namespace tarnwick
