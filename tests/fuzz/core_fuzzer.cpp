// The core's functions with random inputs inside their stated limits: maps
// of 1 to 2000 pixels with positive finite sizes, lasers whose sweep rate
// and margin the scan update accepts, any distances, any pose (off the map,
// huge or not finite), any hole width, any seed.
//
// What must hold, besides no fault under the sanitizers:
//   - a scan update writes at most its capacity, counts its obstacle points
//     and copies each one to single precision;
//   - map_get gives each pixel's high byte, and the description lines fit
//     the buffers their contracts name;
//   - the distance is -1 or a mean pixel times 1024, and every vector
//     kernel sums exactly the pixels the scalar reference sums, for arbitrary
//     points, without reading outside the pixel array (guard pages around
//     it catch what the sanitizers cannot see in a gather);
//   - the search reads but never changes the map, is deterministic, returns
//     the start without a draw for a limit of 0 or less, and never ends at a
//     higher distance than its start;
//   - map_update's zoned walk leaves exactly the pixels of the plain walk;
//   - the only fatal condition is a ray without error gradient.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "common/fatal.h"
#include "fuzz_input.h"
#include "random/random.h"

// The kernel comparison needs the core's private kernel header; a build
// may also turn it off (-DTARNWICK_FUZZ_KERNELS=0) to fuzz the rest alone.
#ifndef TARNWICK_FUZZ_KERNELS
#if __has_include("core/distance_kernels.h")
#define TARNWICK_FUZZ_KERNELS 1
#else
#define TARNWICK_FUZZ_KERNELS 0
#endif
#endif
#if TARNWICK_FUZZ_KERNELS
#include "core/distance_kernels.h"
#endif
// Likewise map_update's plain walk, the reference for its zoned one.
#ifndef TARNWICK_FUZZ_WALKS
#if __has_include("core/map_update_reference.h")
#define TARNWICK_FUZZ_WALKS 1
#else
#define TARNWICK_FUZZ_WALKS 0
#endif
#endif
#if TARNWICK_FUZZ_WALKS
#include "core/map_update_reference.h"
#endif
// And the threaded search, compared with the plain one.
#ifndef TARNWICK_FUZZ_THREADED_SEARCH
#if __has_include("core/threaded_search.h")
#define TARNWICK_FUZZ_THREADED_SEARCH 1
#else
#define TARNWICK_FUZZ_THREADED_SEARCH 0
#endif
#endif
#if TARNWICK_FUZZ_THREADED_SEARCH
#include "core/threaded_search.h"
#endif

namespace {

constexpr int32_t kMaxMapPixels = 2000;
constexpr int32_t kMaxScanSize = 400;
constexpr int32_t kMaxSpan = 4;
constexpr int32_t kMaxIterations = 60;
constexpr int kMaxSteps = 24;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "core fuzzer: %s\n", what);
    std::abort();
}

void expect(bool condition, const char* what) {
    if (!condition) {
        finding(what);
    }
}

// The core's fatal conditions leave by this exception, as in a host.
struct Fatal {
    TarnwickFatal kind;
};

[[noreturn]] void throw_fatal(TarnwickFatal kind, const char* /* message */) { throw Fatal{kind}; }

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_pose(const Position& a, const Position& b) {
    return same_bits(a.x_mm, b.x_mm) && same_bits(a.y_mm, b.y_mm) &&
           same_bits(a.theta_degrees, b.theta_degrees);
}

uint64_t pixels_fingerprint(const Map& map) {
    const std::size_t count = std::size_t(map.size_pixels) * std::size_t(map.size_pixels);
    return fuzz::fingerprint(map.pixels, count * sizeof(uint16_t));
}

// A copy of a map's pixels flush against an inaccessible page, after the
// last pixel or before the first: any read outside the array faults.
class GuardedPixels {
public:
    GuardedPixels(const uint16_t* pixels, std::size_t count, bool guard_after) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = count * sizeof(uint16_t);
        const std::size_t body = (bytes + page - 1) / page * page;
        length_ = body + 2 * page;
        void* region = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        expect(region != MAP_FAILED, "mmap failed");
        base_ = static_cast<unsigned char*>(region);
        mprotect(base_, page, PROT_NONE);
        mprotect(base_ + page + body, page, PROT_NONE);
        unsigned char* start = guard_after ? base_ + page + body - bytes : base_ + page;
        std::memcpy(start, pixels, bytes);
        pixels_ = reinterpret_cast<uint16_t*>(start);
    }
    ~GuardedPixels() { munmap(base_, length_); }
    GuardedPixels(const GuardedPixels&) = delete;
    GuardedPixels& operator=(const GuardedPixels&) = delete;

    uint16_t* pixels() const { return pixels_; }

private:
    unsigned char* base_;
    std::size_t length_;
    uint16_t* pixels_;
};

class Session {
public:
    explicit Session(fuzz::Input& in) : in_(in) {}

    void run() {
        make_map();
        make_scan();
        randomizer_ = random_new(in_.raw<int32_t>());
        for (int step = 0; step < kMaxSteps && !in_.empty(); ++step) {
            switch (in_.below(6)) {
                case 0: update_scan(); break;
                case 1: update_map(); break;
                case 2: check_distance(scan_, pose()); break;
                case 3: check_kernels_on_points(); break;
                case 4: search(); break;
                default: check_image_and_lines(); break;
            }
        }
    }

    ~Session() {
        if (randomizer_ != nullptr) {
            random_free(randomizer_);
        }
        if (scan_made_) {
            scan_free(&scan_);
        }
        if (map_made_) {
            map_free(&map_);
        }
    }

private:
    fuzz::Input& in_;
    Map map_{};
    Scan scan_{};
    Laser laser_{};
    bool map_made_ = false;
    bool scan_made_ = false;
    Randomizer* randomizer_ = nullptr;
    unsigned char randomizer_before_search_[sizeof(Randomizer)] = {};

    // ---- Set-up ----------------------------------------------------------------

    void make_map() {
        // Small maps most of the time, any allowed size now and then.
        const int32_t size = in_.chance(90) ? 1 + static_cast<int32_t>(in_.below(64))
                                            : 1 + static_cast<int32_t>(in_.below(kMaxMapPixels));
        static constexpr double metres[] = {0.001, 0.1, 1.0, 1.6, 3.2, 10.0, 32.0, 1.0e6, 1.0e300, 5.0e-324};
        double size_meters = in_.chance(85) ? metres[in_.below(std::size(metres))] : std::fabs(in_.number());
        if (!(size_meters > 0.0) || !std::isfinite(size_meters)) {
            size_meters = 1.0;  // positive and finite only
        }
        map_init(&map_, size, size_meters);
        map_made_ = true;
        // A landscape to measure against: byte runs from the input, or a
        // plain fill that leaves most of the map unexplored.
        if (in_.chance(60)) {
            const std::size_t count = std::size_t(size) * std::size_t(size);
            std::vector<uint8_t> image(count);
            const uint8_t step = in_.byte();
            uint8_t value = in_.byte();
            for (std::size_t i = 0; i < count; ++i) {
                image[i] = value;
                value = static_cast<uint8_t>(value + step + (i % 7 == 0 ? 1 : 0));
            }
            map_set(&map_, image.data());
        }
    }

    void make_scan() {
        laser_.scan_size = static_cast<int32_t>(in_.below(kMaxScanSize + 1));
        const auto span = static_cast<int32_t>(in_.below(kMaxSpan + 1));
        // 360 x scan_rate_hz from 1 up to below 2^31.
        static constexpr double rates[] = {1.0 / 360.0, 0.5, 5.5, 5.5005, 10.0, 75.0, 5965232.0};
        laser_.scan_rate_hz = in_.chance(80) ? rates[in_.below(std::size(rates))]
                                             : (1.0 + in_.below(65536)) / 360.0;
        laser_.detection_angle_degrees = in_.chance(80) ? static_cast<double>(in_.below(361)) : in_.number();
        laser_.distance_no_detection_mm = in_.number();
        laser_.detection_margin = static_cast<int32_t>(in_.below(laser_.scan_size / 2 + 2));
        laser_.offset_mm = in_.number();
        tarnwick::init_scan(&scan_, laser_, span);
        scan_made_ = true;
    }

    // ---- Values ----------------------------------------------------------------

    // Any pose; most of them on or near the map.
    Position pose() {
        Position position;
        const double extent = map_.size_meters * 1000.0;
        const auto near = [&] {
            return in_.chance(80) ? extent * (static_cast<double>(in_.below(1201)) / 1000.0 - 0.1)
                                  : in_.number();
        };
        position.x_mm = near();
        position.y_mm = near();
        position.theta_degrees = in_.chance(70) ? static_cast<double>(in_.below(721)) - 360.0 : in_.number();
        return position;
    }

    double hole_width() {
        static constexpr double typical[] = {0.0, 100.0, 140.0, 600.0, 2000.0};
        return in_.chance(70) ? typical[in_.below(std::size(typical))] : in_.number();
    }

    // ---- Steps -----------------------------------------------------------------

    void update_scan() {
        const std::size_t beams = static_cast<std::size_t>(laser_.scan_size);
        std::vector<int32_t> distances(beams);
        for (int32_t& d : distances) {
            const uint8_t kind = in_.byte();
            d = kind < 64    ? 0
                : kind < 220 ? static_cast<int32_t>(kind) * 37
                : kind < 250 ? in_.raw<int32_t>()
                : kind & 1   ? INT32_MAX
                             : INT32_MIN;
        }
        const double speed = in_.chance(70) ? static_cast<double>(in_.below(2001)) - 1000.0 : in_.number();
        const double turn = in_.chance(70) ? static_cast<double>(in_.below(361)) - 180.0 : in_.number();
        tarnwick::update_scan(&scan_, laser_, distances.data(), hole_width(), speed, turn);
        const int64_t capacity = int64_t{laser_.scan_size} * scan_.span;
        expect(scan_.point_count >= 0 && scan_.point_count <= capacity, "point_count beyond the capacity");
        int32_t obstacles = 0;
        for (int32_t i = 0; i < scan_.point_count; ++i) {
            const int32_t value = scan_.point_value[i];
            expect(value == OBSTACLE_VALUE || value == FREE_VALUE, "a point value that is neither");
            if (value == OBSTACLE_VALUE) {
                expect(same_bits(scan_.obstacle_x_mm[obstacles], static_cast<float>(scan_.point_x_mm[i])) ||
                           (std::isnan(scan_.obstacle_x_mm[obstacles]) && std::isnan(scan_.point_x_mm[i])),
                       "an obstacle x that is not its point's, in single precision");
                ++obstacles;
            }
        }
        expect(obstacles == scan_.obstacle_count, "obstacle_count is not the number of obstacle points");
    }

    // Runs update on map; true when it ended on a ray without gradient.
    template <typename Update>
    static bool ends_without_gradient(Update update) {
        const TarnwickFatalHandler previous = tarnwick_set_fatal_handler(&throw_fatal);
        bool fatal = false;
        try {
            update();
        } catch (const Fatal& condition) {
            expect(condition.kind == TARNWICK_FATAL_NO_ERROR_GRADIENT, "a fatal condition other than no gradient");
            fatal = true;
        }
        tarnwick_set_fatal_handler(previous);
        return fatal;
    }

    // map_update, and the plain walk on a copy of the map: the same pixels,
    // and the same end when a ray has no gradient.
    void update_map() {
        const Position position = pose();
        const auto quality = static_cast<int32_t>(in_.below(257));
        const double hole = hole_width();
#if TARNWICK_FUZZ_WALKS
        const std::size_t count = std::size_t(map_.size_pixels) * std::size_t(map_.size_pixels);
        std::vector<uint16_t> plain_pixels(map_.pixels, map_.pixels + count);
        Map plain = map_;
        plain.pixels = plain_pixels.data();
        const bool plain_fatal = ends_without_gradient(
            [&] { tarnwick::map_update_reference(&plain, &scan_, position, quality, hole); });
#endif
        const bool fatal = ends_without_gradient([&] { map_update(&map_, &scan_, position, quality, hole); });
#if TARNWICK_FUZZ_WALKS
        expect(fatal == plain_fatal, "the zoned and the plain walk end differently");
        expect(std::equal(plain_pixels.begin(), plain_pixels.end(), map_.pixels),
               "the zoned walk leaves other pixels than the plain walk");
#else
        (void)fatal;
#endif
    }

    // The distance through the public entry, and through every kernel.
    int32_t check_distance(const Scan& scan, const Position& position) {
        const int32_t distance = distance_scan_to_map(&map_, &scan, position);
        expect(distance == -1 || (distance >= 0 && distance <= 65535 * 1024), "a distance out of range");
#if TARNWICK_FUZZ_KERNELS
        const tarnwick::DistanceKernelId active = tarnwick::distance_kernel_active();
        for (const tarnwick::DistanceKernelId id : tarnwick::kDistanceKernels) {
            if (tarnwick::distance_kernel_force(id)) {
                expect(distance_scan_to_map(&map_, &scan, position) == distance,
                       "kernels disagree on distance_scan_to_map");
            }
        }
        tarnwick::distance_kernel_force(active);
#endif
        return distance;
    }

    // Arbitrary points, not only those a scan update makes: raw doubles,
    // points on pixel boundaries, NaN and huge ones, every remainder of a
    // vector's width; the pixels behind guard pages.
    void check_kernels_on_points() {
#if TARNWICK_FUZZ_KERNELS
        const auto count = static_cast<int32_t>(1 + in_.below(70));
        std::vector<double> xs(static_cast<std::size_t>(count));
        std::vector<double> ys(static_cast<std::size_t>(count));
        std::vector<int32_t> values(static_cast<std::size_t>(count));
        const double pixel_mm = 1.0 / map_.scale_pixels_per_mm;
        const auto coordinate = [&] {
            const uint8_t kind = in_.byte();
            if (kind < 160) {  // on or next to a pixel boundary, or a centre
                const double pixels = static_cast<double>(in_.below(2 * map_.size_pixels + 4)) - 2.0;
                return (pixels + 0.5 * (kind % 3)) * pixel_mm;
            }
            return kind < 200 ? in_.number() : in_.raw<double>();
        };
        for (int32_t i = 0; i < count; ++i) {
            xs[std::size_t(i)] = coordinate();
            ys[std::size_t(i)] = coordinate();
            values[std::size_t(i)] = in_.chance(80) ? OBSTACLE_VALUE : in_.chance(50) ? FREE_VALUE : in_.raw<int32_t>();
        }
        const Position position = pose();
        const double theta = (3.141592653589793 * position.theta_degrees) / 180;
        const double k = map_.scale_pixels_per_mm;
        const std::size_t pixel_count = std::size_t(map_.size_pixels) * std::size_t(map_.size_pixels);
        const GuardedPixels guarded(map_.pixels, pixel_count, in_.chance(50));

        tarnwick::DistanceInputs inputs;
        inputs.pixels = guarded.pixels();
        inputs.size = map_.size_pixels;
        inputs.point_x_mm = xs.data();
        inputs.point_y_mm = ys.data();
        inputs.point_value = values.data();
        inputs.point_count = count;
        inputs.kc = k * std::cos(theta);
        inputs.ks = k * std::sin(theta);
        inputs.kx = k * position.x_mm;
        inputs.ky = k * position.y_mm;

        const tarnwick::DistanceKernelId active = tarnwick::distance_kernel_active();
        tarnwick::distance_kernel_force(tarnwick::DistanceKernelId::scalar);
        const tarnwick::DistanceSum reference = tarnwick::distance_kernel()(inputs);
        expect(reference.count >= 0 && reference.count <= count, "the reference counts more points than it has");
        for (const tarnwick::DistanceKernelId id : tarnwick::kDistanceKernels) {
            if (tarnwick::distance_kernel_force(id)) {
                const tarnwick::DistanceSum sum = tarnwick::distance_kernel()(inputs);
                if (sum.sum != reference.sum || sum.count != reference.count) {
                    std::fprintf(stderr, "kernel %s: sum %lld over %d points; scalar: %lld over %d\n",
                                 tarnwick::distance_kernel_name(id), static_cast<long long>(sum.sum),
                                 sum.count, static_cast<long long>(reference.sum), reference.count);
                    finding("a kernel sums other pixels than the scalar reference");
                }
            }
        }
        tarnwick::distance_kernel_force(active);
#endif
    }

    void search() {
        const Position start = pose();
        const double deviation_xy = in_.chance(80) ? static_cast<double>(in_.below(500)) : in_.number();
        const double deviation_theta = in_.chance(80) ? static_cast<double>(in_.below(40)) : in_.number();
        const auto limit = static_cast<int32_t>(in_.below(kMaxIterations + 6)) - 5;

        const uint64_t map_before = pixels_fingerprint(map_);
        Randomizer* twin = random_copy(randomizer_);
        std::memcpy(randomizer_before_search_, randomizer_, random_size());
        const Position found = tarnwick::search_position(start, laser_, &map_, &scan_, deviation_xy,
                                                         deviation_theta, limit, randomizer_);
        const Position again = tarnwick::search_position(start, laser_, &map_, &scan_, deviation_xy,
                                                         deviation_theta, limit, twin);
        expect(same_pose(found, again), "the same search from the same state found another pose");
        expect(std::memcmp(twin, randomizer_, random_size()) == 0, "the same search left another state");
        expect(pixels_fingerprint(map_) == map_before, "the search changed the map");
#if TARNWICK_FUZZ_THREADED_SEARCH
        // On the caller's thread alone and on three: the plain search's pose
        // and Randomizer state, bit for bit.
        static TarnwickThreads* const three_threads = tarnwick_threads_new(3);
        for (TarnwickThreads* threads : {static_cast<TarnwickThreads*>(nullptr), three_threads}) {
            std::memcpy(twin, randomizer_before_search_, random_size());
            const Position threaded = rmhc_position_search_threaded(start, &map_, &scan_, deviation_xy,
                                                                    deviation_theta, limit, twin, threads);
            expect(same_pose(found, threaded), "the threaded search found another pose than the plain one");
            expect(std::memcmp(twin, randomizer_, random_size()) == 0,
                   "the threaded search left another Randomizer state than the plain one");
        }
#endif
        if (limit <= 0) {
            expect(same_pose(found, start), "a limit of 0 or less did not return the start");
        }
        random_free(twin);

        const int32_t start_distance = check_distance(scan_, start);
        const int32_t found_distance = check_distance(scan_, found);
        if (start_distance >= 0) {
            expect(found_distance >= 0 && found_distance <= start_distance, "the search ended worse than its start");
        } else {
            expect(same_pose(found, start), "a start without fit did not come back unchanged");
        }
    }

    void check_image_and_lines() {
        const std::size_t count = std::size_t(map_.size_pixels) * std::size_t(map_.size_pixels);
        std::vector<uint8_t> image(count);
        map_get(&map_, image.data());
        for (std::size_t i = 0; i < count; ++i) {
            expect(image[i] == map_.pixels[i] >> 8, "an image byte is not its pixel's high byte");
        }
        // Heap buffers of exactly the promised size, so that a longer write
        // is an overflow the address sanitizer reports.
        std::vector<char> map_line(TARNWICK_LINE_CAPACITY);
        map_string(map_line.data(), map_);
        std::vector<char> scan_line(TARNWICK_SCAN_LINE_CAPACITY);
        scan_string(scan_line.data(), scan_);
#if TARNWICK_MACOS_VARIANT
        Laser laser = laser_;
        laser.scan_rate_hz = in_.number();
        laser.detection_angle_degrees = in_.number();
        laser.distance_no_detection_mm = in_.chance(50) ? -1.0e308 : in_.number();
        laser.offset_mm = in_.number();
        std::vector<char> laser_line(TARNWICK_LASER_LINE_CAPACITY);
        laser_string(laser_line.data(), laser);
#endif
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Session session(in);
    session.run();
    return 0;
}
