/*
 * Keeps the wall points of a few recent sweeps in world coordinates and fits a new sweep to them
 * by Gauss-Newton steps on point-to-line distances. Adding a sweep finds normals for its obstacle
 * points, lays it at its pose and rebuilds the cell index over all kept sweeps. Refining moves a
 * trial pose away from the start, looks up fresh partners in that index at each step, and hands
 * back the start unless the steps settle close to it. It changes no state, so its result rests on
 * the sweeps added before.
 */
#include "slam/local_icp.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/exact_math.h"

namespace tarnwick {

namespace {

// A point's neighbours in its sweep: so many each side, near enough that
// they can lie on its wall (a fixed part of the range covers the widening
// beam spacing).
constexpr int32_t kNeighbours = 2;
constexpr double kNeighbourFloorMm = 100.0;
// The floor rules up to 100 / 0.08 = 1250 mm of range; at 5 m the reach is 400 mm.
constexpr double kNeighbourPerRange = 0.08;
// The neighbours lie on a line when their spread across it is at most this
// part of their spread along it (the eigenvalues of their scatter).
constexpr double kLineRatio = 0.1;
// A step this small ends the refinement: converged.
constexpr double kStillMm = 0.1;
// At 5 m from the sensor this turn moves a point by 0.1 mm, the same as kStillMm.
constexpr double kStillRadians = 2e-5;
// The lever that turns a heading into millimetres for the start's pull: a
// pair a metre away holds the heading as one on the axis holds x.
constexpr double kLeverMm = 1000.0;

}  // namespace

std::vector<Normal> sweep_normals(const Scan& scan) {
    std::vector<double> xs, ys;
    for (int32_t i = 0; i < scan.point_count; ++i) {
        // Neighbours are counted among obstacle points only, so two of them may have other points
        // between them in the scan; the reach test below drops those too far apart.
        if (scan.point_value[i] != OBSTACLE_VALUE) continue;
        xs.push_back(scan.point_x_mm[i]);
        ys.push_back(scan.point_y_mm[i]);
    }
    const int32_t n = static_cast<int32_t>(xs.size());
    std::vector<Normal> normals(xs.size(), Normal{0.0, 0.0});
    for (int32_t i = 0; i < n; ++i) {
        const double reach = std::max(kNeighbourFloorMm, kNeighbourPerRange * std::hypot(xs[i], ys[i]));
        double sx = 0.0, sy = 0.0;
        int32_t count = 0;
        int32_t near[2 * kNeighbours + 1];
        // The window includes the point itself, which is why near has room for 2 * kNeighbours + 1
        // entries. At the ends of the sweep it is cut short, not wrapped round.
        for (int32_t j = std::max(0, i - kNeighbours); j <= std::min(n - 1, i + kNeighbours); ++j) {
            if (std::hypot(xs[j] - xs[i], ys[j] - ys[i]) > reach) continue;
            near[count++] = j;
            sx += xs[j];
            sy += ys[j];
        }
        // Two points lie on a line whatever they are, so at least three are needed to tell a wall.
        if (count < 3) continue;
        const double mx = sx / count, my = sy / count;
        double cxx = 0.0, cxy = 0.0, cyy = 0.0;
        for (int32_t k = 0; k < count; ++k) {
            const double dx = xs[near[k]] - mx, dy = ys[near[k]] - my;
            cxx += dx * dx;
            cxy += dx * dy;
            cyy += dy * dy;
        }
        // The scatter's eigenvalues; the line runs along the larger one's
        // eigenvector, the normal across it.
        const double half_trace = 0.5 * (cxx + cyy);
        const double root = std::hypot(0.5 * (cxx - cyy), cxy);
        const double larger = half_trace + root, smaller = half_trace - root;
        // The first test drops points that all coincide, and NaN. For points at x = 0, 100 and 200
        // on one y, cxx is 20000 and the rest 0, so larger is 20000, smaller 0, and the normal
        // becomes (0, 1).
        if (!(larger > 0.0) || smaller > kLineRatio * larger) continue;
        const double along = 0.5 * std::atan2(2.0 * cxy, cxx - cyy);
        // The sign is not turned towards the sensor. It does not matter to refine, where the
        // residual and its derivative change sign together and their products stay the same.
        normals[static_cast<size_t>(i)] = Normal{-std::sin(along), std::cos(along)};
    }
    return normals;
}

LocalIcp::LocalIcp(const LocalIcpSettings& settings) : settings_(settings) {
    // A cell at least as wide as the reach lets nearest find every partner in the 3 by 3 cells
    // around a point. The minimum of 1 keeps the divisions by the cell width valid for a reach of
    // 0.
    cell_mm_ = std::max(1.0, settings_.reach_mm);
}

bool LocalIcp::add(const Scan& scan, const Position& pose) {
    if (settings_.sweeps <= 0) return false;
    if (!sweeps_.empty()) {
        // Measured from the last sweep kept, not the last one offered, so slow motion adds up
        // until it is enough.
        const Position& last = sweeps_.back().pose;
        const bool moved = std::hypot(pose.x_mm - last.x_mm, pose.y_mm - last.y_mm) >= settings_.spacing_mm;
        // The remainder takes the short way round: from 359 to 1 degree is a turn of 2, not 358.
        const bool turned =
            std::fabs(std::remainder(pose.theta_degrees - last.theta_degrees, 360.0)) >= settings_.spacing_degrees;
        const bool spaced = settings_.spacing_mm > 0.0 || settings_.spacing_degrees > 0.0;
        // A limit of 0 is switched off rather than met at once, so with only one limit set the
        // other cannot let a sweep in.
        if (spaced && !((settings_.spacing_mm > 0.0 && moved) || (settings_.spacing_degrees > 0.0 && turned))) {
            return false;
        }
    }
    const std::vector<Normal> normals = sweep_normals(scan);
    const double theta = exact::radians(pose.theta_degrees);
    const double c = std::cos(theta), s = std::sin(theta);
    Sweep sweep{pose, {}};
    size_t k = 0;
    for (int32_t i = 0; i < scan.point_count; ++i) {
        if (scan.point_value[i] != OBSTACLE_VALUE) continue;
        // k must advance for every obstacle point, also those without a normal, because
        // sweep_normals returns one entry for each in the same order. Its filter and the one above
        // have to stay alike.
        const Normal n = normals[k++];
        if (n.nx == 0.0 && n.ny == 0.0) continue;
        const double px = scan.point_x_mm[i], py = scan.point_y_mm[i];
        // The point is rotated and moved, the normal only rotated.
        sweep.points.push_back(Point{((c * px) - (s * py)) + pose.x_mm, ((s * px) + (c * py)) + pose.y_mm,
                                     (c * n.nx) - (s * n.ny), (s * n.nx) + (c * n.ny)});
    }
    if (static_cast<int32_t>(sweeps_.size()) >= settings_.sweeps) sweeps_.erase(sweeps_.begin());
    sweeps_.push_back(std::move(sweep));
    // Dropping a sweep shifts the positions of the others' points, so the index is built anew;
    // numbers from nearest hold only until then.
    rebuild_index();
    return true;
}

void LocalIcp::rebuild_index() {
    std::vector<Point> all;
    for (const Sweep& sweep : sweeps_) all.insert(all.end(), sweep.points.begin(), sweep.points.end());
    points_.clear();
    keys_.clear();
    // The bounds keep their old values here, which is harmless because nearest returns first on an
    // empty index.
    if (all.empty()) return;
    std::vector<int64_t> cx(all.size()), cy(all.size());
    int64_t high_x = 0, high_y = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Floor, not truncation, so that the cells on both sides of zero stay apart: -0.5 goes to
        // cell -1 and 0.5 to cell 0.
        cx[i] = static_cast<int64_t>(std::floor(all[i].x_mm / cell_mm_));
        cy[i] = static_cast<int64_t>(std::floor(all[i].y_mm / cell_mm_));
        if (i == 0 || cx[i] < low_x_) low_x_ = cx[i];
        if (i == 0 || cy[i] < low_y_) low_y_ = cy[i];
        if (i == 0 || cx[i] > high_x) high_x = cx[i];
        if (i == 0 || cy[i] > high_y) high_y = cy[i];
    }
    columns_ = high_x - low_x_ + 1;
    rows_ = high_y - low_y_ + 1;
    std::vector<int64_t> key(all.size());
    // Cells are numbered row by row, so neighbouring columns of a row have consecutive keys. With
    // 10 columns, row 2 and column 3 give 23.
    for (size_t i = 0; i < all.size(); ++i) key[i] = ((cy[i] - low_y_) * columns_) + (cx[i] - low_x_);
    std::vector<size_t> order(all.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable: points of one cell keep the order they were kept in.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    points_.reserve(all.size());
    keys_.reserve(all.size());
    for (const size_t i : order) {
        points_.push_back(all[i]);
        keys_.push_back(key[i]);
    }
}

int32_t LocalIcp::nearest(double x_mm, double y_mm) const {
    if (points_.empty() || !std::isfinite(x_mm) || !std::isfinite(y_mm)) return -1;
    // Kept as doubles until the range test has passed, as converting a value too large for int64_t
    // is undefined. The test leaves a margin of one cell, since a point just outside can still
    // pair with the border cells.
    const double fx = std::floor(x_mm / cell_mm_), fy = std::floor(y_mm / cell_mm_);
    // Far beyond the index: no cell near.
    if (fx < double(low_x_ - 1) || fx > double(low_x_ + columns_) || fy < double(low_y_ - 1) ||
        fy > double(low_y_ + rows_)) {
        return -1;
    }
    const int64_t column = static_cast<int64_t>(fx) - low_x_, row = static_cast<int64_t>(fy) - low_y_;
    const int64_t first_column = std::max<int64_t>(0, column - 1);
    const int64_t last_column = std::min<int64_t>(columns_ - 1, column + 1);
    if (first_column > last_column) return -1;
    const double reach2 = settings_.reach_mm * settings_.reach_mm;
    // Starting at the squared reach makes the comparison below the range test as well; its second
    // half lets in a first point lying exactly at the reach.
    double best2 = reach2;
    int32_t best = -1;
    for (int64_t r = std::max<int64_t>(0, row - 1); r <= std::min<int64_t>(rows_ - 1, row + 1); ++r) {
        const int64_t from = (r * columns_) + first_column, to = (r * columns_) + last_column;
        // One search finds the row's first cell, and the loop then runs through up to three
        // adjacent cells, as their keys follow each other.
        auto it = std::lower_bound(keys_.begin(), keys_.end(), from);
        for (; it != keys_.end() && *it <= to; ++it) {
            const size_t i = static_cast<size_t>(it - keys_.begin());
            const double dx = points_[i].x_mm - x_mm, dy = points_[i].y_mm - y_mm;
            const double d2 = (dx * dx) + (dy * dy);
            // Strictly nearer: a tie keeps the point met first, in the index's order.
            if (d2 < best2 || (best < 0 && d2 <= reach2)) {
                best2 = d2;
                best = static_cast<int32_t>(i);
            }
        }
    }
    return best;
}

LocalIcpResult LocalIcp::refine(const Scan& scan, const Position& start) const {
    LocalIcpResult result;
    result.pose = start;
    if (points_.empty() || settings_.iterations <= 0) return result;
    // A sweep of 200 obstacle points needs 60 pairs at the default fraction, one of 20 still needs
    // 10.
    const double min_pairs = std::max(10.0, settings_.min_pair_fraction * scan.obstacle_count);

    const double x0 = start.x_mm, y0 = start.y_mm, t0 = exact::radians(start.theta_degrees);
    double x = x0, y = y0, t = t0;
    const double hold = settings_.hold_points;
    const double robust2 = settings_.robust_mm * settings_.robust_mm;
    for (int32_t step = 0; step < settings_.iterations; ++step) {
        const double c = std::cos(t), s = std::sin(t);
        Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        int32_t pairs = 0;
        double squares = 0.0;
        for (int32_t i = 0; i < scan.point_count; ++i) {
            if (scan.point_value[i] != OBSTACLE_VALUE) continue;
            const double px = scan.point_x_mm[i], py = scan.point_y_mm[i];
            const double rx = (c * px) - (s * py), ry = (s * px) + (c * py);  // rotated, not moved
            const double wx = rx + x, wy = ry + y;
            // Partners are looked up again at every step, because the nearest point can change as
            // the pose moves.
            const int32_t q = nearest(wx, wy);
            if (q < 0) continue;
            const Point& p = points_[static_cast<size_t>(q)];
            // Only the distance across the line counts; sliding along a wall costs nothing.
            const double residual = (p.nx * (wx - p.x_mm)) + (p.ny * (wy - p.y_mm));
            // With a scale of 40 mm, a residual of 40 weighs 0.5 and one of 120 only 0.1.
            const double weight = 1.0 / (1.0 + ((residual * residual) / robust2));
            // d(residual) / d(x, y, heading in radians).
            const Eigen::Vector3d j(p.nx, p.ny, (p.ny * rx) - (p.nx * ry));
            h.noalias() += (weight * j) * j.transpose();
            g.noalias() += (weight * residual) * j;
            ++pairs;
            squares += residual * residual;
        }
        // Stored before the refusal below, so a refused result still tells how many pairs there
        // were. Both values belong to the pose before this step's move.
        result.pairs = pairs;
        result.rms_mm = pairs > 0 ? std::sqrt(squares / pairs) : 0.0;
        if (pairs < min_pairs) return result;
        // The start pulls gently: where the points leave a direction free
        // (along a corridor), the search's pose decides it.
        h(0, 0) += hold;
        h(1, 1) += hold;
        h(2, 2) += hold * kLeverMm * kLeverMm;
        // The pull is towards the start, not the previous step, so it grows with the total shift.
        g(0) += hold * (x - x0);
        g(1) += hold * (y - y0);
        g(2) += hold * kLeverMm * kLeverMm * (t - t0);
        const Eigen::Vector3d delta = -h.ldlt().solve(g);
        if (!delta.allFinite()) return result;
        x += delta(0);
        y += delta(1);
        t += delta(2);
        result.steps = step + 1;
        if (std::hypot(delta(0), delta(1)) < kStillMm && std::fabs(delta(2)) < kStillRadians) {
            result.converged = true;
            break;
        }
    }
    // Running out of iterations ends here too, with the start as the pose but the step count and
    // pairs filled in.
    if (!result.converged) return result;
    const double turn_degrees = exact::degrees(t - t0);
    if (std::hypot(x - x0, y - y0) > settings_.max_shift_mm || std::fabs(turn_degrees) > settings_.max_turn_degrees) {
        return result;
    }
    // Adding the turn to the start's own degrees keeps its count of full turns: 725 with a turn of
    // 0.5 gives 725.5.
    result.pose = Position{x, y, start.theta_degrees + turn_degrees};
    result.accepted = true;
    return result;
}

}  // namespace tarnwick
