// random_normal (random/random.h) inlined for the threaded search, which
// draws its candidates ahead on one thread while the others score them, so
// that the draws' cost limits how many threads the search can use. The
// common case of the Ziggurat (one SHR3 step whose value falls inside its
// layer) is done here; anything else goes back to r4_nor from the state
// before the step, so every value and every state is random_normal's.
// Private to the core and its tests.
#ifndef TARNWICK_CORE_NORMAL_DRAW_H
#define TARNWICK_CORE_NORMAL_DRAW_H

#include <cmath>
#include <cstdint>

#include "random/random.h"
#include "random/ziggurat.h"

namespace tarnwick {

// The Randomizer's SHR3 state, held in a register while a batch is drawn.
class NormalDraws {
public:
    explicit NormalDraws(const Randomizer* randomizer)
        : randomizer_(randomizer), seed_(randomizer->seed) {}

    uint32_t seed() const { return seed_; }

    // random_normal(randomizer, mean, deviation) on the state held here.
    double next(double mean, double deviation) {
        const uint32_t old = seed_;
        uint32_t v = old ^ (old << 13);
        v ^= v >> 17;
        v ^= v << 5;
        const uint32_t value = old + v;
        const uint32_t layer = value & 127u;
        const int32_t hz = static_cast<int32_t>(value);
        float z;
        if (std::fabs(static_cast<double>(hz)) < static_cast<double>(randomizer_->thresholds[layer])) {
            seed_ = v;
            z = static_cast<float>(hz) * randomizer_->widths[layer];
        } else {
            z = r4_nor(&seed_, randomizer_->thresholds, randomizer_->densities, randomizer_->widths);
        }
        const double wide = z;
        return wide * deviation + mean;  // the product first, then the sum
    }

private:
    const Randomizer* randomizer_;
    uint32_t seed_;
};

}  // namespace tarnwick

#endif  // TARNWICK_CORE_NORMAL_DRAW_H
