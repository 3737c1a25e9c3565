/* The system's exactness rules, each written once: pi, degrees to radians
 * and back, round-half-up to a pixel, and the checked conversions of doubles
 * to 32-bit integers. Every grouping here is deliberate (the product before the
 * quotient, floor after adding a half): it decides the pixel of a value on a
 * rounding boundary. For the core and the code built on it (io/, slam/,
 * sim/); not part of the C ABI. */
#ifndef TARNWICK_CORE_EXACT_MATH_H
#define TARNWICK_CORE_EXACT_MATH_H

#include <cmath>
#include <cstdint>

namespace tarnwick::exact {

inline constexpr double kPi = 3.141592653589793;

/* Degrees to radians: the product first, then the quotient. */
inline double radians(double degrees) {
    return (kPi * degrees) / 180.0;
}

/* Radians to degrees, in the same grouping. */
inline double degrees(double radians) {
    return (radians * 180.0) / kPi;
}

/* An already floored value as a 32-bit integer, or false when it has none
 * (NaN, infinite, or beyond the 32-bit range): converting it would be
 * undefined. The negated comparison is what sends NaN to the "no" side. */
inline bool floored_to_int32(double floored, int32_t* out) {
    if (!(floored >= -2147483648.0 && floored <= 2147483647.0)) {
        return false;
    }
    *out = static_cast<int32_t>(floored);
    return true;
}

/* floor(x + 0.5) in double precision, so that a half goes up (-0.5 becomes
 * 0, where lround would give -1 and move the pixel). For callers that compare
 * or clamp the result before they convert it. */
inline double half_up(double x) {
    return std::floor(x + 0.5);
}

/* roundup: half_up as a 32-bit integer. False when the result has no
 * 32-bit form; the caller skips what cannot be placed. */
inline bool roundup(double x, int32_t* rounded) {
    return floored_to_int32(half_up(x), rounded);
}

/* Truncation toward zero to 32 bits, saturating beyond the range; NaN gives 0. */
inline int32_t truncate_to_int32(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0) {
        return INT32_MAX;
    }
    if (x <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(x);
}

}  // namespace tarnwick::exact

#endif /* TARNWICK_CORE_EXACT_MATH_H */
