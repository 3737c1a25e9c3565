#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarnwick {

// The middle value (the upper of the two middle ones for an even count);
// the values are taken by copy, since finding it reorders them.
inline double median_of(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace tarnwick
