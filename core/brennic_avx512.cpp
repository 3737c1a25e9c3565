/* The scan-to-map distance's point loop in AVX-512: sixteen points per pass.
 *
 * Each lane does what the scalar reference (core/brennic_sisd.cpp) does for
 * one point, with the same IEEE operations in the same order: the product
 * px*kc, plus kx, minus the product py*ks, plus 0.5, then floor (a rounding
 * toward negative infinity), for the column; px*ks, plus ky, plus py*kc, plus
 * 0.5, then floor, for the row. This file is compiled with -mavx512f only: no
 * FMA, and the build forbids contraction, so no product is fused into its sum.
 *
 * Pixels are read by a masked 32-bit gather, two pixels per lane, the wanted
 * one in the low half. The last pixel of the map has no neighbour after it, so
 * that lane reads the pair ending at it and takes the high half: no read
 * leaves the pixel array. A map of one pixel has no pair at all and goes to
 * the scalar loop. */
#include <immintrin.h>

#include <cstdint>

#include "core/brennic.h"
#include "core/distance_kernels.h"

// GCC 12's AVX-512 intrinsics start many results from a deliberately
// uninitialised register (_mm512_undefined_*), and the compiler then warns
// about its own header. The warning says nothing about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tarnwick {

namespace {

// The conversion to 32 bits rounds toward negative infinity: the floor and
// the conversion in one instruction, exact for every floor that has a 32-bit
// form. Anything without one (NaN, infinite, too large) converts to
// INT32_MIN, which is off the map just as the scalar loop rules.
constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

struct Constants {
    __m512d kc, ks, kx, ky, half;
    __m512i size, minus_one, last_pixel, sixteen, low_half;
};

/* floor(((px*kc) + kx) - (py*ks) + 0.5): the column, in the scalar order. */
inline __m256i column8(const Constants& k, __m512d px, __m512d py) {
    const __m512d v = _mm512_add_pd(
        _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(px, k.kc), k.kx), _mm512_mul_pd(py, k.ks)),
        k.half);
    return _mm512_cvt_roundpd_epi32(v, kFloor);
}

/* floor(((px*ks) + ky) + (py*kc) + 0.5): the row, in the scalar order. */
inline __m256i row8(const Constants& k, __m512d px, __m512d py) {
    const __m512d v = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(px, k.ks), k.ky), _mm512_mul_pd(py, k.kc)),
        k.half);
    return _mm512_cvt_roundpd_epi32(v, kFloor);
}

/* The sixteen unsigned 32-bit lane sums, added up in 64 bits. */
inline int64_t widen_and_add(__m512i lanes) {
    const __m512i low = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(lanes));
    const __m512i high = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(lanes, 1));
    return _mm512_reduce_add_epi64(_mm512_add_epi64(low, high));
}

// A lane adds at most 65535 a pass, so 65536 passes fit its 32 bits; the lane
// sums go into the 64-bit sum that often, and at the end.
constexpr int32_t kPassesPerFlush = 65536;

inline __m512i join(__m256i low, __m256i high) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

/* Adds the pixels under sixteen points to the sixteen 32-bit lane sums and
 * returns how many landed on the map; live marks the lanes that hold obstacle
 * points. */
inline int32_t accumulate(__m512i& lanes, const Constants& k, const uint16_t* pixels,
                          __m512d px_low, __m512d px_high, __m512d py_low, __m512d py_high,
                          __mmask16 live) {
    const __m512i column = join(column8(k, px_low, py_low), column8(k, px_high, py_high));
    const __m512i row = join(row8(k, px_low, py_low), row8(k, px_high, py_high));

    // 0 <= column < size and 0 <= row < size.
    __mmask16 on = _mm512_mask_cmpgt_epi32_mask(live, column, k.minus_one);
    on = _mm512_mask_cmpgt_epi32_mask(on, k.size, column);
    on = _mm512_mask_cmpgt_epi32_mask(on, row, k.minus_one);
    on = _mm512_mask_cmpgt_epi32_mask(on, k.size, row);

    // row * size + column, below 46340^2 on the lanes that are read.
    const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(row, k.size), column);
    const __mmask16 at_last = _mm512_cmpeq_epi32_mask(index, k.last_pixel);
    const __m512i pair = _mm512_mask_sub_epi32(index, at_last, index, _mm512_set1_epi32(1));
    const __m512i shift = _mm512_maskz_mov_epi32(at_last, k.sixteen);
    // Scale 2: the pair's offset counts 16-bit pixels. Lanes off the map read
    // nothing and stay 0.
    const __m512i words =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), on, pair, pixels, 2);
    const __m512i pixel = _mm512_and_si512(_mm512_srlv_epi32(words, shift), k.low_half);

    lanes = _mm512_add_epi32(lanes, pixel);
    return __builtin_popcount(on);
}

/* The sum over all points or, when bounded, until sum * 1024 reaches limit
 * at the start of a block of kBoundedBlock points. */
template <bool bounded>
DistanceSum sum_points(const DistanceInputs& in, int64_t limit) {
    Constants k;
    k.kc = _mm512_set1_pd(in.kc);
    k.ks = _mm512_set1_pd(in.ks);
    k.kx = _mm512_set1_pd(in.kx);
    k.ky = _mm512_set1_pd(in.ky);
    k.half = _mm512_set1_pd(0.5);
    k.size = _mm512_set1_epi32(in.size);
    k.minus_one = _mm512_set1_epi32(-1);
    k.last_pixel = _mm512_set1_epi32(in.size * in.size - 1);
    k.sixteen = _mm512_set1_epi32(16);
    k.low_half = _mm512_set1_epi32(0xFFFF);

    int64_t sum = 0;
    __m512i lanes = _mm512_setzero_si512();
    int32_t passes = 0;
    int32_t count = 0;
    const double* const x = in.point_x_mm;
    const double* const y = in.point_y_mm;
    const int32_t* const value = in.point_value;
    const __m512i obstacle = _mm512_set1_epi32(OBSTACLE_VALUE);
    // Bounded, the lane sums are flushed before every check.
    constexpr int32_t kFlushEvery = bounded ? kBoundedBlock / 16 : kPassesPerFlush;

    int32_t j = 0;
    if (bounded && limit <= 0) {
        return {0, 0};
    }
    for (; j <= in.point_count - 16; j += 16) {
        const __mmask16 live = _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(value + j), obstacle);
        count += accumulate(lanes, k, in.pixels, _mm512_loadu_pd(x + j), _mm512_loadu_pd(x + j + 8),
                            _mm512_loadu_pd(y + j), _mm512_loadu_pd(y + j + 8), live);
        if (++passes == kFlushEvery) {
            sum += widen_and_add(lanes);
            lanes = _mm512_setzero_si512();
            passes = 0;
            if (bounded && sum * 1024 >= limit) {
                return {sum, count};
            }
        }
    }
    if (j < in.point_count) {
        if (bounded && (sum + widen_and_add(lanes)) * 1024 >= limit) {
            return {sum + widen_and_add(lanes), count};
        }
        // The last one to fifteen points, by masked loads, which touch
        // nothing beyond the arrays.
        const int32_t left = in.point_count - j;
        const __mmask16 tail = static_cast<__mmask16>((1u << left) - 1);
        const __mmask8 tail_low = static_cast<__mmask8>(tail);
        const __mmask8 tail_high = static_cast<__mmask8>(tail >> 8);
        const __m512d px_low = _mm512_maskz_loadu_pd(tail_low, x + j);
        const __m512d py_low = _mm512_maskz_loadu_pd(tail_low, y + j);
        const __m512d px_high = left > 8 ? _mm512_maskz_loadu_pd(tail_high, x + j + 8) : _mm512_setzero_pd();
        const __m512d py_high = left > 8 ? _mm512_maskz_loadu_pd(tail_high, y + j + 8) : _mm512_setzero_pd();
        const __mmask16 live =
            _mm512_mask_cmpeq_epi32_mask(tail, _mm512_maskz_loadu_epi32(tail, value + j), obstacle);
        count += accumulate(lanes, k, in.pixels, px_low, px_high, py_low, py_high, live);
    }
    return {sum + widen_and_add(lanes), count};
}

}  // namespace

DistanceSum distance_sum_avx512(const DistanceInputs& in) {
    if (in.size * in.size < 2) {
        return distance_sum_scalar(in);  // no 32-bit pair to read
    }
    return sum_points<false>(in, 0);
}

DistanceSum distance_sum_bounded_avx512(const DistanceInputs& in, int64_t limit) {
    if (in.size * in.size < 2) {
        return distance_sum_bounded_scalar(in, limit);  // no 32-bit pair to read
    }
    return sum_points<true>(in, limit);
}

}  // namespace tarnwick

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
