/* The scan-to-map distance's point loop in AVX2: eight points per pass.
 *
 * Each lane does what the scalar reference (core/brennic_sisd.cpp) does for
 * one point, with the same IEEE operations in the same order: the product
 * px*kc, plus kx, minus the product py*ks, plus 0.5, then floor, for the
 * column; px*ks, plus ky, plus py*kc, plus 0.5, then floor, for the row. This
 * file is compiled with -mavx2 only: no FMA, and the build forbids
 * contraction, so no product is fused into its sum.
 *
 * Pixels are read by a 32-bit gather, two pixels per lane, the wanted one in
 * the low half. The last pixel of the map has no neighbour after it, so that
 * lane reads the pair ending at it and takes the high half: no read leaves the
 * pixel array. A map of one pixel has no pair at all and goes to the scalar
 * loop. */
#include <immintrin.h>

#include <cstdint>

#include "core/brennic.h"
#include "core/distance_kernels.h"

namespace tarnwick {

namespace {

struct Constants {
    __m256d kc, ks, kx, ky, half;
    __m256i size, minus_one, last_pixel, sixteen, low_half;
};

struct Accumulator {
    __m256i sum;   // four 64-bit partial sums
    __m256i count; // eight 32-bit counts of the points taken
};

/* floor(((px*kc) + kx) - (py*ks) + 0.5): the column, in the scalar order. */
inline __m128i column4(const Constants& k, __m256d px, __m256d py) {
    const __m256d v = _mm256_add_pd(
        _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(px, k.kc), k.kx), _mm256_mul_pd(py, k.ks)),
        k.half);
    // Already whole: the truncating conversion is exact. Anything without a
    // 32-bit form (NaN, infinite, too large) becomes INT32_MIN, which is off
    // the map just as the scalar loop rules.
    return _mm256_cvttpd_epi32(_mm256_floor_pd(v));
}

/* floor(((px*ks) + ky) + (py*kc) + 0.5): the row, in the scalar order. */
inline __m128i row4(const Constants& k, __m256d px, __m256d py) {
    const __m256d v = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(px, k.ks), k.ky), _mm256_mul_pd(py, k.kc)),
        k.half);
    return _mm256_cvttpd_epi32(_mm256_floor_pd(v));
}

/* Adds the pixels under eight points; live marks the lanes that hold
 * obstacle points of the scan. */
inline void accumulate(Accumulator& acc, const Constants& k, const uint16_t* pixels,
                       __m256d px_low, __m256d px_high, __m256d py_low, __m256d py_high,
                       __m256i live) {
    const __m256i column =
        _mm256_set_m128i(column4(k, px_high, py_high), column4(k, px_low, py_low));
    const __m256i row = _mm256_set_m128i(row4(k, px_high, py_high), row4(k, px_low, py_low));

    // 0 <= column < size and 0 <= row < size.
    const __m256i column_on =
        _mm256_and_si256(_mm256_cmpgt_epi32(column, k.minus_one), _mm256_cmpgt_epi32(k.size, column));
    const __m256i row_on =
        _mm256_and_si256(_mm256_cmpgt_epi32(row, k.minus_one), _mm256_cmpgt_epi32(k.size, row));
    const __m256i on = _mm256_and_si256(live, _mm256_and_si256(column_on, row_on));

    // row * size + column, below 46340^2 on the lanes that are read.
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(row, k.size), column);
    const __m256i at_last = _mm256_cmpeq_epi32(index, k.last_pixel);  // -1 there
    const __m256i pair = _mm256_add_epi32(index, at_last);
    const __m256i shift = _mm256_and_si256(at_last, k.sixteen);
    // Scale 2: the pair's offset counts 16-bit pixels. Lanes off the map read
    // nothing and stay 0.
    const __m256i words = _mm256_mask_i32gather_epi32(
        _mm256_setzero_si256(), reinterpret_cast<const int*>(pixels), pair, on, 2);
    const __m256i pixel = _mm256_and_si256(_mm256_srlv_epi32(words, shift), k.low_half);

    acc.sum = _mm256_add_epi64(acc.sum, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(pixel)));
    acc.sum = _mm256_add_epi64(acc.sum, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(pixel, 1)));
    acc.count = _mm256_sub_epi32(acc.count, on);
}

/* The four 64-bit partial sums added up. */
inline int64_t total_sum(const Accumulator& acc) {
    const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(acc.sum), _mm256_extracti128_si256(acc.sum, 1));
    return _mm_cvtsi128_si64(pairs) + _mm_extract_epi64(pairs, 1);
}

DistanceSum finish(const Accumulator& acc) {
    alignas(32) int32_t counts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), acc.count);
    DistanceSum total{total_sum(acc), 0};
    for (const int32_t c : counts) {
        total.count += c;
    }
    return total;
}

/* The sum over all points or, when bounded, until sum * 1024 reaches limit
 * at the start of a block of kBoundedBlock points. */
template <bool bounded>
DistanceSum sum_points(const DistanceInputs& in, int64_t limit) {
    Constants k;
    k.kc = _mm256_set1_pd(in.kc);
    k.ks = _mm256_set1_pd(in.ks);
    k.kx = _mm256_set1_pd(in.kx);
    k.ky = _mm256_set1_pd(in.ky);
    k.half = _mm256_set1_pd(0.5);
    k.size = _mm256_set1_epi32(in.size);
    k.minus_one = _mm256_set1_epi32(-1);
    k.last_pixel = _mm256_set1_epi32(in.size * in.size - 1);
    k.sixteen = _mm256_set1_epi32(16);
    k.low_half = _mm256_set1_epi32(0xFFFF);

    Accumulator acc{_mm256_setzero_si256(), _mm256_setzero_si256()};
    const double* const x = in.point_x_mm;
    const double* const y = in.point_y_mm;
    const int32_t* const value = in.point_value;
    const __m256i obstacle = _mm256_set1_epi32(OBSTACLE_VALUE);
    constexpr int32_t kPassesPerCheck = kBoundedBlock / 8;

    int32_t j = 0;
    for (int32_t pass = 0; j <= in.point_count - 8; j += 8, ++pass) {
        if (bounded && pass % kPassesPerCheck == 0 && total_sum(acc) * 1024 >= limit) {
            return finish(acc);
        }
        const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(value + j));
        accumulate(acc, k, in.pixels, _mm256_loadu_pd(x + j), _mm256_loadu_pd(x + j + 4),
                   _mm256_loadu_pd(y + j), _mm256_loadu_pd(y + j + 4),
                   _mm256_cmpeq_epi32(values, obstacle));
    }
    if (j < in.point_count) {
        if (bounded && total_sum(acc) * 1024 >= limit) {
            return finish(acc);
        }
        // The last one to seven points, by masked loads that touch nothing
        // beyond the arrays.
        const int32_t left = in.point_count - j;
        const __m256i tail =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i tail_low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(tail));
        const __m256i tail_high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(tail, 1));
        const __m256d px_low = _mm256_maskload_pd(x + j, tail_low);
        const __m256d py_low = _mm256_maskload_pd(y + j, tail_low);
        const __m256d px_high = left > 4 ? _mm256_maskload_pd(x + j + 4, tail_high) : _mm256_setzero_pd();
        const __m256d py_high = left > 4 ? _mm256_maskload_pd(y + j + 4, tail_high) : _mm256_setzero_pd();
        const __m256i values = _mm256_maskload_epi32(value + j, tail);
        accumulate(acc, k, in.pixels, px_low, px_high, py_low, py_high,
                   _mm256_and_si256(tail, _mm256_cmpeq_epi32(values, obstacle)));
    }
    return finish(acc);
}

}  // namespace

DistanceSum distance_sum_avx2(const DistanceInputs& in) {
    if (in.size * in.size < 2) {
        return distance_sum_scalar(in);  // no 32-bit pair to read
    }
    return sum_points<false>(in, 0);
}

DistanceSum distance_sum_bounded_avx2(const DistanceInputs& in, int64_t limit) {
    if (in.size * in.size < 2) {
        return distance_sum_bounded_scalar(in, limit);  // no 32-bit pair to read
    }
    return sum_points<true>(in, limit);
}

}  // namespace tarnwick
