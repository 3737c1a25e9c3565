/*
 * Scores an estimated trajectory against a true one, in millimetres and degrees. The poses are
 * first paired by time, and both error measures then work on that one list of pairs. The absolute
 * error fits a single rotation and translation to the paired positions and measures the distances
 * left over; headings play no part in it. The relative error compares motions between pairs and is
 * where headings count. The truth must be sorted by timestamp, because the pairing searches it by
 * bisection.
 */
#include "io/evaluate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "io/angles.h"
#include "core/exact_math.h"

namespace tarnwick {

namespace {

// b seen from a: inverse(a) composed with b.
Position relative(const Position& a, const Position& b) {
    // Turns the world difference by minus a's heading, so x runs along a's own direction. With a
    // at (0, 0) heading 90 and b at (0, 100), c is 0 and s is 1, giving (100, 0): 100 mm straight
    // ahead. The heading difference is left unwrapped for the caller.
    const double c = std::cos(exact::radians(a.theta_degrees));
    const double s = std::sin(exact::radians(a.theta_degrees));
    const double dx = b.x_mm - a.x_mm;
    const double dy = b.y_mm - a.y_mm;
    return Position{(c * dx) + (s * dy), (c * dy) - (s * dx), b.theta_degrees - a.theta_degrees};
}

// Index pairs (estimate, truth) of poses matched by nearest timestamp.
std::vector<std::pair<size_t, size_t>> match(const std::vector<TimedPose>& estimate,
                                             const std::vector<TimedPose>& truth, double tolerance_s) {
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < estimate.size(); ++i) {
        const double t = estimate[i].timestamp_s;
        // The first truth pose at or after t; the nearest in time is either this one or the one
        // just before it.
        const auto after = std::lower_bound(truth.begin(), truth.end(), t,
                                            [](const TimedPose& p, double time) { return p.timestamp_s < time; });
        size_t best = truth.size();
        double best_gap = tolerance_s;
        // At the front there is no earlier pose, so end() stands in for it and is skipped below.
        // An empty truth gives end() twice and no match.
        for (auto it : {after, after == truth.begin() ? truth.end() : after - 1}) {
            if (it == truth.end()) continue;
            const double gap = std::fabs(it->timestamp_s - t);
            // A gap equal to the tolerance still matches. On a tie the earlier pose wins because
            // it is tried second: for t = 1.0 with truths at 0.75 and 1.25 and a tolerance of 0.5,
            // the one at 0.75 is kept.
            if (gap <= best_gap) {
                best_gap = gap;
                best = static_cast<size_t>(it - truth.begin());
            }
        }
        if (best < truth.size()) pairs.emplace_back(i, best);
    }
    return pairs;
}

}  // namespace

Evaluation evaluate(const std::vector<TimedPose>& estimate, const std::vector<TimedPose>& truth,
                    const EvaluateOptions& options) {
    // Checked before the conversion to size_t further down, which would turn a negative step into
    // a huge one.
    if (options.rpe_delta < 1) throw std::invalid_argument("the relative error's step must be at least 1");
    const auto pairs = match(estimate, truth, options.max_time_difference_s);
    if (pairs.size() < 2) {
        throw std::invalid_argument("only " + std::to_string(pairs.size()) +
                                    " poses match the truth in time; at least 2 are needed");
    }
    Evaluation result;
    result.matched = pairs.size();
    result.estimate_poses = estimate.size();
    result.truth_poses = truth.size();

    // Least-squares rigid alignment in the plane: centre both point sets,
    // the rotation from the summed dot and cross products, then the
    // translation that maps the estimate's centroid onto the truth's.
    const double n = static_cast<double>(pairs.size());
    double ex = 0.0, ey = 0.0, tx = 0.0, ty = 0.0;
    for (const auto& [i, j] : pairs) {
        ex += estimate[i].pose.x_mm;
        ey += estimate[i].pose.y_mm;
        tx += truth[j].pose.x_mm;
        ty += truth[j].pose.y_mm;
    }
    ex /= n;
    ey /= n;
    tx /= n;
    ty /= n;
    double theta = 0.0;
    if (options.align) {
        double dot = 0.0, cross = 0.0;
        for (const auto& [i, j] : pairs) {
            const double px = estimate[i].pose.x_mm - ex, py = estimate[i].pose.y_mm - ey;
            const double qx = truth[j].pose.x_mm - tx, qy = truth[j].pose.y_mm - ty;
            // An estimate offset of (1, 0) against a truth offset of (0, 1) adds 0 to dot and 1 to
            // cross, and atan2(1, 0) is a turn of 90 degrees.
            dot += px * qx + py * qy;
            cross += px * qy - py * qx;
        }
        theta = std::atan2(cross, dot);
    }
    const double c = std::cos(theta), s = std::sin(theta);
    result.align_theta_degrees = exact::degrees(theta);
    // The rotation is about the frame's origin, not the centroid, so the rotated centroid is
    // subtracted. At 90 degrees, an estimate centroid of (10, 0) turns to (0, 10); a truth
    // centroid of (5, 5) then needs a shift of (5, -5).
    result.align_x_mm = options.align ? tx - (c * ex - s * ey) : 0.0;
    result.align_y_mm = options.align ? ty - (s * ex + c * ey) : 0.0;

    double squares = 0.0, sum = 0.0;
    for (const auto& [i, j] : pairs) {
        const Position& p = estimate[i].pose;
        const double x = c * p.x_mm - s * p.y_mm + result.align_x_mm;
        const double y = s * p.x_mm + c * p.y_mm + result.align_y_mm;
        const double error = std::hypot(x - truth[j].pose.x_mm, y - truth[j].pose.y_mm);
        squares += error * error;
        sum += error;
        // std::max keeps its first argument when the error is NaN, so the maximum alone could hide
        // one; the two sums carry it on to the finite check at the end.
        result.ate_max_mm = std::max(result.ate_max_mm, error);
    }
    result.ate_rmse_mm = std::sqrt(squares / n);
    result.ate_mean_mm = sum / n;

    // Relative pose error: the estimate's motion seen from the truth's.
    double translation_squares = 0.0, rotation_squares = 0.0;
    const size_t delta = static_cast<size_t>(options.rpe_delta);
    // The stretches overlap and count matches, not seconds: 5 pairs with a step of 2 give the 3
    // stretches 0-2, 1-3 and 2-4.
    for (size_t k = 0; k + delta < pairs.size(); ++k) {
        const Position moved = relative(estimate[pairs[k].first].pose, estimate[pairs[k + delta].first].pose);
        const Position truly = relative(truth[pairs[k].second].pose, truth[pairs[k + delta].second].pose);
        const Position error = relative(truly, moved);
        translation_squares += error.x_mm * error.x_mm + error.y_mm * error.y_mm;
        // Both headings are plain differences: from 179 to -179 is -358 for one trajectory, while
        // a turn of 2 written without the wrap stays 2. Their difference of 360 must count as no
        // error.
        const double turn = wrap_degrees(error.theta_degrees);
        rotation_squares += turn * turn;
        ++result.rpe_pairs;
    }
    // Reached when the step is at least the number of pairs; it also keeps the divisions below
    // from dividing by zero.
    if (result.rpe_pairs == 0) {
        throw std::invalid_argument("the relative error's step of " + std::to_string(options.rpe_delta) +
                                    " poses leaves no pair among the " + std::to_string(pairs.size()) +
                                    " matched poses");
    }
    result.rpe_translation_rmse_mm = std::sqrt(translation_squares / result.rpe_pairs);
    result.rpe_rotation_rmse_degrees = std::sqrt(rotation_squares / result.rpe_pairs);
    // Coordinates near the limits of a double overflow in the squares.
    for (const double value : {result.align_x_mm, result.align_y_mm, result.ate_rmse_mm, result.ate_mean_mm,
                               result.ate_max_mm, result.rpe_translation_rmse_mm, result.rpe_rotation_rmse_degrees}) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("the errors are not finite: the coordinates are too large to compare");
        }
    }
    return result;
}

}  // namespace tarnwick
