// The generators of random/ziggurat.h: exact values at the conversion
// boundaries, golden streams bit for bit, the shape of the Ziggurat tables,
// the fast paths, and the distributions the variates are drawn from.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random/ziggurat.h"

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

struct NormalTables {
    uint32_t k[R4_NOR_LAYERS];
    float f[R4_NOR_LAYERS];
    float w[R4_NOR_LAYERS];
    NormalTables() { r4_nor_setup(k, f, w); }
    float draw(uint32_t* state) const { return r4_nor(state, k, f, w); }
};

struct ExponentialTables {
    uint32_t k[R4_EXP_LAYERS];
    float f[R4_EXP_LAYERS];
    float w[R4_EXP_LAYERS];
    ExponentialTables() { r4_exp_setup(k, f, w); }
    float draw(uint32_t* state) const { return r4_exp(state, k, f, w); }
};

// ---------------------------------------------------------------- SHR3

TEST(Shr3, ReturnsTheSumOfTheStatesBeforeAndAfterTheStep) {
    uint32_t state = 1;
    EXPECT_EQ(shr3_seeded(&state), 270370u);
    EXPECT_EQ(state, 270369u);
}

TEST(Shr3, GoldenStreamFromStateOne) {
    const uint32_t expected[] = {270370u,     67905058u,   2715070150u, 2955035156u,
                                 2706288928u, 3144184737u, 1377930986u, 1068191692u};
    uint32_t state = 1;
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(shr3_seeded(&state), expected[i]) << "value " << i;
    }
    EXPECT_EQ(state, 435756210u);
}

TEST(Generators, StateZeroIsAFixedPointOfEveryShr3Generator) {
    const NormalTables normal;
    const ExponentialTables exponential;
    uint32_t state = 0;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(shr3_seeded(&state), 0u);
        EXPECT_EQ(r4_uni(&state), 0.5f);
        EXPECT_EQ(normal.draw(&state), 0.0f);
        EXPECT_EQ(exponential.draw(&state), 0.0f);
    }
    EXPECT_EQ(state, 0u);
}

// ---------------------------------------------------------------- uniform

struct UniformCase {
    const char* what;
    uint32_t sum;
    float expected;
};

// The sum is rounded to single precision first (ties to even), so whole runs
// of sums meet at 2^31, where the 0.5 offset wraps to 0.
const UniformCase kUniformCases[] = {
    {"zero sum", 0u, 0.5f},
    {"the step from state 1", 270370u, 0.50006294f},
    {"last sum below the 1.0 run (ties down to 2^31 - 256)", 2147483456u, 0x1.fffffep-1f},
    {"first sum of the 1.0 run, 2^31 - 191", 2147483457u, 1.0f},
    {"2^31 - 128 itself", 2147483520u, 1.0f},
    {"last sum of the 1.0 run, 2^31 - 65", 2147483583u, 1.0f},
    {"first sum of the 0.0 run, 2^31 - 64 (ties up to 2^31)", 2147483584u, 0.0f},
    {"2^31", 2147483648u, 0.0f},
    {"last sum of the 0.0 run, 2^31 + 128 (ties down to 2^31)", 2147483776u, 0.0f},
    {"first sum above the 0.0 run, 2^31 + 129", 2147483777u, 0x1p-24f},
    {"last sum below 0.5 at the top, 2^32 - 129", 4294967167u, 0x1.fffffcp-2f},
    {"2^32 - 128 rounds to 2^32", 4294967168u, 0.5f},
    {"largest sum", 4294967295u, 0.5f},
};

TEST(Uniform, ConversionOfShr3Values) {
    for (const UniformCase& c : kUniformCases) {
        EXPECT_EQ(bits_of(r4_uni_value(c.sum)), bits_of(c.expected))
            << c.what << ": got " << r4_uni_value(c.sum) << ", want " << c.expected;
    }
}

TEST(Uniform, DrawIsTheConversionOfOneShr3Step) {
    uint32_t state = 1;
    EXPECT_EQ(r4_uni(&state), 0.50006294f);
    EXPECT_EQ(state, 270369u);

    uint32_t seeds = 0x9e3779b9u;
    for (int i = 0; i < 10000; ++i) {
        uint32_t drawn = cong_seeded(&seeds);
        uint32_t stepped = drawn;
        const float expected = r4_uni_value(shr3_seeded(&stepped));
        ASSERT_EQ(bits_of(r4_uni(&drawn)), bits_of(expected)) << "state " << seeds;
        ASSERT_EQ(drawn, stepped);
    }
}

TEST(Uniform, GoldenStreamFromStateOne) {
    const uint32_t expected[] = {0x3f000420u, 0x3f040c26u, 0x3e0752bcu, 0x3e408908u,
                                 0x3e053ac4u, 0x3e6da1d0u, 0x3f52218fu, 0x3f3fab50u};
    uint32_t state = 1;
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(bits_of(r4_uni(&state)), expected[i]) << "value " << i;
    }
    EXPECT_EQ(state, 435756210u);
}

// ---------------------------------------------------------------- tables

struct TableEntry {
    const char* name;
    double actual;
    double expected;
};

TEST(NormalTables, KnownEntries) {
    const NormalTables t;
    const TableEntry entries[] = {
        {"k[0]", double(t.k[0]), 1991057938.0}, {"k[1]", double(t.k[1]), 0.0},
        {"k[2]", double(t.k[2]), 1611602771.0}, {"k[127]", double(t.k[127]), 2010539237.0},
        {"f[0]", t.f[0], 1.0f},                 {"f[1]", t.f[1], 0.9635997f},
        {"f[127]", t.f[127], 0.00266962918f},   {"w[0]", t.w[0], 1.72904047e-9f},
        {"w[127]", t.w[127], 1.60309477e-9f},
    };
    for (const TableEntry& e : entries) {
        EXPECT_EQ(e.actual, e.expected) << e.name;
    }
}

TEST(ExponentialTables, KnownEntries) {
    const ExponentialTables t;
    const TableEntry entries[] = {
        {"k[0]", double(t.k[0]), 3801129273.0}, {"k[1]", double(t.k[1]), 0.0},
        {"f[0]", t.f[0], 1.0f},                 {"f[255]", t.f[255], 0.000454134366f},
        {"w[0]", t.w[0], 2.02495554e-9f},       {"w[255]", t.w[255], 1.79212478e-9f},
    };
    for (const TableEntry& e : entries) {
        EXPECT_EQ(e.actual, e.expected) << e.name;
    }
}

// The geometry every Ziggurat table set must have, checked entry by entry
// from the tables alone: the right edges x_i = w[i] * scale, densities on
// the curve, thresholds as ratios of neighbouring edges, and every layer of
// the same area.
struct Shape {
    const char* name;
    int layers;
    double scale;  // 2^31 for the signed normal draws, 2^32 for the unsigned exponential ones
    double area;
    double (*density)(double);
    bool signed_draws;  // the normal draws |hz| of a signed value, where -2^31 has magnitude 2^31
    void (*fill)(std::vector<uint32_t>&, std::vector<float>&, std::vector<float>&);
};

double normal_density(double x) { return std::exp(-0.5 * x * x); }
double exponential_density(double x) { return std::exp(-x); }

void fill_normal(std::vector<uint32_t>& k, std::vector<float>& f, std::vector<float>& w) {
    r4_nor_setup(k.data(), f.data(), w.data());
}
void fill_exponential(std::vector<uint32_t>& k, std::vector<float>& f, std::vector<float>& w) {
    r4_exp_setup(k.data(), f.data(), w.data());
}

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class ZigguratShape : public ::testing::TestWithParam<Shape> {};

TEST_P(ZigguratShape, TablesDescribeLayersOfEqualArea) {
    const Shape& s = GetParam();
    // Start from garbage so that an entry left unfilled shows.
    std::vector<uint32_t> k(s.layers, 0xdeadbeefu);
    std::vector<float> f(s.layers, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> w(s.layers, std::numeric_limits<float>::quiet_NaN());
    s.fill(k, f, w);

    const int top = s.layers - 1;  // the widest layer, whose edge starts the tail
    auto edge = [&](int i) { return static_cast<double>(w[i]) * s.scale; };
    EXPECT_EQ(k[1], 0u) << "layer 1 has no fast path";
    EXPECT_EQ(f[0], 1.0f);

    // Layer 0: the base strip of width q at the height of the tail start.
    EXPECT_NEAR(edge(0) * f[top], s.area, s.area * 1e-6) << "base strip area";
    EXPECT_NEAR(k[0] / s.scale, static_cast<double>(w[top]) / w[0], 3e-7) << "k[0]";

    for (int i = 1; i <= top; ++i) {
        SCOPED_TRACE(std::string(s.name) + " layer " + std::to_string(i));
        ASSERT_GT(edge(i), 0.0);
        if (i >= 2) {
            ASSERT_LT(edge(i - 1), edge(i)) << "edges grow toward the tail";
            EXPECT_NEAR(k[i] / s.scale, static_cast<double>(w[i - 1]) / w[i], 3e-7) << "threshold";
        }
        EXPECT_NEAR(f[i], s.density(edge(i)), f[i] * 2e-6) << "density at the edge";
        EXPECT_NEAR(edge(i) * (static_cast<double>(f[i - 1]) - f[i]), s.area, s.area * 1e-5) << "area";
    }
    if (s.signed_draws) {
        // So a draw of -2^31, magnitude 2^31, never passes a threshold.
        for (int i = 0; i <= top; ++i) {
            EXPECT_LT(k[i], 2147483648u) << "k[" << i << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ZigguratShape,
    ::testing::Values(Shape{"normal", R4_NOR_LAYERS, 2147483648.0, 9.91256303526217e-3, normal_density, true, fill_normal},
                      Shape{"exponential", R4_EXP_LAYERS, 4294967296.0, 3.949659822581572e-3, exponential_density,
                            false, fill_exponential}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- golden streams

struct GoldenStream {
    const char* what;
    uint32_t seed;
    std::vector<uint32_t> bits;  // the first variates, as single-precision bit patterns
    uint32_t final_state;
};

// Golden streams and long runs are the same in both layouts: the layouts
// differ only in the tail's second logarithm, and none of these tail draws
// falls where the two roundings change the acceptance.
const GoldenStream kNormalStreams[] = {
    {"seed 1: fast path only", 1,
     {0x39141b3c, 0x3d114dd0, 0xbf982475, 0xbf0f1b4f, 0xbf4ed9a1, 0xbf17e12f, 0x3fb78988, 0x3f5894ef,
      0xbfce7ba7, 0x3e92c12e, 0x3f67897b, 0xbcc5b5da, 0x3e2b25c1, 0xbf48a54c, 0x3db7bb62, 0xbee74948},
     3385103793u},
    {"seed 3: a wedge draw (value 11)", 3,
     {0x3a544f38, 0x3e4f405f, 0xbf54cf28, 0x3e79ca5d, 0xbe6be52c, 0xbfb1a7a7, 0xbe730722, 0x3e9c6573,
      0xbf5001c3, 0x3f77db2c, 0xbf11722e, 0x3f1455b5, 0xbf6f28da, 0x3f13e8bc, 0x3e065e8e, 0x3f8ffac0},
     2507753207u},
    {"seed 291: a tail draw (value 2)", 291,
     {0x3d4c6a63, 0xbfbd8328, 0x40642099, 0xbf9dc87b, 0x3e8c8ee9, 0x3fde90d8, 0x3ea256d8, 0x3fd66031,
      0x3fb10757, 0x3ecf7e34, 0x3f8b877c, 0x3f2c8ade, 0x3ef9199b, 0x3dc5ebbc, 0x3e184739, 0x3fe62326},
     2018936594u},
};

const GoldenStream kExponentialStreams[] = {
    {"seed 1: wedge draws (values 11 and 14)", 1,
     {0x38236b77, 0x3c2053dd, 0x3fe47b9c, 0x3e9c2b89, 0x3ec00c84, 0x3fc755dc, 0x3fa7b6ba, 0x3f3d2e99,
      0x3fef1c44, 0x3e95e30b, 0x3e8f1d77, 0x3f206306, 0x3dae7c68, 0x3fe45c09, 0x40222c20, 0x3fd9f710},
     321008529u},
    {"seed 6: a tail draw (value 12)", 6,
     {0x3a931967, 0x3e8f3c27, 0x3f85df43, 0x3e6b868a, 0x3f2e1904, 0x3f315dc5, 0x3feac818, 0x3f290dbe,
      0x3f0d0a82, 0x3e664a34, 0x3f0064bc, 0x3f1b62d2, 0x40f684ae, 0x3f6b3185, 0x3fe03fcd, 0x3f59b2db},
     1615490989u},
};

template <typename Tables>
void expect_stream(const Tables& tables, const GoldenStream& stream) {
    SCOPED_TRACE(stream.what);
    uint32_t state = stream.seed;
    for (size_t i = 0; i < stream.bits.size(); ++i) {
        const float value = tables.draw(&state);
        EXPECT_EQ(bits_of(value), stream.bits[i]) << "value " << i << " is " << value;
    }
    EXPECT_EQ(state, stream.final_state);
}

// Long runs, a hundred thousand draws each, pass through a few thousand
// wedge and tail draws; the digest (64-bit FNV-1a over the little-endian
// bytes of every variate's bit pattern) and the final state pin them all.
struct LongRun {
    uint32_t seed;
    uint64_t digest;
    uint32_t final_state;
};

const LongRun kNormalRuns[] = {{1, 0xd6a37893a9369fedull, 3028957764u}, {20240601, 0x354b6a75217a7e11ull, 1964840208u}};
const LongRun kExponentialRuns[] = {{1, 0xbcf61095f57f1206ull, 3625062731u},
                                    {20240601, 0x089e075361a952a3ull, 851635268u}};

template <typename Tables>
void expect_long_run(const Tables& tables, const LongRun& run) {
    uint32_t state = run.seed;
    uint64_t digest = 0xcbf29ce484222325ull;
    for (int i = 0; i < 100000; ++i) {
        const uint32_t bits = bits_of(tables.draw(&state));
        for (int byte = 0; byte < 4; ++byte) {
            digest ^= (bits >> (8 * byte)) & 0xffu;
            digest *= 0x100000001b3ull;
        }
    }
    EXPECT_EQ(digest, run.digest) << "seed " << run.seed;
    EXPECT_EQ(state, run.final_state) << "seed " << run.seed;
}

TEST(Normal, LongRunDigests) {
    const NormalTables tables;
    for (const LongRun& run : kNormalRuns) {
        expect_long_run(tables, run);
    }
}

TEST(Exponential, LongRunDigests) {
    const ExponentialTables tables;
    for (const LongRun& run : kExponentialRuns) {
        expect_long_run(tables, run);
    }
}

TEST(Normal, FirstDrawsFromStateOne) {
    const NormalTables tables;
    uint32_t state = 1;
    EXPECT_NEAR(tables.draw(&state), 0.000141245, 5e-10);
    EXPECT_EQ(state, 270369u) << "the first draw takes the fast path: one SHR3 step";
    EXPECT_NEAR(tables.draw(&state), 0.0354746, 5e-8);
    EXPECT_NEAR(tables.draw(&state), -1.18861, 5e-6);
}

TEST(Normal, GoldenStreams) {
    const NormalTables tables;
    for (const GoldenStream& stream : kNormalStreams) {
        expect_stream(tables, stream);
    }
}

TEST(Exponential, GoldenStreams) {
    const ExponentialTables tables;
    for (const GoldenStream& stream : kExponentialStreams) {
        expect_stream(tables, stream);
    }
}

// Hides a constant from the compiler: a logarithm of a known argument would
// otherwise be folded at compile time, correctly rounded, instead of running
// in the run-time library as the generator's does.
float at_run_time(float x) {
    volatile float hidden = x;
    return hidden;
}

TEST(Normal, TailLogarithmFollowsTheLayout) {
    // A uniform that r4_uni reaches (from the sum 5115776) and whose
    // logarithm rounds differently in single and in double precision.
    const float discriminating = at_run_time(0x1.009c2p-1f);
    ASSERT_EQ(r4_uni_value(5115776u), discriminating);
    ASSERT_NE(std::log(discriminating), static_cast<float>(std::log(static_cast<double>(discriminating))));

    const float uniforms[] = {discriminating, at_run_time(0.5f), at_run_time(0x1p-24f), at_run_time(1.0f)};
    for (const float u : uniforms) {
        const float single = -std::log(u);
        const float wide = -static_cast<float>(std::log(static_cast<double>(u)));
        EXPECT_EQ(bits_of(r4_nor_tail_y(u)), bits_of(TARNWICK_MACOS_VARIANT ? wide : single)) << "u = " << u;
    }
    EXPECT_EQ(r4_nor_tail_y(0.0f), kInfinity);
}

// ---------------------------------------------------------------- fast paths

// Draws a million variates and checks each against a fresh reading of the
// fast-path test: a draw that passes it costs exactly one SHR3 step and is
// the scaled draw; any other costs more. Stores the fraction that passed.
template <typename Tables, typename FastTest>
void check_fast_path(const Tables& tables, uint32_t seed, FastTest fast, double* fraction) {
    *fraction = 0.0;
    uint32_t state = seed;
    int fast_draws = 0;
    const int draws = 1000000;
    for (int i = 0; i < draws; ++i) {
        uint32_t one_step = state;
        const uint32_t value = shr3_seeded(&one_step);
        float scaled = 0.0f;
        const bool passes = fast(value, &scaled);
        const float drawn = tables.draw(&state);
        if (passes) {
            ++fast_draws;
            ASSERT_EQ(state, one_step) << "draw " << i << ": the fast path takes one step";
            ASSERT_EQ(bits_of(drawn), bits_of(scaled)) << "draw " << i;
        } else {
            ASSERT_NE(state, one_step) << "draw " << i << ": a rejected draw takes more steps";
        }
    }
    *fraction = static_cast<double>(fast_draws) / draws;
}

TEST(Normal, FastPathTakesOneStepOnAbout97PercentOfDraws) {
    const NormalTables t;
    double fraction;
    check_fast_path(t, 20240601u, [&](uint32_t value, float* scaled) {
        const int32_t hz = static_cast<int32_t>(value);
        const uint32_t iz = value & 127u;
        *scaled = static_cast<float>(hz) * t.w[iz];
        return std::fabs(static_cast<double>(hz)) < static_cast<double>(t.k[iz]);
    }, &fraction);
    // The tables imply the mean over layers of k[i] / 2^31, 0.9724.
    EXPECT_NEAR(fraction, 0.9724, 0.001);
}

TEST(Exponential, FastPathTakesOneStepOnMostDraws) {
    const ExponentialTables t;
    double fraction;
    check_fast_path(t, 20240601u, [&](uint32_t value, float* scaled) {
        const uint32_t iz = value & 255u;
        *scaled = static_cast<float>(value) * t.w[iz];
        return value < t.k[iz];
    }, &fraction);
    // The tables imply the mean over layers of k[i] / 2^32, 0.9778.
    EXPECT_NEAR(fraction, 0.9778, 0.001);
}

// ---------------------------------------------------------------- distributions

// Summary of a million draws: moments, the mass beyond the tail start, and
// Pearson's chi-square over bins of width 1/8 against the exact distribution.
struct Sample {
    double mean = 0.0;
    double variance = 0.0;
    int64_t beyond_tail = 0;
    double chi_square = 0.0;
    int bins = 0;               // bins with a positive probability
    int64_t impossible = 0;     // draws in bins of probability 0
};

template <typename Draw>
Sample summarise(Draw draw, double (*cdf)(double), double low, double high, double tail_start, bool two_sided) {
    const int draws = 1000000;
    const double width = 0.125;
    const int inner = static_cast<int>((high - low) / width);
    std::vector<int64_t> counts(inner + 2, 0);  // below low, the inner bins, above high
    double sum = 0.0;
    double sum_squares = 0.0;
    Sample s;
    for (int i = 0; i < draws; ++i) {
        const double x = draw();
        sum += x;
        sum_squares += x * x;
        if ((two_sided ? std::fabs(x) : x) > tail_start) {
            ++s.beyond_tail;
        }
        const int bin = x < low ? 0 : x >= high ? inner + 1 : 1 + static_cast<int>((x - low) / width);
        ++counts[bin];
    }
    s.mean = sum / draws;
    s.variance = sum_squares / draws - s.mean * s.mean;
    for (int b = 0; b < inner + 2; ++b) {
        const double from = b == 0 ? -INFINITY : low + (b - 1) * width;
        const double to = b == inner + 1 ? INFINITY : low + b * width;
        const double expected = draws * (cdf(to) - cdf(from));
        if (expected == 0.0) {
            s.impossible += counts[b];
            continue;
        }
        s.chi_square += (counts[b] - expected) * (counts[b] - expected) / expected;
        ++s.bins;
    }
    return s;
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double exponential_cdf(double x) { return x <= 0.0 ? 0.0 : -std::expm1(-x); }

// Bounds are five standard errors, so only a real fault fails them: chi-square
// with d degrees of freedom has mean d and deviation sqrt(2d).
void expect_fits(const Sample& s, double expected_tail_mass) {
    EXPECT_EQ(s.impossible, 0);
    const double dof = s.bins - 1;
    EXPECT_LT(s.chi_square, dof + 5.0 * std::sqrt(2.0 * dof)) << "over " << s.bins << " bins";
    const double tail = expected_tail_mass * 1e6;
    EXPECT_NEAR(static_cast<double>(s.beyond_tail), tail, 5.0 * std::sqrt(tail));
}

TEST(Normal, DrawsAStandardNormal) {
    const NormalTables t;
    uint32_t state = 987654321u;
    const double tail_start = 3.442619855899;
    const Sample s = summarise([&] { return static_cast<double>(t.draw(&state)); }, normal_cdf, -4.0, 4.0,
                               tail_start, true);
    EXPECT_NEAR(s.mean, 0.0, 0.005);       // standard error 0.001
    EXPECT_NEAR(s.variance, 1.0, 0.0075);  // standard error sqrt(2 / n)
    expect_fits(s, std::erfc(tail_start / std::sqrt(2.0)));
}

TEST(Exponential, DrawsAStandardExponential) {
    const ExponentialTables t;
    uint32_t state = 987654321u;
    const double tail_start = 7.697117470131487;
    const Sample s = summarise([&] { return static_cast<double>(t.draw(&state)); }, exponential_cdf, 0.0, 8.0,
                               tail_start, false);
    EXPECT_NEAR(s.mean, 1.0, 0.005);      // standard error 0.001
    EXPECT_NEAR(s.variance, 1.0, 0.015);  // standard error sqrt(8 / n)
    expect_fits(s, std::exp(-tail_start));
}

// ---------------------------------------------------------------- small generators

TEST(SmallGenerators, ValuesFromGivenStates) {
    uint32_t jcong = 0;
    EXPECT_EQ(cong_seeded(&jcong), 1234567u);
    EXPECT_EQ(jcong, 1234567u) << "returns the new state";
    jcong = 1;
    EXPECT_EQ(cong_seeded(&jcong), 1303636u);

    uint32_t w = 1;
    uint32_t z = 1;
    EXPECT_EQ(mwc_seeded(&w, &z), 2422818384u);
    EXPECT_EQ(w, 18000u);
    EXPECT_EQ(z, 36969u);

    uint32_t states[4] = {1, 1, 1, 1};
    EXPECT_EQ(kiss_seeded(&states[0], &states[1], &states[2], &states[3]), 2424226342u);
}

TEST(SmallGenerators, MwcArgumentsAreInOrderWThenZ) {
    uint32_t w = 1;
    uint32_t z = 2;
    mwc_seeded(&w, &z);
    EXPECT_EQ(w, 18000u) << "the first word is multiplied by 18000";
    EXPECT_EQ(z, 2u * 36969u) << "the second by 36969";
}

TEST(SmallGenerators, KissStepsEachGeneratorOnce) {
    uint32_t jcong = 12345;
    uint32_t jsr = 34221;
    uint32_t w = 1;
    uint32_t z = 2;
    uint32_t cong_alone = jcong;
    uint32_t shr3_alone = jsr;
    uint32_t w_alone = w;
    uint32_t z_alone = z;
    for (int i = 0; i < 1000; ++i) {
        const uint32_t expected =
            (mwc_seeded(&w_alone, &z_alone) ^ cong_seeded(&cong_alone)) + shr3_seeded(&shr3_alone);
        ASSERT_EQ(kiss_seeded(&jcong, &jsr, &w, &z), expected) << "value " << i;
    }
    EXPECT_EQ(jcong, cong_alone);
    EXPECT_EQ(jsr, shr3_alone);
    EXPECT_EQ(w, w_alone);
    EXPECT_EQ(z, z_alone);
}

TEST(SmallGenerators, GoldenStreams) {
    const uint32_t cong_expected[] = {1303636u, 4142723531u, 3051537686u, 4022519589u, 2857250856u, 2303291023u};
    uint32_t jcong = 1;
    for (const uint32_t value : cong_expected) {
        EXPECT_EQ(cong_seeded(&jcong), value);
    }

    const uint32_t mwc_expected[] = {550651472u, 2842876160u, 2457330511u, 338550345u, 2305076030u, 3880432749u};
    uint32_t w = 1;
    uint32_t z = 2;
    for (const uint32_t value : mwc_expected) {
        EXPECT_EQ(mwc_seeded(&w, &z), value);
    }
    EXPECT_EQ(w, 789099629u);
    EXPECT_EQ(z, 722516034u);

    const uint32_t kiss_expected[] = {407386176u, 157979592u, 1575700941u, 3450977995u, 3089803800u, 1813213984u};
    uint32_t states[4] = {12345, 34221, 1, 2};
    for (const uint32_t value : kiss_expected) {
        EXPECT_EQ(kiss_seeded(&states[0], &states[1], &states[2], &states[3]), value);
    }
    EXPECT_EQ(states[0], 2570810119u);
    EXPECT_EQ(states[1], 2671053205u);
}

// ---------------------------------------------------------------- utilities

TEST(Utilities, CpuTimeIsTheProcessorClockInSeconds) {
    // Bracketed by two raw clock readings: no assumption about how long
    // anything takes.
    const std::clock_t before = std::clock();
    const double seconds = cpu_time();
    const std::clock_t after = std::clock();
    EXPECT_GE(seconds, static_cast<double>(before) / 1000000.0);
    EXPECT_LE(seconds, static_cast<double>(after) / 1000000.0);
}

// Whether line reads like "07 March 2015 02:05:09 PM\n": the digits in their
// fixed-width places, an English month name, the fields in range.
bool is_date_line(const std::string& line) {
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    std::string shape;
    for (const char c : line) {
        shape += std::isdigit(static_cast<unsigned char>(c)) ? 'D' : c;
    }
    bool shaped = false;
    for (const char* month : months) {
        for (const char* half : {"AM", "PM"}) {
            shaped = shaped || shape == std::string("DD ") + month + " DDDD DD:DD:DD " + half + "\n";
        }
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[16];
    if (!shaped || std::sscanf(line.c_str(), "%d %15s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6) {
        return false;
    }
    return 1 <= day && day <= 31 && 1 <= hour && hour <= 12 && minute <= 59 && second <= 60;
}

TEST(Utilities, TimestampPrintsOneDateLine) {
    ::testing::internal::CaptureStdout();
    timestamp();
    std::fflush(stdout);
    const std::string line = ::testing::internal::GetCapturedStdout();
    // The program runs in the POSIX locale.
    EXPECT_TRUE(is_date_line(line)) << "printed: [" << line << "]";
    EXPECT_FALSE(is_date_line("7 March 2015 02:05:09 PM\n")) << "the checker itself: day not padded";
    EXPECT_FALSE(is_date_line("07 March 2015 13:05:09 PM\n")) << "the checker itself: hour past 12";
}

}  // namespace
