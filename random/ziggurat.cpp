// SHR3, the uniform, the normal and exponential Ziggurat, and the small
// generators. Every float/double conversion below is deliberate: the streams
// are reproduced bit for bit, so keep each widening, each rounding and the
// written order of every product and sum.
#include "random/ziggurat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Normal Ziggurat: the start of the tail, the common area of every layer,
// and 2^31, the range of the signed draws.
constexpr double kNorTailStart = 3.442619855899;
constexpr double kNorLayerArea = 9.91256303526217e-3;
constexpr double kNorScale = 2147483648.0;
// The tail start as the single-precision constant the tail returns from.
constexpr float kNorTailR = 3.44262f;

// Exponential Ziggurat: the tail start, the layer area and 2^32, the range of
// the unsigned draws.
constexpr double kExpTailStart = 7.697117470131487;
constexpr double kExpLayerArea = 3.949659822581572e-3;
constexpr double kExpScale = 4294967296.0;

// The fast-path test of the normal generator: |hz| strictly below the layer's
// threshold, compared as doubles so that |-2^31| needs no 32-bit negation
// (and, being 2^31, never passes).
bool nor_fast(int32_t hz, uint32_t iz, const uint32_t kn[]) {
    return std::fabs(static_cast<double>(hz)) < static_cast<double>(kn[iz]);
}

// The signed draw of the normal generator and its layer: the low 7 bits of the
// two's-complement value.
int32_t nor_draw(uint32_t* jsr, uint32_t* iz) {
    const uint32_t value = shr3_seeded(jsr);
    *iz = value & 127u;
    return static_cast<int32_t>(value);
}

// The tail beyond r: Marsaglia's exponential rejection, first x from one
// uniform, then y from the next, until x^2 <= 2y.
float nor_tail(uint32_t* jsr, int32_t hz) {
    float x;
    float y;
    do {
        // log and product in double, then rounded to single.
        x = static_cast<float>(std::log(static_cast<double>(r4_uni(jsr))) * -0.2904764);
        y = r4_nor_tail_y(r4_uni(jsr));  // drawn after the uniform of x
    } while (x * x > y + y);              // single-precision product and sum
    // hz == 0 takes the negative side.
    return hz > 0 ? kNorTailR + x : -kNorTailR - x;
}

}  // namespace

extern "C" uint32_t shr3_seeded(uint32_t* jsr) {
    const uint32_t old = *jsr;
    uint32_t v = old ^ (old << 13);
    v ^= v >> 17;
    v ^= v << 5;
    *jsr = v;
    return old + v;  // the sum of both states, modulo 2^32
}

extern "C" float r4_uni_value(uint32_t value) {
    // Round to single first; the two 2^-16 factors together are an exact
    // 2^-32; the 0.5 offset and fmod then fold the signed range onto [0, 1].
    const float single = static_cast<float>(value);
    const double scaled = (static_cast<double>(single) * 0x1p-16) * 0x1p-16 + 0.5;
    // The final rounding can give 1.0: 1 - 2^-25 rounds up.
    return static_cast<float>(std::fmod(scaled, 1.0));
}

extern "C" float r4_uni(uint32_t* jsr) {
    return r4_uni_value(shr3_seeded(jsr));
}

extern "C" void r4_nor_setup(uint32_t kn[R4_NOR_LAYERS], float fn[R4_NOR_LAYERS], float wn[R4_NOR_LAYERS]) {
    double dn = kNorTailStart;
    // q: width of a rectangle of one layer's area at the height of the tail start.
    const double q = kNorLayerArea / std::exp((-0.5 * dn) * dn);

    kn[0] = static_cast<uint32_t>((dn / q) * kNorScale);  // truncated toward zero
    kn[1] = 0;
    wn[0] = static_cast<float>(q / kNorScale);
    wn[127] = static_cast<float>(dn / kNorScale);
    fn[0] = 1.0f;
    fn[127] = static_cast<float>(std::exp((-0.5 * dn) * dn));

    // From the tail inward: each edge is where the next layer of the same
    // area ends, f(x_(i-1)) = f(x_i) + v / x_i.
    double tn = dn;
    for (int i = 126; i >= 1; --i) {
        dn = std::sqrt(-2.0 * std::log(std::exp((-0.5 * dn) * dn) + kNorLayerArea / dn));
        kn[i + 1] = static_cast<uint32_t>((dn / tn) * kNorScale);  // quotient, then scale, truncated
        tn = dn;
        fn[i] = static_cast<float>(std::exp((-0.5 * dn) * dn));
        wn[i] = static_cast<float>(dn / kNorScale);
    }
}

extern "C" float r4_nor_tail_y(float u) {
#if TARNWICK_MACOS_VARIANT
    return -static_cast<float>(std::log(static_cast<double>(u)));
#else
    return -std::log(u);  // the float overload: single-precision logarithm
#endif
}

extern "C" float r4_nor(uint32_t* jsr, const uint32_t kn[R4_NOR_LAYERS], const float fn[R4_NOR_LAYERS],
                        const float wn[R4_NOR_LAYERS]) {
    uint32_t iz;
    int32_t hz = nor_draw(jsr, &iz);
    if (nor_fast(hz, iz, kn)) {
        return static_cast<float>(hz) * wn[iz];  // single-precision product
    }
    for (;;) {
        if (iz == 0) {
            return nor_tail(jsr, hz);
        }
        // The wedge of layer iz: accept x under the density curve.
        const float x = static_cast<float>(hz) * wn[iz];
        const float u = r4_uni(jsr);
        const float t = fn[iz] + u * (fn[iz - 1] - fn[iz]);  // difference, product, sum in single
        const double wide = static_cast<double>(x);
        if (std::exp((-0.5 * wide) * wide) > static_cast<double>(t)) {
            return x;
        }
        hz = nor_draw(jsr, &iz);
        if (nor_fast(hz, iz, kn)) {
            return static_cast<float>(hz) * wn[iz];
        }
    }
}

extern "C" void r4_exp_setup(uint32_t ke[R4_EXP_LAYERS], float fe[R4_EXP_LAYERS], float we[R4_EXP_LAYERS]) {
    double de = kExpTailStart;
    const double q = kExpLayerArea / std::exp(-de);

    ke[0] = static_cast<uint32_t>((de / q) * kExpScale);
    ke[1] = 0;
    we[0] = static_cast<float>(q / kExpScale);
    we[255] = static_cast<float>(de / kExpScale);
    fe[0] = 1.0f;
    fe[255] = static_cast<float>(std::exp(-de));

    // Same construction as the normal tables, for the density exp(-x).
    double te = de;
    for (int i = 254; i >= 1; --i) {
        de = -std::log(std::exp(-de) + kExpLayerArea / de);
        ke[i + 1] = static_cast<uint32_t>((de / te) * kExpScale);
        te = de;
        fe[i] = static_cast<float>(std::exp(-de));
        we[i] = static_cast<float>(de / kExpScale);
    }
}

extern "C" float r4_exp(uint32_t* jsr, const uint32_t ke[R4_EXP_LAYERS], const float fe[R4_EXP_LAYERS],
                        const float we[R4_EXP_LAYERS]) {
    uint32_t jz = shr3_seeded(jsr);
    uint32_t iz = jz & 255u;
    if (jz < ke[iz]) {
        return static_cast<float>(jz) * we[iz];  // unsigned value rounded to single, then the product
    }
    for (;;) {
        if (iz == 0) {
            // The tail is the exponential again, shifted to its start.
            return static_cast<float>(7.69711 - std::log(static_cast<double>(r4_uni(jsr))));
        }
        const float x = static_cast<float>(jz) * we[iz];
        const float u = r4_uni(jsr);
        const float t = fe[iz] + u * (fe[iz - 1] - fe[iz]);
        if (std::exp(-static_cast<double>(x)) > static_cast<double>(t)) {
            return x;
        }
        jz = shr3_seeded(jsr);
        iz = jz & 255u;
        if (jz < ke[iz]) {
            return static_cast<float>(jz) * we[iz];
        }
    }
}

extern "C" uint32_t cong_seeded(uint32_t* jcong) {
    *jcong = 69069u * *jcong + 1234567u;
    return *jcong;
}

extern "C" uint32_t mwc_seeded(uint32_t* w, uint32_t* z) {
    *z = 36969u * (*z & 65535u) + (*z >> 16);
    *w = 18000u * (*w & 65535u) + (*w >> 16);
    return (*z << 16) + *w;
}

extern "C" uint32_t kiss_seeded(uint32_t* jcong, uint32_t* jsr, uint32_t* w, uint32_t* z) {
    // Sequenced explicitly, in the order of the formula.
    const uint32_t mwc = mwc_seeded(w, z);
    const uint32_t cong = cong_seeded(jcong);
    const uint32_t shr3 = shr3_seeded(jsr);
    return (mwc ^ cong) + shr3;
}

extern "C" double cpu_time(void) {
    return static_cast<double>(std::clock()) / 1000000.0;
}

extern "C" void timestamp(void) {
    static char time_buffer[40];
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    // strftime returns 0 (and leaves the buffer undefined) when the line
    // does not fit; print an empty line rather than stale bytes.
    if (local == nullptr || std::strftime(time_buffer, sizeof time_buffer, "%d %B %Y %I:%M:%S %p", local) == 0) {
        time_buffer[0] = '\0';
    }
    std::printf("%s\n", time_buffer);
}
