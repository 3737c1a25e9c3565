// Where the keyframes are: a hash grid of square cells over their positions,
// so that the keyframes near a place are found by looking at the few cells
// around it instead of at every keyframe. The back end rebuilds it after
// each optimisation, which moves every keyframe. The result of a query is
// exactly that of a scan over all keyframes with the same distance test.
#ifndef TARNWICK_SLAM_KEYFRAME_INDEX_H
#define TARNWICK_SLAM_KEYFRAME_INDEX_H

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tarnwick {

class KeyframeIndex {
public:
    // cell_m: the cells' side, best about the radius queried.
    explicit KeyframeIndex(double cell_m);

    // Keyframes are numbered 0, 1, ... in the order added.
    void add(double x, double y);
    // Forget every position (the numbering starts again at 0).
    void clear();
    std::size_t size() const { return positions_.size(); }

    // The keyframes numbered at most `newest` whose distance to (x, y) is at
    // most radius (std::hypot, as a scan would compare it), in ascending
    // order.
    std::vector<int32_t> within(double x, double y, double radius, int32_t newest) const;

private:
    struct Position {
        double x;
        double y;
    };
    int64_t cell_of(double coordinate) const;
    static uint64_t key(int64_t column, int64_t row);

    double cell_m_;
    std::vector<Position> positions_;
    std::unordered_map<uint64_t, std::vector<int32_t>> cells_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_KEYFRAME_INDEX_H
