// The fast paths against their references, bit for bit: every distance kernel
// the processor runs against the scalar loop, and map_update's zoned walk
// against the plain walk. Inputs are random from printed seeds, with rounding
// boundaries, off-map and non-finite poses, empty and free-only scans, maps of
// one pixel and reads of the last pixel mixed in. Pixel and point arrays sit
// against inaccessible pages, so that a read outside them crashes the test.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/brennic.h"
#include "core/distance_kernels.h"
#include "core/map_update_reference.h"
#include "tests/support/records.h"

namespace {

using tarnwick::DistanceInputs;
using tarnwick::DistanceKernelId;
using tarnwick::DistanceSum;
using tarnwick_test::MapRecord;
using tarnwick_test::TestScan;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// count elements of T placed flush against an inaccessible page: after the
// last element (at_end) or before the first one.
template <class T>
class GuardedArray {
public:
    GuardedArray(size_t count, bool at_end) : count_(count) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = std::max<size_t>(count * sizeof(T), 1);
        const size_t data_pages = (bytes + page - 1) / page;
        length_ = (data_pages + 2) * page;
        void* block = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<char*>(block);
        if (mprotect(base_ + page, data_pages * page, PROT_READ | PROT_WRITE) != 0) {
            std::abort();
        }
        char* const first = at_end ? base_ + page + data_pages * page - count * sizeof(T)
                                   : base_ + page;
        data_ = reinterpret_cast<T*>(first);
    }
    ~GuardedArray() { munmap(base_, length_); }
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;

    T* data() { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    size_t size() const { return count_; }

private:
    size_t count_;
    size_t length_;
    char* base_;
    T* data_;
};

// ---- Scan-to-map distance -----------------------------------------------

// One random distance case: a map, a scan and a pose, in guarded arrays.
struct DistanceCase {
    int32_t size;
    double scale;
    GuardedArray<uint16_t> pixels;
    GuardedArray<double> x, y;
    GuardedArray<int32_t> value;
    Map map{};
    Scan scan{};
    Position pose{};

    DistanceCase(int32_t size_pixels, double scale_pixels_per_mm, int32_t points, bool at_end)
        : size(size_pixels),
          scale(scale_pixels_per_mm),
          pixels(static_cast<size_t>(size_pixels) * size_pixels, at_end),
          x(static_cast<size_t>(points), at_end),
          y(static_cast<size_t>(points), at_end),
          value(static_cast<size_t>(points), at_end) {
        map.pixels = pixels.data();
        map.size_pixels = size;
        map.size_meters = size / (scale * 1000);
        map.scale_pixels_per_mm = scale;
        scan.point_x_mm = x.data();
        scan.point_y_mm = y.data();
        scan.point_value = value.data();
        scan.point_count = points;
    }

    // The point loop's inputs, with the products formed as
    // distance_scan_to_map forms them.
    DistanceInputs inputs() const {
        const double theta = (3.141592653589793 * pose.theta_degrees) / 180;
        const double k = scale;
        return {map.pixels,          size,                scan.point_x_mm, scan.point_y_mm,
                scan.point_value,    scan.point_count,    k * std::cos(theta),
                k * std::sin(theta), k * pose.x_mm,       k * pose.y_mm};
    }
};

DistanceSum run_kernel(DistanceKernelId id, const DistanceInputs& inputs) {
    switch (id) {
        case DistanceKernelId::avx2:
            return tarnwick::distance_sum_avx2(inputs);
        case DistanceKernelId::avx512:
            return tarnwick::distance_sum_avx512(inputs);
        default:
            return tarnwick::distance_sum_scalar(inputs);
    }
}

DistanceSum run_bounded_kernel(DistanceKernelId id, const DistanceInputs& inputs, int64_t limit) {
    switch (id) {
        case DistanceKernelId::avx2:
            return tarnwick::distance_sum_bounded_avx2(inputs, limit);
        case DistanceKernelId::avx512:
            return tarnwick::distance_sum_bounded_avx512(inputs, limit);
        default:
            return tarnwick::distance_sum_bounded_scalar(inputs, limit);
    }
}

// Random draws for one seed.
class Draw {
public:
    explicit Draw(uint64_t seed) : engine_(seed) {}
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }
    int32_t integer(int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(engine_);
    }
    bool chance(double p) { return uniform(0, 1) < p; }
    template <class T, size_t n>
    T pick(const T (&options)[n]) {
        return options[static_cast<size_t>(integer(0, static_cast<int32_t>(n) - 1))];
    }

private:
    std::mt19937_64 engine_;
};

// A random case: map sides from 1 pixel up, point counts that leave every
// remainder of the vector widths, values that are obstacles, free space or
// neither, and poses on, beside and far off the map.
std::unique_ptr<DistanceCase> random_distance_case(uint64_t seed) {
    Draw draw(seed);
    const int32_t sizes[] = {1, 1, 2, 3, 7, 16, 33, 64, 200};
    const int32_t size = draw.chance(0.5) ? draw.pick(sizes) : draw.integer(1, 80);
    // Powers of two make the products exact, so that coordinates can sit on
    // rounding boundaries exactly.
    const double exact_scales[] = {0.25, 0.125, 0.0625, 0.03125, 1.0};
    const bool exact = draw.chance(0.5);
    const double scale = exact ? draw.pick(exact_scales) : draw.uniform(0.004, 0.3);
    const int32_t points = draw.chance(0.1) ? 0 : draw.integer(1, draw.chance(0.1) ? 700 : 48);
    auto c = std::make_unique<DistanceCase>(size, scale, points, draw.chance(0.5));

    const int fill = draw.integer(0, 3);
    for (size_t i = 0; i < c->pixels.size(); ++i) {
        c->pixels[i] = fill == 0   ? static_cast<uint16_t>(draw.integer(0, 65535))
                       : fill == 1 ? static_cast<uint16_t>(i * 7919 + 1)
                       : fill == 2 ? static_cast<uint16_t>(65535)
                                   : static_cast<uint16_t>(UNEXPLORED_VALUE);
    }

    // The pose: usually on the map; on rounding cases with no rotation.
    const double side_mm = size / scale;
    const double headings[] = {0.0, 90.0, 180.0, -90.0, 45.0, 30.0};
    c->pose = {draw.uniform(-0.2, 1.2) * side_mm, draw.uniform(-0.2, 1.2) * side_mm,
               exact && draw.chance(0.6) ? 0.0
               : draw.chance(0.3)        ? draw.pick(headings)
                                         : draw.uniform(-720, 720)};
    if (exact) {
        // Whole millimetres keep k * x exact.
        c->pose.x_mm = std::floor(c->pose.x_mm);
        c->pose.y_mm = std::floor(c->pose.y_mm);
    }
    const double odd[] = {kNaN, kInf, -kInf, 1e300, -1e300, 3e9, -3e9};
    if (draw.chance(0.08)) {
        c->pose.x_mm = draw.pick(odd);
    }
    if (draw.chance(0.08)) {
        c->pose.y_mm = draw.pick(odd);
    }
    if (draw.chance(0.05)) {
        c->pose.theta_degrees = draw.pick(odd);
    }

    const bool free_only = draw.chance(0.05);
    for (int32_t j = 0; j < points; ++j) {
        const int32_t values[] = {OBSTACLE_VALUE, OBSTACLE_VALUE, OBSTACLE_VALUE, FREE_VALUE, 7, -1};
        c->value[static_cast<size_t>(j)] = free_only ? FREE_VALUE : draw.pick(values);
        double px = draw.uniform(-1.3, 1.3) * side_mm;
        double py = draw.uniform(-1.3, 1.3) * side_mm;
        const int kind = draw.integer(0, 9);
        if (kind <= 2) {
            // A column or row exactly on a rounding boundary at heading 0,
            // or the nearest double beside it: whole pixel p lies at
            // (p - 0.5) / k - pose before the + 0.5.
            const double column = draw.integer(-2, size + 1) - 0.5;
            const double row = draw.integer(-2, size + 1) - 0.5;
            px = column / scale - c->pose.x_mm;
            py = row / scale - c->pose.y_mm;
            if (kind == 1) {
                px = std::nextafter(px, draw.chance(0.5) ? kInf : -kInf);
            }
            if (kind == 2) {
                py = std::nextafter(py, draw.chance(0.5) ? kInf : -kInf);
            }
        } else if (kind == 3) {
            // The last pixel's centre at heading 0.
            px = (size - 1) / scale - c->pose.x_mm;
            py = (size - 1) / scale - c->pose.y_mm;
        } else if (kind == 4 && draw.chance(0.3)) {
            px = draw.pick(odd);
        }
        c->x[static_cast<size_t>(j)] = px;
        c->y[static_cast<size_t>(j)] = py;
    }
    return c;
}

class DistanceKernelTest : public testing::TestWithParam<DistanceKernelId> {
protected:
    void SetUp() override {
        if (!tarnwick::distance_kernel_supported(GetParam())) {
            GTEST_SKIP() << tarnwick::distance_kernel_name(GetParam())
                         << " does not run on this processor";
        }
        previous_ = tarnwick::distance_kernel_active();
    }
    void TearDown() override { tarnwick::distance_kernel_force(previous_); }

    // distance_scan_to_map through one kernel.
    static int32_t distance_with(DistanceKernelId id, DistanceCase& c) {
        EXPECT_TRUE(tarnwick::distance_kernel_force(id));
        return distance_scan_to_map(&c.map, &c.scan, c.pose);
    }

private:
    DistanceKernelId previous_ = DistanceKernelId::scalar;
};

// The kernel's sum and count, and the public result through it, equal the
// scalar reference's on random cases.
TEST_P(DistanceKernelTest, MatchesTheScalarReferenceOnRandomCases) {
    const DistanceKernelId id = GetParam();
    int with_points_on_map = 0;
    for (uint64_t seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::unique_ptr<DistanceCase> c = random_distance_case(seed);
        if (c->scan.point_count > 0) {
            const DistanceInputs inputs = c->inputs();
            const DistanceSum reference = tarnwick::distance_sum_scalar(inputs);
            const DistanceSum fast = run_kernel(id, inputs);
            ASSERT_EQ(fast.sum, reference.sum);
            ASSERT_EQ(fast.count, reference.count);
            with_points_on_map += reference.count > 0;
        }
        ASSERT_EQ(distance_with(id, *c), distance_with(DistanceKernelId::scalar, *c));
    }
    // The cases are not all misses: most put points on the map.
    EXPECT_GT(with_points_on_map, 1500);
}

// The bounded loop agrees with the full one about every limit: it stops only
// where the full sum reaches the limit too, and below the limit it returns
// the full sum and count. Limits sit at, beside and far from the full sum.
TEST_P(DistanceKernelTest, BoundedLoopDecidesAsTheFullSumDoes) {
    const DistanceKernelId id = GetParam();
    int stopped_early = 0;
    for (uint64_t seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::unique_ptr<DistanceCase> c = random_distance_case(seed);
        if (c->scan.point_count == 0) {
            continue;
        }
        const DistanceInputs inputs = c->inputs();
        const DistanceSum full = tarnwick::distance_sum_scalar(inputs);
        const int64_t at = full.sum * 1024;
        const int64_t limits[] = {-5, 0, 1, at / 7, at / 2, at - 1, at, at + 1, at * 2 + 1, INT64_MAX / 2};
        for (const int64_t limit : limits) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            const DistanceSum bounded = run_bounded_kernel(id, inputs, limit);
            ASSERT_EQ(tarnwick::reached_limit(bounded, limit), tarnwick::reached_limit(full, limit));
            ASSERT_LE(bounded.sum, full.sum);
            ASSERT_LE(bounded.count, full.count);
            if (!tarnwick::reached_limit(bounded, limit)) {
                ASSERT_EQ(bounded.sum, full.sum);
                ASSERT_EQ(bounded.count, full.count);
            }
            stopped_early += bounded.count < full.count;
        }
    }
    // The limits do cut sums short, or the test would show nothing.
    EXPECT_GT(stopped_early, 300);
}

// The pixels under the points, one by one, add up to the scalar loop's sum
// and count on random cases: the same rule, point by point.
TEST(PixelsUnderPoints, AddUpToTheScalarSum) {
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::unique_ptr<DistanceCase> c = random_distance_case(seed);
        const DistanceInputs inputs = c->inputs();
        std::vector<int32_t> pixel(static_cast<size_t>(c->scan.point_count), -7);
        tarnwick::pixels_under_points(inputs, pixel.data());
        DistanceSum added{0, 0};
        for (size_t j = 0; j < pixel.size(); ++j) {
            ASSERT_GE(pixel[j], -1);
            ASSERT_LE(pixel[j], 65535);
            // Points that are no obstacle have no pixel.
            if (c->scan.point_value[j] != OBSTACLE_VALUE) {
                ASSERT_EQ(pixel[j], -1);
            }
            added.sum += pixel[j] >= 0 ? pixel[j] : 0;
            added.count += pixel[j] >= 0;
        }
        const DistanceSum reference = tarnwick::distance_sum_scalar(inputs);
        ASSERT_EQ(added.sum, reference.sum);
        ASSERT_EQ(added.count, reference.count);
    }
}

// Points on every pixel, the last one included, of maps from one pixel up,
// with the pixel array against an inaccessible page on either side: each
// kernel reads exactly the pixels, and nothing beyond them.
TEST_P(DistanceKernelTest, ReadsEveryPixelAndNothingBeyond) {
    const DistanceKernelId id = GetParam();
    for (const int32_t size : {1, 2, 3, 4, 5, 9, 17}) {
        for (const bool at_end : {true, false}) {
            SCOPED_TRACE("size " + std::to_string(size) + (at_end ? ", array at a page's end"
                                                                  : ", array at a page's start"));
            const int32_t points = size * size;
            DistanceCase c(size, 0.125, points, at_end);
            int64_t total = 0;
            for (int32_t i = 0; i < points; ++i) {
                c.pixels[static_cast<size_t>(i)] = static_cast<uint16_t>(65535 - 3 * i);
                total += 65535 - 3 * i;
                // The centre of pixel i at pose (0, 0), heading 0.
                c.x[static_cast<size_t>(i)] = (i % size) / 0.125;
                c.y[static_cast<size_t>(i)] = (i / size) / 0.125;
                c.value[static_cast<size_t>(i)] = OBSTACLE_VALUE;
            }
            const DistanceSum sum = run_kernel(id, c.inputs());
            EXPECT_EQ(sum.sum, total);
            EXPECT_EQ(sum.count, points);

            // Only the last pixel, alone and behind points that miss.
            c.scan.point_count = 1;
            c.x[0] = (size - 1) / 0.125;
            c.y[0] = (size - 1) / 0.125;
            const DistanceSum last = run_kernel(id, c.inputs());
            EXPECT_EQ(last.sum, 65535 - 3 * (points - 1));
            EXPECT_EQ(last.count, 1);
        }
    }
}

// The scalar rules for coordinates without a pixel, lane by lane: NaN,
// infinities and values beyond 32 bits are off the map, -0.5 rounds into
// column 0, size - 0.5 out of the map.
TEST_P(DistanceKernelTest, AppliesTheOffMapRulesInEveryLane) {
    const DistanceKernelId id = GetParam();
    struct Lane {
        double px, py;
        bool on_map;
    };
    const Lane lanes[] = {
        {kNaN, 8, false},   {8, kNaN, false},    {kInf, 8, false},   {8, -kInf, false},
        {1e300, 8, false},  {8, -1e300, false},  {2.2e10, 8, false}, {8, -1.8e10, false},
        {-4, 8, true},      {std::nextafter(-4.0, -kInf), 8, false}, {8, -4, true},
        {76, 8, false},     {std::nextafter(76.0, -kInf), 8, true},  {0, 0, true},
        {75.9, 75.9, true}, {-0.0, -0.0, true},  {8, 1e-300, true},
    };
    // A map of 10 pixels at 8 mm a pixel: column c covers (c - 0.5) * 8 to
    // (c + 0.5) * 8 millimetres. Every lane position is tried for every
    // case, by shifting the cases round a scan of 17 points.
    for (size_t shift = 0; shift < std::size(lanes); ++shift) {
        DistanceCase c(10, 0.125, static_cast<int32_t>(std::size(lanes)), shift % 2 == 0);
        int32_t on_map = 0;
        for (size_t i = 0; i < std::size(lanes); ++i) {
            c.pixels[i] = static_cast<uint16_t>(i + 1);
            const Lane& lane = lanes[(i + shift) % std::size(lanes)];
            c.x[i] = lane.px;
            c.y[i] = lane.py;
            c.value[i] = OBSTACLE_VALUE;
            on_map += lane.on_map;
        }
        for (size_t i = std::size(lanes); i < c.pixels.size(); ++i) {
            c.pixels[i] = 1;
        }
        const DistanceSum reference = tarnwick::distance_sum_scalar(c.inputs());
        const DistanceSum fast = run_kernel(id, c.inputs());
        EXPECT_EQ(reference.count, on_map) << "shift " << shift;
        EXPECT_EQ(fast.count, reference.count) << "shift " << shift;
        EXPECT_EQ(fast.sum, reference.sum) << "shift " << shift;
    }
}

// Scans without an obstacle on the map give -1 through every kernel, and a
// pose that is not finite misses the map entirely.
TEST_P(DistanceKernelTest, NoFitGivesMinusOne) {
    const DistanceKernelId id = GetParam();
    for (const int32_t points : {1, 7, 8, 9, 15, 16, 17, 40}) {
        SCOPED_TRACE(std::to_string(points) + " points");
        DistanceCase c(12, 0.1, points, true);
        for (int32_t j = 0; j < points; ++j) {
            c.x[static_cast<size_t>(j)] = 10.0 * j;
            c.y[static_cast<size_t>(j)] = 5.0 * j;
            c.value[static_cast<size_t>(j)] = FREE_VALUE;
        }
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            c.pixels[i] = 100;
        }
        c.pose = {10, 10, 0};
        EXPECT_EQ(distance_with(id, c), -1) << "free points only";
        for (int32_t j = 0; j < points; ++j) {
            c.value[static_cast<size_t>(j)] = OBSTACLE_VALUE;
        }
        EXPECT_EQ(distance_with(id, c), 100 * 1024) << "obstacles on pixels of 100";
        for (const Position pose : {Position{kNaN, 10, 0}, Position{10, kInf, 0},
                                    Position{10, 10, kNaN}, Position{-5000, 10, 0}}) {
            c.pose = pose;
            EXPECT_EQ(distance_with(id, c), -1);
        }
        c.scan.point_count = 0;
        c.pose = {10, 10, 0};
        EXPECT_EQ(distance_with(id, c), -1) << "no points";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DistanceKernelTest, testing::ValuesIn(tarnwick::kDistanceKernels),
                         [](const testing::TestParamInfo<DistanceKernelId>& info) {
                             return std::string(tarnwick::distance_kernel_name(info.param));
                         });

// The best kernel the processor runs: the last supported one.
DistanceKernelId best_supported() {
    DistanceKernelId best = DistanceKernelId::scalar;
    for (const DistanceKernelId id : tarnwick::kDistanceKernels) {
        if (tarnwick::distance_kernel_supported(id)) {
            best = id;
        }
    }
    return best;
}

// The environment names a kernel; one the processor lacks, an unknown name
// or none at all leave the best one.
TEST(DistanceKernelChoice, FollowsTheEnvironmentWhereTheProcessorAllows) {
    const DistanceKernelId best = best_supported();
    EXPECT_EQ(tarnwick::distance_kernel_choice(nullptr), best);
    EXPECT_EQ(tarnwick::distance_kernel_choice("scalar"), DistanceKernelId::scalar);
    EXPECT_EQ(tarnwick::distance_kernel_choice(""), best);
    EXPECT_EQ(tarnwick::distance_kernel_choice("AVX2"), best);
    EXPECT_EQ(tarnwick::distance_kernel_choice("sse"), best);
    for (const DistanceKernelId id : {DistanceKernelId::avx2, DistanceKernelId::avx512}) {
        EXPECT_EQ(tarnwick::distance_kernel_choice(tarnwick::distance_kernel_name(id)),
                  tarnwick::distance_kernel_supported(id) ? id : best)
            << tarnwick::distance_kernel_name(id);
    }
}

// A fresh process honours TARNWICK_DISTANCE_KERNEL on its first distance.
TEST(DistanceKernelChoiceDeathTest, AFreshProcessReadsTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
    EXPECT_EXIT(
        {
            setenv("TARNWICK_DISTANCE_KERNEL", "scalar", 1);
            std::exit(tarnwick::distance_kernel_active() == DistanceKernelId::scalar ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
}

// Forcing switches to a kernel the processor runs and refuses any other.
TEST(DistanceKernelChoice, ForcingTakesOnlyKernelsThatRun) {
    const DistanceKernelId previous = tarnwick::distance_kernel_active();
    for (const DistanceKernelId id : tarnwick::kDistanceKernels) {
        ASSERT_TRUE(tarnwick::distance_kernel_force(DistanceKernelId::scalar));
        const bool runs = tarnwick::distance_kernel_supported(id);
        EXPECT_EQ(tarnwick::distance_kernel_force(id), runs) << tarnwick::distance_kernel_name(id);
        EXPECT_EQ(tarnwick::distance_kernel_active(), runs ? id : DistanceKernelId::scalar);
    }
    EXPECT_TRUE(tarnwick::distance_kernel_supported(DistanceKernelId::scalar));
    tarnwick::distance_kernel_force(previous);
}

// ---- map_update: the zoned walk against the plain walk -------------------

struct FatalReport {};

[[noreturn]] void throw_report(TarnwickFatal, const char*) {
    throw FatalReport{};
}

struct Update {
    Position pose;
    int32_t quality;
    double hole_width_mm;
};

class ZonedWalkTest : public testing::Test {
protected:
    void SetUp() override { previous_ = tarnwick_set_fatal_handler(throw_report); }
    void TearDown() override { tarnwick_set_fatal_handler(previous_); }

    struct Outcome {
        std::vector<uint16_t> pixels;  // as the plain walk left them
        bool fatal;                    // an update ended on a ray without gradient
    };

    // Runs the updates through both walks from the same pixels; both must
    // leave the same pixels and stop on the same fatal ray, if any.
    static Outcome expect_same_pixels(int32_t size, double meters,
                                                    const std::vector<uint16_t>& start,
                                                    TestScan& scan,
                                                    const std::vector<Update>& updates) {
        MapRecord plain(size, meters);
        MapRecord zoned(size, meters);
        plain.set_pixels(start);
        zoned.set_pixels(start);
        for (size_t u = 0; u < updates.size(); ++u) {
            const Update& up = updates[u];
            bool plain_fatal = false;
            bool zoned_fatal = false;
            try {
                tarnwick::map_update_reference(&plain.map, scan.get(), up.pose, up.quality,
                                               up.hole_width_mm);
            } catch (const FatalReport&) {
                plain_fatal = true;
            }
            try {
                map_update(&zoned.map, scan.get(), up.pose, up.quality, up.hole_width_mm);
            } catch (const FatalReport&) {
                zoned_fatal = true;
            }
            EXPECT_EQ(zoned_fatal, plain_fatal) << "update " << u;
            const std::vector<uint16_t> want = plain.pixels();
            const std::vector<uint16_t> got = zoned.pixels();
            if (got != want) {
                const auto at = std::mismatch(got.begin(), got.end(), want.begin());
                const auto index = at.first - got.begin();
                ADD_FAILURE() << "update " << u << ": pixel (" << index % size << ", "
                              << index / size << ") is " << *at.first << ", the plain walk left "
                              << *at.second;
                break;
            }
            if (plain_fatal) {
                return {plain.pixels(), true};
            }
        }
        return {plain.pixels(), false};
    }

private:
    TarnwickFatalHandler previous_ = nullptr;
};

// Random maps, scans and poses: rays clipped at every border, robots off the
// map and non-finite, weights inside and outside 0 to 256, gradients from
// none (fatal) to wider than the map, several updates in a row.
TEST_F(ZonedWalkTest, MatchesThePlainWalkOnRandomScans) {
    int fatal_cases = 0;
    for (uint64_t seed = 1; seed <= 1500; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Draw draw(seed);
        const int32_t sizes[] = {1, 2, 3, 5, 16, 32, 61};
        const int32_t size = draw.chance(0.4) ? draw.pick(sizes) : draw.integer(1, 48);
        const double scale = draw.uniform(0.004, 0.3);
        const double meters = size / (scale * 1000);
        const double side_mm = size / scale;

        std::vector<uint16_t> start(static_cast<size_t>(size) * size);
        const int fill = draw.integer(0, 3);
        for (uint16_t& pixel : start) {
            pixel = fill == 0   ? static_cast<uint16_t>(draw.integer(0, 65535))
                    : fill == 1 ? static_cast<uint16_t>(65535)
                    : fill == 2 ? static_cast<uint16_t>(0)
                                : static_cast<uint16_t>(UNEXPLORED_VALUE);
        }

        TestScan scan;
        const int32_t points = draw.chance(0.05) ? 0 : draw.integer(1, 40);
        const bool free_only = draw.chance(0.1);
        for (int32_t j = 0; j < points; ++j) {
            const double bearing = draw.uniform(-3.2, 3.2);
            const double range = draw.uniform(0, 1.6) * side_mm;
            const int32_t values[] = {OBSTACLE_VALUE, OBSTACLE_VALUE, FREE_VALUE, 7};
            scan.add(range * std::cos(bearing), range * std::sin(bearing),
                     free_only ? FREE_VALUE : draw.pick(values));
        }

        std::vector<Update> updates;
        for (int u = draw.integer(1, 3); u > 0; --u) {
            Position pose{draw.uniform(-0.1, 1.1) * side_mm, draw.uniform(-0.1, 1.1) * side_mm,
                          draw.uniform(-400, 400)};
            const double odd[] = {kNaN, kInf, -kInf, 1e12};
            if (draw.chance(0.05)) {
                pose.x_mm = draw.pick(odd);
            }
            if (draw.chance(0.05)) {
                pose.theta_degrees = draw.pick(odd);
            }
            const int32_t odd_weights[] = {-7, -1, 257, 300, 70000, 1 << 24};
            const int32_t quality = draw.chance(0.1) ? draw.pick(odd_weights) : draw.integer(0, 256);
            // In pixels: below about 2 the gradient may vanish (fatal).
            const double hole_pixels = draw.chance(0.1) ? draw.uniform(0, 2) : draw.uniform(2, 3 * size);
            updates.push_back({pose, quality, hole_pixels / scale});
        }

        fatal_cases += expect_same_pixels(size, meters, start, scan, updates).fatal;
        if (HasFailure()) {
            return;  // one seed's report is enough
        }
    }
    // Some cases end on a ray without gradient, most do not.
    EXPECT_GT(fatal_cases, 10);
    EXPECT_LT(fatal_cases, 750);
}

// Values above 65535 on the climb behind an obstacle saturate in both walks:
// a gradient of 200 pixels walked whole, and one whose point lies closer to
// the robot than the gradient's width, at full weight and at a partial one.
TEST_F(ZonedWalkTest, SaturatesTheClimbAsThePlainWalkDoes) {
    struct Case {
        const char* name;
        double point_x_mm;  // on a map of 1 mm pixels, robot at pixel (2, 300)
        double hole_width_mm;
        int32_t quality;
    };
    const Case cases[] = {
        {"a gradient of 200 pixels", 250, 400, 256},
        {"the point 20 pixels from the robot", 20, 200, 256},
        {"a partial weight", 250, 400, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScan scan;
        scan.add(c.point_x_mm, 0, OBSTACLE_VALUE);
        const std::vector<uint16_t> start(600 * 600, static_cast<uint16_t>(65500));
        const std::vector<uint16_t> plain =
            expect_same_pixels(600, 0.6, start, scan,
                               {{Position{2, 300, 0}, c.quality, c.hole_width_mm}})
                .pixels;
        EXPECT_NE(std::find(plain.begin(), plain.end(), 65535), plain.end())
            << "the climb reached the 16-bit ceiling";
    }
}

// Far ends that cross the edge of the 32-bit range, on both sides of both
// axes: each ray is walked up to the last far end that has a 32-bit pixel
// and skipped from the first that has none, in both walks. Many points, so
// that they fill whole batches of rays and a part of one.
TEST_F(ZonedWalkTest, MatchesThePlainWalkWhereTheFarEndsLeaveThe32BitRange) {
    // 100 mm pixels, the robot in pixel (10, 10); a hole of 4.2e11 mm puts
    // the far ends about 2^31 pixels away, a quarter of a pixel apart.
    constexpr double kHole = 4.2e11;
    constexpr double kFirstRange = 4748360700.0;
    constexpr double kStep = 25.0;
    constexpr int32_t kPoints = 241;
    for (const double heading : {0.0, 180.0, 90.0, -90.0}) {
        SCOPED_TRACE("heading " + std::to_string(heading));
        const Position robot{1000, 1000, heading};
        TestScan scan;
        for (int32_t i = 0; i < kPoints; ++i) {
            scan.add(kFirstRange + kStep * i, 0, OBSTACLE_VALUE);
        }
        // The weight of 1 keeps every pixel far from its target, so that
        // each ray walked or skipped shows.
        const std::vector<uint16_t> start(32 * 32, static_cast<uint16_t>(0));
        expect_same_pixels(32, 3.2, start, scan, {{robot, 1, kHole}});

        // The fan does cross the edge: its nearest point is walked, its
        // farthest skipped.
        MapRecord map(32, 3.2);
        TestScan nearest({{kFirstRange, 0, OBSTACLE_VALUE}});
        TestScan farthest({{kFirstRange + kStep * (kPoints - 1), 0, OBSTACLE_VALUE}});
        EXPECT_GT(tarnwick::map_update_pixel_count(&map.map, nearest.get(), robot, kHole), 0);
        EXPECT_EQ(tarnwick::map_update_pixel_count(&map.map, farthest.get(), robot, kHole), 0);
    }
}

// Every pixel value, through the free run at weights across 0 to 256: a
// 256-pixel map holding each value once, one ray along each row from its
// first pixel. Toward an obstacle far beyond the map the whole clipped walk is
// the free run; toward a free point inside it the walk has all three zones
// with a flat profile.
TEST_F(ZonedWalkTest, MatchesThePlainWalkOnEveryPixelValue) {
    constexpr int32_t kSize = 256;  // 10 mm pixels
    std::vector<uint16_t> start(kSize * kSize);
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = static_cast<uint16_t>(i);
    }
    struct Target {
        const char* name;
        double x_mm;
        int32_t value;
    };
    const Target targets[] = {{"an obstacle beyond the map", 100000, OBSTACLE_VALUE},
                              {"a free point on the map", 2000, FREE_VALUE}};
    for (const Target& t : targets) {
        TestScan scan;
        scan.add(t.x_mm, 0, t.value);
        for (const int32_t quality : {0, 1, 13, 50, 128, 200, 255, 256}) {
            SCOPED_TRACE(std::string(t.name) + ", quality " + std::to_string(quality));
            std::vector<Update> rows;
            for (int32_t y = 0; y < kSize; ++y) {
                rows.push_back({Position{0, 10.0 * y, 0}, quality, 600});
            }
            const std::vector<uint16_t> plain = expect_same_pixels(kSize, 2.56, start, scan, rows).pixels;
            const int32_t weight = t.value == FREE_VALUE ? quality / 4 : quality;  // free points weigh a quarter
            if (weight > 0) {
                EXPECT_NE(plain[kSize * 7 + 3], start[kSize * 7 + 3]) << "the rows were walked";
            }
            if (HasFailure()) {
                return;
            }
        }
    }
}

// Threads that update maps at once, at a weight none has used before, build
// the free run's blend at the same time: each must still leave the plain
// walk's pixels.
TEST_F(ZonedWalkTest, MatchesThePlainWalkWhenThreadsStartAtOnce) {
    constexpr int32_t kThreads = 8;
    constexpr int32_t kQuality = 77;
    TestScan scan;
    for (int degrees = 0; degrees < 360; degrees += 3) {
        const double radians = degrees * 3.141592653589793 / 180;
        scan.add(900 * std::cos(radians), 900 * std::sin(radians),
                 degrees % 4 == 0 ? FREE_VALUE : OBSTACLE_VALUE);
    }
    const Position robot{1000, 1000, 12};
    std::vector<uint16_t> start(200 * 200);
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    }
    MapRecord plain(200, 2);
    plain.set_pixels(start);
    tarnwick::map_update_reference(&plain.map, scan.get(), robot, kQuality, 300);

    std::vector<std::unique_ptr<MapRecord>> maps;
    for (int32_t i = 0; i < kThreads; ++i) {
        maps.push_back(std::make_unique<MapRecord>(200, 2));
        maps.back()->set_pixels(start);
    }
    std::atomic<int32_t> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();  // lets the others start where processors are few
            }
            map_update(&maps[static_cast<size_t>(i)]->map, scan.get(), robot, kQuality, 300);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(plain.pixels(), start);
    for (int32_t i = 0; i < kThreads; ++i) {
        EXPECT_EQ(maps[static_cast<size_t>(i)]->pixels(), plain.pixels()) << "thread " << i;
    }
}

// Rays that end on the robot's own pixel, in a corner, or on a map of one
// pixel; every heading of a fan of points clipped at all four borders.
TEST_F(ZonedWalkTest, MatchesThePlainWalkOnShortAndClippedRays) {
    struct Case {
        const char* name;
        int32_t size;
        double meters;
        Position pose;
        double hole_width_mm;
    };
    const Case cases[] = {
        {"one pixel", 1, 0.01, {0, 0, 0}, 100},
        {"robot in the first corner", 16, 1.6, {0, 0, 17}, 600},
        {"robot in the last corner", 16, 1.6, {1500, 1500, -33}, 600},
        {"robot on the last column", 16, 1.6, {1500, 700, 90}, 600},
        {"gradient wider than the map", 16, 1.6, {800, 800, 0}, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScan scan;
        for (int degrees = 0; degrees < 360; degrees += 7) {
            const double radians = degrees * 3.141592653589793 / 180;
            const double range = 150.0 + 37 * (degrees % 11);
            scan.add(range * std::cos(radians), range * std::sin(radians),
                     degrees % 3 == 0 ? FREE_VALUE : OBSTACLE_VALUE);
        }
        const std::vector<uint16_t> start(static_cast<size_t>(c.size) * c.size,
                                          static_cast<uint16_t>(UNEXPLORED_VALUE));
        const std::vector<uint16_t> plain =
            expect_same_pixels(c.size, c.meters, start, scan,
                               {{c.pose, 50, c.hole_width_mm}, {c.pose, 256, c.hole_width_mm}})
                .pixels;
        EXPECT_NE(plain, start) << "the rays changed the map";
    }
}

}  // namespace
