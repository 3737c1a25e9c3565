// The Randomizer: the normal Ziggurat's tables and its SHR3 state in one
// flat block, so that any allocator can hold it and a byte copy clones it.
#include "random/random.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "random/ziggurat.h"

// Callers allocate random_size() bytes and copy the block whole: the layout
// is part of the interface.
static_assert(sizeof(Randomizer) == 1540, "a Randomizer is 1540 bytes without gaps");
static_assert(offsetof(Randomizer, densities) == 0, "densities first");
static_assert(offsetof(Randomizer, thresholds) == 512, "thresholds after the 128 densities");
static_assert(offsetof(Randomizer, widths) == 1024, "widths after the 128 thresholds");
static_assert(offsetof(Randomizer, seed) == 1536, "the state last");
static_assert(sizeof(Randomizer::densities) / sizeof(float) == R4_NOR_LAYERS, "one density per normal layer");

extern "C" size_t random_size(void) {
    return sizeof(Randomizer);
}

extern "C" void random_init(Randomizer* randomizer, int32_t seed) {
    randomizer->seed = static_cast<uint32_t>(seed);  // two's-complement pattern of a negative seed
    r4_nor_setup(randomizer->thresholds, randomizer->densities, randomizer->widths);
}

extern "C" Randomizer* random_new(int32_t seed) {
    Randomizer* randomizer = static_cast<Randomizer*>(safe_malloc(sizeof(Randomizer)));
    random_init(randomizer, seed);
    return randomizer;
}

extern "C" double random_normal(Randomizer* randomizer, double mean, double deviation) {
    const double z = r4_nor(&randomizer->seed, randomizer->thresholds, randomizer->densities, randomizer->widths);
    return z * deviation + mean;  // product first, then the sum
}

extern "C" Randomizer* random_copy(const Randomizer* randomizer) {
    Randomizer* copy = static_cast<Randomizer*>(safe_malloc(sizeof(Randomizer)));
    std::memcpy(copy, randomizer, sizeof(Randomizer));
    return copy;
}

extern "C" void random_free(Randomizer* randomizer) {
    std::free(randomizer);
}
