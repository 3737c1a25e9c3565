/* Tarnwick's random generators: SHR3, uniform, and the normal and
 * exponential Ziggurat, with the congruential, multiply-with-carry and KISS
 * generators and two small utilities.
 *
 * Every generator keeps its state in 32-bit words that the caller owns and
 * passes by address; arithmetic on state words is modulo 2^32 and every right
 * shift is logical. The Ziggurat generators read tables that the caller owns
 * and fills once with the matching _setup function; tables filled once serve
 * any number of states. Nothing here is global except timestamp's buffer, so
 * calls with separate states may run in parallel; calls that share a state
 * word must be serialised by the caller.
 *
 * A state word of 0 is a fixed point of SHR3: shr3_seeded then returns 0
 * forever, r4_uni 0.5, r4_nor and r4_exp 0.0. Nothing checks the state.
 *
 * TARNWICK_MACOS_VARIANT (common/variant.h) changes one operation: the normal
 * tail's second logarithm is taken in double precision in the macOS layout
 * and in single precision in the Linux layout. */
#ifndef TARNWICK_RANDOM_ZIGGURAT_H
#define TARNWICK_RANDOM_ZIGGURAT_H

#include <stdint.h>

#include "common/variant.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the Ziggurat tables: 128 layers for the normal, 256 for the
 * exponential distribution. */
enum { R4_NOR_LAYERS = 128, R4_EXP_LAYERS = 256 };

/* One SHR3 xorshift step (13 left, 17 right, 5 left) on *jsr. Returns the
 * sum of the state before and after the step, not the new state alone. */
uint32_t shr3_seeded(uint32_t* jsr);

/* A uniform variate in [0, 1] from one SHR3 step; see r4_uni_value. Both
 * ends are reachable: 0.0 and 1.0 come from sums near 2^31. */
float r4_uni(uint32_t* jsr);

/* The uniform that r4_uni makes of one SHR3 value: the value rounded to
 * single precision, scaled by 2^-32, plus 0.5, reduced modulo 1.0 in double
 * precision and rounded to single precision. */
float r4_uni_value(uint32_t value);

/* Fills the normal tables: thresholds kn, densities fn and widths wn, 128
 * entries each, owned by the caller. Layer 0 is the base strip with the
 * tail beyond 3.442619855899; kn[1] is 0. */
void r4_nor_setup(uint32_t kn[R4_NOR_LAYERS], float fn[R4_NOR_LAYERS], float wn[R4_NOR_LAYERS]);

/* A standard normal variate from the tables of r4_nor_setup. Costs one SHR3
 * step on about 97 % of draws; the rest consume more. */
float r4_nor(uint32_t* jsr, const uint32_t kn[R4_NOR_LAYERS], const float fn[R4_NOR_LAYERS],
             const float wn[R4_NOR_LAYERS]);

/* y of the normal tail test: -ln(u) in single precision, the logarithm taken
 * as this layout takes it (macOS: in double precision, then rounded; Linux:
 * in single precision). An input of 0.0 gives +infinity. */
float r4_nor_tail_y(float u);

/* Fills the exponential tables: thresholds ke, densities fe and widths we,
 * 256 entries each, owned by the caller. The tail starts beyond
 * 7.697117470131487; ke[1] is 0. */
void r4_exp_setup(uint32_t ke[R4_EXP_LAYERS], float fe[R4_EXP_LAYERS], float we[R4_EXP_LAYERS]);

/* A standard exponential variate from the tables of r4_exp_setup; +infinity
 * when the tail draws a uniform of exactly 0.0. */
float r4_exp(uint32_t* jsr, const uint32_t ke[R4_EXP_LAYERS], const float fe[R4_EXP_LAYERS],
             const float we[R4_EXP_LAYERS]);

/* One congruential step, *jcong = 69069 * *jcong + 1234567; returns the new
 * state. */
uint32_t cong_seeded(uint32_t* jcong);

/* One multiply-with-carry step of each word: z with 36969 first, then w with
 * 18000. Returns (z << 16) + w of the new values. */
uint32_t mwc_seeded(uint32_t* w, uint32_t* z);

/* (mwc_seeded(w, z) XOR cong_seeded(jcong)) + shr3_seeded(jsr): one step of
 * each of the three generators. */
uint32_t kiss_seeded(uint32_t* jcong, uint32_t* jsr, uint32_t* w, uint32_t* z);

/* Processor time used by the process, in seconds. */
double cpu_time(void);

/* Prints the local date and time, as "%d %B %Y %I:%M:%S %p" plus a newline,
 * to standard output. A date that does not fit its 40-character buffer (or
 * a clock that cannot be read) prints an empty line. Not thread-safe: it
 * writes a static buffer and uses the process-wide local-time conversion. */
void timestamp(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_RANDOM_ZIGGURAT_H */
