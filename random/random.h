/* The Randomizer: a flat, self-contained normal generator.
 *
 * One block of 1540 bytes without pointers: the three normal Ziggurat tables
 * and the SHR3 state. A caller may allocate random_size() bytes with any
 * allocator, initialise them with random_init, copy the block byte for byte
 * and hold it as an opaque handle. A Randomizer is owned by one caller at a
 * time: every draw changes its state and nothing locks it. */
#ifndef TARNWICK_RANDOM_RANDOM_H
#define TARNWICK_RANDOM_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Randomizer {
    float densities[128];     /* density table f of the normal Ziggurat */
    uint32_t thresholds[128]; /* threshold table k */
    float widths[128];        /* width table w */
    uint32_t seed;            /* SHR3 state: the seed, advanced by every draw */
} Randomizer;

/* 1540: the byte count of a Randomizer. */
size_t random_size(void);

/* Stores the seed's 32-bit pattern (a negative seed as its two's complement)
 * and fills the tables. Overwrites whatever the block held. A seed of 0 makes
 * every draw return the mean. */
void random_init(Randomizer* randomizer, int32_t seed);

/* A Randomizer from the process heap, initialised with seed; release it with
 * random_free. An exhausted heap is fatal (common/fatal.h). */
Randomizer* random_new(int32_t seed);

/* One normal variate: z x deviation + mean, z a single-precision standard
 * normal widened to double, the product before the sum. */
double random_normal(Randomizer* randomizer, double mean, double deviation);

/* A heap copy of the whole block (tables and current state); both then yield
 * the same sequence. Release it with random_free. */
Randomizer* random_copy(const Randomizer* randomizer);

/* Releases a Randomizer made by random_new or random_copy. */
void random_free(Randomizer* randomizer);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_RANDOM_RANDOM_H */
