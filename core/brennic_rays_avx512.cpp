/* ray_ends (core/ray_ends.h) for eight rays at a time in AVX-512. Each lane
 * does the scalar code's IEEE operations in its order: products, sums, the
 * square root and the quotient are correctly rounded in both, the floor is a
 * rounding toward negative infinity, and the range test before the
 * conversion is the scalar one (NaN fails it). Compiled with -mavx512f only:
 * no FMA, and the build forbids contraction. */
#include <immintrin.h>

#include <cstdint>

#include "core/ray_ends.h"

// GCC 12's AVX-512 intrinsics start many results from a deliberately
// uninitialised register, and the compiler then warns about its own header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tarnwick {

namespace {

/* floor(x + 0.5) as 32-bit integers, and the lanes where it has such a form. */
inline __m256i roundup8(__m512d x, __mmask8* ok) {
    const __m512d floored =
        _mm512_roundscale_pd(_mm512_add_pd(x, _mm512_set1_pd(0.5)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    *ok &= _mm512_cmp_pd_mask(floored, _mm512_set1_pd(-2147483648.0), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(floored, _mm512_set1_pd(2147483647.0), _CMP_LE_OQ);
    return _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(*ok, floored));
}

}  // namespace

void ray_ends_avx512(const RayFrame& frame, const double* px_in, const double* py_in, int32_t count,
                     RayEnds* ends) {
    const __m512d c = _mm512_set1_pd(frame.c);
    const __m512d s = _mm512_set1_pd(frame.s);
    const __m512d k = _mm512_set1_pd(frame.k);
    const __m512d x_mm = _mm512_set1_pd(frame.x_mm);
    const __m512d y_mm = _mm512_set1_pd(frame.y_mm);
    const __m512d half_hole = _mm512_mul_pd(_mm512_set1_pd(0.5), _mm512_set1_pd(frame.hole_width_mm));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d xk = _mm512_mul_pd(x_mm, k);  // (x_mm * k), as the scalar code forms it
    const __m512d yk = _mm512_mul_pd(y_mm, k);
    for (int32_t first = 0; first < count; first += 8) {
        const int32_t left = count - first;
        const __mmask8 lanes = static_cast<__mmask8>(left >= 8 ? 0xFF : (1u << left) - 1);
        const __m512d px = _mm512_maskz_loadu_pd(lanes, px_in + first);
        const __m512d py = _mm512_maskz_loadu_pd(lanes, py_in + first);
        const __m512d xr = _mm512_sub_pd(_mm512_mul_pd(c, px), _mm512_mul_pd(s, py));
        const __m512d yr = _mm512_add_pd(_mm512_mul_pd(s, px), _mm512_mul_pd(c, py));
        const __m512d d = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(xr, xr), _mm512_mul_pd(yr, yr)));
        // d == 0: no direction (a NaN d compares unequal, as in the scalar code).
        __mmask8 ok = lanes & _mm512_cmp_pd_mask(d, _mm512_setzero_pd(), _CMP_NEQ_UQ);
        const __m512d f = _mm512_mul_pd(_mm512_add_pd(_mm512_div_pd(half_hole, d), one), k);
        const __m256i xo = roundup8(_mm512_mul_pd(_mm512_add_pd(x_mm, xr), k), &ok);
        const __m256i yo = roundup8(_mm512_mul_pd(_mm512_add_pd(y_mm, yr), k), &ok);
        const __m256i x2 = roundup8(_mm512_add_pd(xk, _mm512_mul_pd(f, xr)), &ok);
        const __m256i y2 = roundup8(_mm512_add_pd(yk, _mm512_mul_pd(f, yr)), &ok);
        alignas(32) int32_t xo_out[8], yo_out[8], x2_out[8], y2_out[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(xo_out), xo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(yo_out), yo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(x2_out), x2);
        _mm256_store_si256(reinterpret_cast<__m256i*>(y2_out), y2);
        const int32_t in_group = left >= 8 ? 8 : left;
        for (int32_t i = 0; i < in_group; ++i) {
            ends[first + i] = {xo_out[i], yo_out[i], x2_out[i], y2_out[i], ((ok >> i) & 1) != 0};
        }
    }
}

}  // namespace tarnwick

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
