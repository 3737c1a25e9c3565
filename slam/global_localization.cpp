#include "slam/global_localization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/threaded_search.h"

namespace tarnwick {

namespace {

// A scan record over points held elsewhere: the core's distance reads only
// the point arrays and the count.
struct ThinScan {
    std::vector<double> x_mm, y_mm;
    std::vector<int32_t> value;
    Scan record{};
};

// Every obstacle point of scan, or evenly spaced ones when there are more
// than limit.
void thin_out(const Scan& scan, int32_t limit, ThinScan& thin) {
    std::vector<int32_t> obstacles;
    for (int32_t i = 0; i < scan.point_count; ++i) {
        if (scan.point_value[i] == OBSTACLE_VALUE) obstacles.push_back(i);
    }
    const size_t keep = std::min<size_t>(obstacles.size(), static_cast<size_t>(limit));
    for (size_t j = 0; j < keep; ++j) {
        const int32_t i = obstacles[(j * obstacles.size()) / keep];
        thin.x_mm.push_back(scan.point_x_mm[i]);
        thin.y_mm.push_back(scan.point_y_mm[i]);
        thin.value.push_back(OBSTACLE_VALUE);
    }
    thin.record.point_x_mm = thin.x_mm.data();
    thin.record.point_y_mm = thin.y_mm.data();
    thin.record.point_value = thin.value.data();
    thin.record.point_count = static_cast<int32_t>(keep);
    thin.record.span = 1;
}

double heading_gap_degrees(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// The candidates kept in order, each at least separation_mm from every one
// kept before it (or, at one place, a quarter turn apart in heading).
std::vector<PoseCandidate> distinct(const std::vector<PoseCandidate>& sorted, double separation_mm, size_t limit) {
    std::vector<PoseCandidate> kept;
    for (const PoseCandidate& c : sorted) {
        if (kept.size() >= limit) break;
        const bool near = std::any_of(kept.begin(), kept.end(), [&](const PoseCandidate& k) {
            return std::hypot(k.pose.x_mm - c.pose.x_mm, k.pose.y_mm - c.pose.y_mm) < separation_mm &&
                   heading_gap_degrees(k.pose.theta_degrees, c.pose.theta_degrees) < 90.0;
        });
        if (!near) kept.push_back(c);
    }
    return kept;
}

bool better(const PoseCandidate& a, const PoseCandidate& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    // Ties in a fixed order, so the result never depends on the sort.
    if (a.pose.x_mm != b.pose.x_mm) return a.pose.x_mm < b.pose.x_mm;
    if (a.pose.y_mm != b.pose.y_mm) return a.pose.y_mm < b.pose.y_mm;
    return a.pose.theta_degrees < b.pose.theta_degrees;
}

}  // namespace

GlobalLocalizer::GlobalLocalizer(const Map& map, const GlobalSearchSettings& settings)
    : map_(map), settings_(settings) {
    const GlobalSearchSettings& s = settings;
    if (!(s.cell_mm > 0.0) || !std::isfinite(s.cell_mm)) throw std::invalid_argument("the cell size must be positive");
    if (!(s.heading_step_degrees > 0.0) || !(s.heading_step_degrees <= 360.0)) {
        throw std::invalid_argument("the heading step must lie in (0, 360] degrees");
    }
    if (s.wall_value < 0 || s.wall_value > 65535) throw std::invalid_argument("the wall value must lie in 0..65535");
    if (s.screen_points < 1 || s.screen_headings < 0) {
        throw std::invalid_argument("the screen points must be at least 1, the screened headings not negative");
    }
    if (s.coarse_points < 1 || s.candidates < 1 || s.start_candidates < 0 || s.refine_iterations < 0) {
        throw std::invalid_argument("the coarse points and candidates must be at least 1, the iterations not negative");
    }
    const double mm_per_pixel = 1.0 / map.scale_pixels_per_mm;
    factor_ = std::max<int32_t>(1, static_cast<int32_t>(std::lround(s.cell_mm / mm_per_pixel)));
    const int32_t n = map.size_pixels;
    const int32_t f = factor_;
    const int32_t half = f / 2;
    // Coarse cell C is centred on map pixel C * f and covers the map pixels
    // [C * f - half, C * f - half + f).
    const int32_t nc = (n - 1 + half) / f + 1;
    std::vector<uint16_t> darkest(static_cast<size_t>(nc) * nc, std::numeric_limits<uint16_t>::max());
    for (int32_t y = 0; y < n; ++y) {
        const size_t row = static_cast<size_t>((y + half) / f) * static_cast<size_t>(nc);
        const uint16_t* pixels = map.pixels + static_cast<size_t>(y) * static_cast<size_t>(n);
        for (int32_t x = 0; x < n; ++x) {
            const size_t cell = row + static_cast<size_t>((x + half) / f);
            darkest[cell] = std::min(darkest[cell], pixels[x]);
        }
    }
    map_init(&coarse_, nc, (nc * (f * mm_per_pixel)) / 1000.0);
    for (int32_t cy = 0; cy < nc; ++cy) {
        for (int32_t cx = 0; cx < nc; ++cx) {
            uint16_t value = std::numeric_limits<uint16_t>::max();
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t x = cx + dx;
                    const int32_t y = cy + dy;
                    if (x >= 0 && y >= 0 && x < nc && y < nc) {
                        value = std::min(value, darkest[static_cast<size_t>(y) * nc + x]);
                    }
                }
            }
            const size_t cell = static_cast<size_t>(cy) * nc + cx;
            // A wall seen a few times is as much a wall as one seen a
            // hundred times: places the robot passed often would otherwise
            // outscore the rest.
            coarse_.pixels[cell] = (s.wall_value > 0 && value < s.wall_value) ? uint16_t{0} : value;
            // Searched where the map pixel at the cell's centre is free.
            const int64_t x = int64_t{cx} * f;
            const int64_t y = int64_t{cy} * f;
            if (x < n && y < n && (map.pixels[y * n + x] >> 8) >= s.free_byte) {
                free_cells_.push_back(static_cast<int32_t>(cell));
            }
        }
    }
}

GlobalLocalizer::~GlobalLocalizer() { map_free(&coarse_); }

std::vector<PoseCandidate> GlobalLocalizer::search(const Scan& scan, Randomizer* randomizer) const {
    return search(scan, randomizer, settings_.candidates);
}

std::vector<PoseCandidate> GlobalLocalizer::search(const Scan& scan, Randomizer* randomizer,
                                                   int32_t candidates) const {
    if (candidates < 1) throw std::invalid_argument("a global search needs at least one candidate");
    ThinScan thin;
    thin_out(scan, settings_.coarse_points, thin);
    if (thin.record.point_count == 0 || free_cells_.empty()) return {};
    ThinScan screen;
    const bool screening = settings_.screen_headings > 0 && settings_.screen_points < thin.record.point_count;
    if (screening) thin_out(scan, settings_.screen_points, screen);

    // Coarse stage: the best heading at every free cell.
    const int32_t nc = coarse_.size_pixels;
    const double cell_mm = 1.0 / coarse_.scale_pixels_per_mm;
    const int32_t headings = std::max<int32_t>(1, static_cast<int32_t>(std::lround(360.0 / settings_.heading_step_degrees)));
    const double step = 360.0 / headings;
    std::vector<PoseCandidate> coarse;
    coarse.reserve(free_cells_.size());
    std::vector<std::pair<int32_t, int32_t>> screened;  // (screen distance, heading index)
    for (const int32_t cell : free_cells_) {
        const double x_mm = (cell % nc) * cell_mm;
        const double y_mm = (cell / nc) * cell_mm;
        PoseCandidate best{{x_mm, y_mm, 0.0}, -1};
        const auto score = [&](int32_t h) {
            const double theta = (h * step) - 180.0;
            const int32_t d = distance_scan_to_map(&coarse_, &thin.record, Position{x_mm, y_mm, theta});
            if (d >= 0 && (best.distance < 0 || d < best.distance)) best = PoseCandidate{{x_mm, y_mm, theta}, d};
        };
        if (screening) {
            // The few points pick the headings worth the full score; ties
            // keep the lower heading index (the order of a stable sort).
            screened.clear();
            for (int32_t h = 0; h < headings; ++h) {
                const int32_t d =
                    distance_scan_to_map(&coarse_, &screen.record, Position{x_mm, y_mm, (h * step) - 180.0});
                if (d >= 0) screened.push_back({d, h});
            }
            const size_t keep = std::min(screened.size(), static_cast<size_t>(settings_.screen_headings));
            std::partial_sort(screened.begin(), screened.begin() + static_cast<std::ptrdiff_t>(keep), screened.end());
            for (size_t i = 0; i < keep; ++i) score(screened[i].second);
        } else {
            for (int32_t h = 0; h < headings; ++h) score(h);
        }
        if (best.distance >= 0) coarse.push_back(best);
    }
    std::sort(coarse.begin(), coarse.end(), better);
    const std::vector<PoseCandidate> seeds =
        distinct(coarse, settings_.separation_mm, static_cast<size_t>(candidates));

    // Fine stage: the core's search from each seed on the full map.
    std::vector<PoseCandidate> refined;
    for (const PoseCandidate& seed : seeds) {
        const Position pose = rmhc_position_search_threaded(seed.pose, &map_, &scan, 0.5 * cell_mm, 0.5 * step,
                                                            settings_.refine_iterations, randomizer, nullptr);
        const int32_t d = distance_scan_to_map(&map_, &scan, pose);
        if (d >= 0) refined.push_back(PoseCandidate{pose, d});
    }
    std::sort(refined.begin(), refined.end(), better);
    return distinct(refined, 0.5 * settings_.separation_mm, refined.size());
}

}  // namespace tarnwick
