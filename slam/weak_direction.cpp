#include "slam/weak_direction.h"

#include <cmath>

#include "slam/match_fit.h"

namespace tarnwick {

WeakDirection weak_direction(const Map& map, const Scan& scan, const Position& pose, double probe_mm) {
    WeakDirection weak;
    if (!(probe_mm > 0.0)) return weak;
    auto at = [&](double dx, double dy) {
        return interpolated_score(map, scan, Position{pose.x_mm + dx, pose.y_mm + dy, pose.theta_degrees});
    };
    const double d = probe_mm;
    const double centre = at(0.0, 0.0);
    const double east = at(d, 0.0), west = at(-d, 0.0), north = at(0.0, d), south = at(0.0, -d);
    const double ne = at(d, d), sw = at(-d, -d), nw = at(-d, d), se = at(d, -d);
    for (const double v : {centre, east, west, north, south, ne, sw, nw, se}) {
        if (v < 0.0) return weak;
    }
    // The score's second derivatives by central differences (the common
    // factor 1/d^2 dropped: only the ratio and direction are used).
    const double hxx = (east + west) - (2.0 * centre);
    const double hyy = (north + south) - (2.0 * centre);
    const double hxy = ((ne + sw) - (nw + se)) / 4.0;
    const double mean = (hxx + hyy) / 2.0;
    const double spread = std::hypot((hxx - hyy) / 2.0, hxy);
    const double high = mean + spread, low = mean - spread;
    if (!(high > 0.0)) return weak;
    weak.ratio = low > 0.0 ? low / high : 0.0;
    // The eigenvector of the smaller eigenvalue: at angle phi where
    // tan(2 phi) = 2 hxy / (hxx - hyy) for the larger, plus 90 degrees.
    const double phi = 0.5 * std::atan2(2.0 * hxy, hxx - hyy);
    weak.x = -std::sin(phi);
    weak.y = std::cos(phi);
    return weak;
}

Position hold_along_weak(const Position& pose, const Position& predicted, const WeakDirection& weak,
                         double max_ratio, double weight) {
    if (weak.ratio < 0.0 || !(max_ratio > 0.0) || weak.ratio >= max_ratio || !(weight > 0.0)) return pose;
    const double share = weight * (1.0 - (weak.ratio / max_ratio));
    const double along = ((predicted.x_mm - pose.x_mm) * weak.x) + ((predicted.y_mm - pose.y_mm) * weak.y);
    const double shift = share * along;
    return Position{pose.x_mm + (shift * weak.x), pose.y_mm + (shift * weak.y), pose.theta_degrees};
}

}  // namespace tarnwick
