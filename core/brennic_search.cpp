/* The position search: random-mutation hill climbing over poses.
 *
 * Candidates are drawn from normal distributions around a centre pose and
 * scored with distance_scan_to_map; a strictly lower distance makes the
 * candidate the best pose. Once more than a third of the allowance of
 * failures has passed and the best distance has fallen since the last
 * narrowing, the search narrows: both deviations are halved, the centre moves
 * to the best pose and the failure count starts again. It ends when the
 * failure count reaches the allowance without such an improvement. */
#include <cstdint>

#include "core/brennic.h"
#include "random/random.h"

namespace {

Position search(Position start, const Map* map, const Scan* scan, double deviation_xy_mm,
                double deviation_theta_degrees, int32_t iteration_limit,
                Randomizer* randomizer) {
    int32_t current = distance_scan_to_map(map, scan, start);
    int32_t last = current; /* the distance at the last narrowing */

    Position centre = start;
    Position best = start;
    int32_t failures = 0;
    double sxy = deviation_xy_mm;
    double sth = deviation_theta_degrees;

    if (iteration_limit <= 0) {
        return start; /* no draw is made */
    }
    const int32_t third = iteration_limit / 3; /* truncated toward zero */

    for (;;) {
        /* Always three draws per pass, in this order, whatever the outcome. */
        Position candidate;
        candidate.x_mm = random_normal(randomizer, centre.x_mm, sxy);
        candidate.y_mm = random_normal(randomizer, centre.y_mm, sxy);
        candidate.theta_degrees = random_normal(randomizer, centre.theta_degrees, sth);

        /* Strictly better only: an equal distance fails, and -1 (no fit) never
         * wins. A success leaves the failure count as it is. */
        const int32_t d = distance_scan_to_map(map, scan, candidate);
        if (d >= 0 && d < current) {
            best = candidate;
            current = d;
        } else {
            ++failures;
        }

        if (failures > third && current < last) {
            /* Narrow: halve both deviations, recentre on the best pose. */
            sxy *= 0.5;
            sth *= 0.5;
            centre = best;
            last = current;
            failures = 0;
        } else if (failures >= iteration_limit) {
            break;
        }
    }
    return best;
}

}  // namespace

#if TARNWICK_MACOS_VARIANT
/* The laser record only completes the macOS calling convention; it is not read. */
extern "C" Position rmhc_position_search(Position start, Laser /* laser */, const Map* map,
                                         const Scan* scan, double deviation_xy_mm,
                                         double deviation_theta_degrees,
                                         int32_t iteration_limit, Randomizer* randomizer) {
    return search(start, map, scan, deviation_xy_mm, deviation_theta_degrees, iteration_limit,
                  randomizer);
}
#else
extern "C" Position rmhc_position_search(Position start, const Map* map, const Scan* scan,
                                         double deviation_xy_mm, double deviation_theta_degrees,
                                         int32_t iteration_limit, Randomizer* randomizer) {
    return search(start, map, scan, deviation_xy_mm, deviation_theta_degrees, iteration_limit,
                  randomizer);
}
#endif
