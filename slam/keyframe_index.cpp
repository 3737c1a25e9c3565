/*
 * Answers radius queries over numbered positions by bucketing them into square cells. add() stores
 * each position and files its number under its cell, so positions_ and cells_ must change
 * together. within() visits the cells that cover the query's bounding square and tests the real
 * distance.
 */
#include "slam/keyframe_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarnwick {

KeyframeIndex::KeyframeIndex(double cell_m) : cell_m_(cell_m) {
    if (!(cell_m > 0.0)) throw std::invalid_argument("a keyframe index needs cells of a positive size");
}

// Floor, not truncation: with cells of 2, -0.5 falls in cell -1 and 0.5 in cell 0.
int64_t KeyframeIndex::cell_of(double coordinate) const {
    return static_cast<int64_t>(std::floor(coordinate / cell_m_));
}

uint64_t KeyframeIndex::key(int64_t column, int64_t row) {
    // Two 32-bit halves: cells of a metre or more cover any site on Earth.
    return (static_cast<uint64_t>(static_cast<uint32_t>(column)) << 32) | static_cast<uint32_t>(row);
}

void KeyframeIndex::add(double x, double y) {
    const int32_t number = static_cast<int32_t>(positions_.size());
    positions_.push_back({x, y});
    cells_[key(cell_of(x), cell_of(y))].push_back(number);
}

void KeyframeIndex::clear() {
    positions_.clear();
    cells_.clear();
}

std::vector<int32_t> KeyframeIndex::within(double x, double y, double radius, int32_t newest) const {
    std::vector<int32_t> found;
    // Written as a negation so that a NaN radius also returns nothing.
    if (!(radius >= 0.0)) return found;
    for (int64_t row = cell_of(y - radius); row <= cell_of(y + radius); ++row) {
        for (int64_t column = cell_of(x - radius); column <= cell_of(x + radius); ++column) {
            const auto cell = cells_.find(key(column, row));
            if (cell == cells_.end()) continue;
            for (const int32_t k : cell->second) {
                if (k > newest) break;  // a cell lists its keyframes in ascending order
                if (std::hypot(positions_[k].x - x, positions_[k].y - y) <= radius) found.push_back(k);
            }
        }
    }
    // Numbers ascend only inside one cell, so the combined list needs sorting.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace tarnwick
