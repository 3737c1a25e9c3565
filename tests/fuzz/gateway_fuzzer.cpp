// mex_tarnwick under hostile calls, through the in-process MEX host.
//
// The bytes decode into a session: a sequence of calls, most of them to the
// commands with arguments that are mostly well formed, mixed with
// names of no command, wrong counts of arguments and outputs, arrays of
// every class, NaN, infinite, huge and negative numbers, made-up, stale and
// wrong-kind handles, failing allocations and `clear mex`. What must hold:
//   - every call either succeeds or raises a tarnwick: error (the host
//     aborts on any misuse of its interface; the sanitizers catch the rest);
//   - a rejected call changes no record that its arguments reach (the one
//     exception: a ray without error gradient leaves the rays before it in
//     the map);
//   - a name of no command assigns no output and prints nothing;
//   - a handle comes back as a 1x1 int64, an image as the map's bytes.
// Sizes that the gateway would accept are kept small (maps of at most 300
// pixels, scans of at most 64 x 8 points, searches of at most 64 failures)
// so that a run stays fast; sizes it must reject are proposed as they are.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "fuzz_input.h"
#include "mex_host.h"
#include "random/random.h"

namespace {

using Arguments = std::vector<const mxArray*>;

// The nine, then the commands that release records and load a map.
constexpr const char* kCommands[] = {"Map_init",  "Map_disp",    "Map_update",
                                     "Map_get",   "Scan_init",   "Scan_disp",
                                     "Scan_update", "Randomizer_init", "rmhcPositionSearch",
                                     "Map_free", "Scan_free", "Randomizer_free", "Map_set"};
// The order must match kCommands entry for entry: step() casts a number below std::size(kCommands)
// to Command and also uses it to index the name table. A command added to one list alone would
// send one command's arguments under another's name, and accepted() would check the wrong outputs.
enum Command { kMapInit, kMapDisp, kMapUpdate, kMapGet, kScanInit, kScanDisp, kScanUpdate,
               kRandomizerInit, kSearch, kMapFree, kScanFree, kRandomizerFree, kMapSet };

// Counts only the calls after the prelude, whose four calls come on top. A session also ends early
// once the input runs out of bytes.
constexpr int kMaxCalls = 48;
// The caps are doubles so that they compare directly with arguments as the gateway reads them,
// before any conversion to an integer. keep_small() enforces them; natural() also uses them as the
// upper ends of the ranges it draws from.
constexpr double kMaxMapPixels = 300;
constexpr double kMaxScanSize = 64;
constexpr double kMaxSpan = 8;
constexpr double kMaxIterations = 64;
// What the gateway accepts, past which the decoder's values stay as they are.
constexpr double kGatewayMaxMapPixels = TARNWICK_MAX_MAP_PIXELS;
// Compared with the product scan_size * span, not with either factor alone.
constexpr double kGatewayMaxScanPoints = 2147483647.0 - 4;

// Prints what was violated and aborts, which the fuzzing engine records as a crash together with
// the input that led to it. Since it does not return, callers can go on to dereference what they
// have just checked.
[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "gateway fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

bool fits_int32(double value) { return value > -2147483649.0 && value < 2147483648.0; }

// What the gateway reads from a numeric argument (mxGetScalar), or NaN for
// an array it rejects outright.
double scalar_value(const mxArray* array) {
    // The null test comes first because mxGetField returns null for a missing field and
    // keep_small() passes that straight in. The NaN returned for such arrays makes the later range
    // tests false, so an argument the gateway rejects is left as it is.
    if (array == nullptr || !mxIsNumeric(array) || mxIsComplex(array) || mxIsSparse(array) ||
        mxGetNumberOfElements(array) == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return mxGetScalar(array);
}

// Whether the gateway would accept value as a size above cap, up to
// accepted_max after truncation.
bool accepted_above(double value, double cap, double accepted_max) {
    // Works on the truncated value. With a cap of 300, 300.9 counts as 300 and is left alone,
    // while 301 is above. Anything past accepted_max also gives false, because the gateway has to
    // see and reject it unchanged.
    return fits_int32(value) && std::trunc(value) > cap && std::trunc(value) <= accepted_max;
}

// Laser handles are recorded only in the TARNWICK_MACOS_VARIANT build, where Scan_init can return
// one as its second output. In the other build the laser's fields are hashed as part of the scan.
enum class Kind { map, scan, laser, randomizer };

// A handle the gateway returned, with what the session believes about its record. The record's
// address is not stored separately but read from the array when needed. Stale entries stay in the
// list so that later calls can still be given them.
struct Handle {
    Kind kind;
    const mxArray* array;
    bool live;  // false once the module was cleared
};

// Copies the pointer out of the array's data, so the array must hold at least sizeof(void*) bytes.
// Handles kept in handles_ satisfy this because check_handle() has seen a 1x1 int64; forget()
// tests the class and the element count first.
void* address_of(const mxArray* handle) {
    void* address;
    std::memcpy(&address, mxGetData(handle), sizeof address);
    return address;
}

// ---- Record fingerprints -----------------------------------------------------

template <typename T>
uint64_t mix(uint64_t hash, const T& value) {
    // Hashes the value's bytes, not its numeric value, and chains from the hash so far. A NaN that
    // stays the same therefore compares equal, and a change from 0.0 to -0.0 counts as a change.
    return fuzz::fingerprint(&value, sizeof value, hash);
}

// Goes field by field, so padding between the members never enters the hash. A field added to
// Laser must be added here too, or a rejected call could change it unnoticed.
uint64_t laser_fingerprint(uint64_t hash, const Laser& laser) {
    hash = mix(hash, laser.scan_size);
    hash = mix(hash, laser.scan_rate_hz);
    hash = mix(hash, laser.detection_angle_degrees);
    hash = mix(hash, laser.distance_no_detection_mm);
    hash = mix(hash, laser.detection_margin);
    return mix(hash, laser.offset_mm);
}

// Dereferences the address in the handle, so the record must still exist; fingerprints() calls it
// for live handles only. Arrays behind pointers are hashed by content, since hashing the struct
// alone would miss a changed pixel or point.
uint64_t record_fingerprint(const Handle& handle) {
    const void* address = address_of(handle.array);
    uint64_t hash = fuzz::fingerprint(nullptr, 0);
    switch (handle.kind) {
        case Kind::map: {
            const Map& map = *static_cast<const Map*>(address);
            hash = mix(hash, map.size_pixels);
            hash = mix(hash, map.size_meters);
            hash = mix(hash, map.scale_pixels_per_mm);
            // Both factors are widened before multiplying, so the pixel count is computed in
            // std::size_t and not in the type of size_pixels.
            const std::size_t pixels = std::size_t(map.size_pixels) * std::size_t(map.size_pixels);
            return fuzz::fingerprint(map.pixels, pixels * sizeof(uint16_t), hash);
        }
        case Kind::scan: {
            const Scan& scan = *static_cast<const Scan*>(address);
            hash = mix(hash, scan.point_count);
            hash = mix(hash, scan.obstacle_count);
            hash = mix(hash, scan.span);
#if !TARNWICK_MACOS_VARIANT
            // Outside the macOS variant the scan holds its own laser, so a change there is a
            // change of the scan. In the variant the laser is a separate record, with its own
            // handle and fingerprint.
            hash = laser_fingerprint(hash, scan.laser);
#endif
            // Only the entries below point_count and obstacle_count are compared. A rejected call
            // that wrote past these counts, without changing them, would not show up in the
            // fingerprint.
            const std::size_t n = std::size_t(scan.point_count);
            const std::size_t o = std::size_t(scan.obstacle_count);
            hash = fuzz::fingerprint(scan.point_x_mm, n * sizeof(double), hash);
            hash = fuzz::fingerprint(scan.point_y_mm, n * sizeof(double), hash);
            hash = fuzz::fingerprint(scan.point_value, n * sizeof(int32_t), hash);
            hash = fuzz::fingerprint(scan.obstacle_x_mm, o * sizeof(float), hash);
            return fuzz::fingerprint(scan.obstacle_y_mm, o * sizeof(float), hash);
        }
        case Kind::laser:
            return laser_fingerprint(hash, *static_cast<const Laser*>(address));
        case Kind::randomizer:
            // The randomizer's layout is not visible here, so all random_size() bytes of its state
            // are hashed as one block. One number drawn by a rejected search would already alter
            // it.
            return fuzz::fingerprint(address, random_size(), hash);
    }
    return hash;
}

// ---- The session ---------------------------------------------------------------

class Session {
public:
    // Keeps a reference, so the Input must outlive the session. Each choice the session makes is
    // drawn from it in order, so the same bytes give the same choices; adding or moving a draw
    // changes what existing inputs decode to.
    explicit Session(fuzz::Input& in) : in_(in) {}

    void run() {
        prelude();
        for (int call = 0; call < kMaxCalls && !in_.empty(); ++call) {
            step();
        }
    }

private:
    fuzz::Input& in_;
    // Only grows: releasing a record clears the live flag but keeps the entry. rejected() relies
    // on this, because it compares fingerprints taken before and after a call by index. A
    // push_back may move the entries, so a Handle pointer must not be kept across an accepted
    // call.
    std::vector<Handle> handles_;

    // A map, a scan holding a sweep and a randomizer, made by valid calls,
    // so that the calls after them reach the core's deeper paths at once.
    void prelude() {
        static constexpr double metres[] = {1.6, 3.2, 6.4};
        const double size_meters = metres[in_.below(std::size(metres))];
        // The map gets 1 to 64 pixels a side. The outcome is not tested: the steps below find the
        // scan and its laser by counting from the end of handles_, so they do not depend on
        // whether a map was added.
        call("Map_init", {{mex_host::scalar(1 + in_.below(64)), mex_host::scalar(size_meters)}, 1},
             kMapInit, false);
        // Gives 3 to 32 rays over 90 to 360 degrees, with a margin of 0 to 2. With a span of at
        // most 3 below, the scan has at most 32 x 3 = 96 points, well under the cap of 64 x 8 =
        // 512.
        LaserFields f{static_cast<double>(3 + in_.below(30)), 5.5, static_cast<double>(90 + in_.below(271)),
                      4000.0, static_cast<double>(in_.below(3)), 0.0};
        const mxArray* span = mex_host::scalar(1 + in_.below(3));
        // Two outputs are requested in the macOS variant so that the laser's handle is returned
        // too; Scan_update needs it there. Without a scan the code below would take the wrong
        // entries from handles_, or read an empty list, hence the return.
        if (!call("Scan_init", {{laser_struct_as_is(f), span}, TARNWICK_MACOS_VARIANT ? 2 : 1}, kScanInit, false)) {
            return;
        }
        // One distance per ray, as many as the scan_size given to Scan_init. A byte times 12 gives
        // 0 to 3060, which stays below the 4000 set as distance_no_detection_mm.
        std::vector<int32_t> sweep(static_cast<std::size_t>(f.scan_size));
        for (int32_t& d : sweep) {
            d = static_cast<int32_t>(in_.byte()) * 12;
        }
        // accepted() pushes the scan first and then the laser. The last entry is therefore the
        // scan in the ordinary build and the laser in the macOS variant, where the scan comes from
        // one place before it and goes in front.
        Arguments update{handles_.back().array};
#if TARNWICK_MACOS_VARIANT
        update.insert(update.begin(), handles_[handles_.size() - 2].array);  // the scan, then its laser
#endif
        update.push_back(mex_host::int32s(sweep));
        update.push_back(mex_host::scalar(200));
        update.push_back(mex_host::doubles({static_cast<double>(in_.below(100)), static_cast<double>(in_.below(20))}));
        call("Scan_update", {update, 0}, kScanUpdate, false);
        call("Randomizer_init", {{mex_host::scalar(static_cast<double>(in_.raw<int32_t>()))}, 1}, kRandomizerInit,
             false);
    }

    // ---- Values --------------------------------------------------------------

    // A handle of the kind (or of any kind), live ones most of the time.
    const Handle* pick_handle(bool want_kind, Kind kind) {
        // Nine times in ten stale handles are left out. Otherwise live and stale ones are drawn
        // from together, so a released record's handle still reaches the gateway now and then.
        const bool live_only = in_.chance(90);
        // The pointers lead into handles_ and hold only until the next push_back. Callers use the
        // result at once, to take its array or its address, and keep no Handle.
        std::vector<const Handle*> candidates;
        for (const Handle& handle : handles_) {
            if ((!want_kind || handle.kind == kind) && (handle.live || !live_only)) {
                candidates.push_back(&handle);
            }
        }
        // Happens when no handle of the kind was ever made, or when all were released and only
        // live ones are wanted. Callers then fall back on hostile() or on a plain number.
        if (candidates.empty()) {
            return nullptr;
        }
        return candidates[in_.below(static_cast<uint32_t>(std::min<std::size_t>(candidates.size(), 256)))];
    }

    mxArray* raw_numeric(mxClassID class_id, std::size_t rows, std::size_t columns) {
        mxArray* array = mex_host::numeric(class_id, rows, columns);
        auto* bytes = static_cast<unsigned char*>(mxGetData(array));
        // An empty array may have no data, and image_for() can ask for zero rows or columns.
        // Filling raw bytes, not numbers, also yields NaN, infinities and denormals in the
        // floating classes.
        if (bytes != nullptr) {
            // The element's width in bytes for the class, which must agree with what the host
            // allocates: a width too large would make the loop below write past the array. The
            // 8-bit classes fall through to 1.
            const std::size_t element = class_id == mxDOUBLE_CLASS || class_id == mxINT64_CLASS ||
                                                class_id == mxUINT64_CLASS
                                            ? 8
                                        : class_id == mxSINGLE_CLASS || class_id == mxINT32_CLASS ||
                                                class_id == mxUINT32_CLASS
                                            ? 4
                                        : class_id == mxINT16_CLASS || class_id == mxUINT16_CLASS ? 2
                                                                                                  : 1;
            for (std::size_t i = 0; i < rows * columns * element; ++i) {
                bytes[i] = in_.byte();
            }
        }
        return array;
    }

    mxArray* int64_value(int64_t value) { return mex_host::int64_scalar(value); }

    // Anything at all: the classes and shapes no command takes, and the
    // handle-like values a careless or malicious caller might pass.
    const mxArray* hostile() {
        // Not everything returned here is rejected: case 11 may be a live handle of just the right
        // kind, and case 15 an acceptable number. Callers therefore predict no outcome; call()
        // checks whichever one it gets.
        switch (in_.below(18)) {
            case 0: return mex_host::text(in_.text(12));
            case 1: return mex_host::cell();
            case 2: return mex_host::logical_scalar(in_.chance(50));
            case 3: return mex_host::complex_scalar(in_.number(), in_.number());
            case 4: return mex_host::sparse_scalar(in_.number());
            case 5: {
                // The ten numeric classes follow one another in mxClassID from mxDOUBLE_CLASS to
                // mxUINT64_CLASS, so an offset of 0 to 9 covers them all. The shape here is 0x0 or
                // 1x0: a valid class with no element to read.
                const auto class_id = static_cast<mxClassID>(mxDOUBLE_CLASS + in_.below(10));
                return mex_host::numeric(class_id, in_.below(2), 0);
            }
            case 6: {
                const auto class_id = static_cast<mxClassID>(mxDOUBLE_CLASS + in_.below(10));
                return raw_numeric(class_id, 1 + in_.below(2), 1 + in_.below(4));
            }
            case 7: return mex_host::empty_structure({"x_mm", "y_mm", "theta_degrees"});
            case 8: {
                // Zero to three fields with names drawn independently, so a name that position()
                // or the laser uses may occur twice, or stand beside unknown ones. The values are
                // numbers or cells.
                std::vector<mex_host::Field> fields;
                const uint32_t count = in_.below(4);
                for (uint32_t i = 0; i < count; ++i) {
                    fields.emplace_back(in_.chance(50) ? std::string(in_.chance(50) ? "x_mm" : "scan_size")
                                                       : in_.text(8),
                                        in_.chance(70) ? mex_host::scalar(in_.number()) : mex_host::cell());
                }
                return mex_host::structure(fields);
            }
            case 9: return int64_value(in_.raw<int64_t>());
            case 10: return int64_value(static_cast<int64_t>(in_.below(65536)) - 8);
            case 11: {
                const Handle* handle = pick_handle(false, Kind::map);
                return handle != nullptr ? handle->array : int64_value(0);
            }
            case 12: {  // a record's address moved by a few bytes
                const Handle* handle = pick_handle(false, Kind::map);
                const int64_t address = handle != nullptr ? reinterpret_cast<intptr_t>(address_of(handle->array)) : 0;
                // The offset runs from -16 to 16 and may be 0, which gives a second array holding
                // a live record's exact address. That is why reaches() and forget() compare
                // addresses and not just array pointers.
                return int64_value(address + (static_cast<int64_t>(in_.below(33)) - 16));
            }
            case 13: {  // a handle's value in another class
                const Handle* handle = pick_handle(false, Kind::map);
                const auto address = static_cast<uint64_t>(
                    handle != nullptr ? reinterpret_cast<intptr_t>(address_of(handle->array)) : 0);
                // The same address as a double, as a uint64 and as the first element of a 1x2
                // int64. The double holds it exactly as long as the address is below 2^53.
                switch (in_.below(3)) {
                    case 0: return mex_host::scalar(static_cast<double>(address));
                    case 1: {
                        mxArray* array = mex_host::numeric(mxUINT64_CLASS, 1, 1);
                        std::memcpy(mxGetData(array), &address, sizeof address);
                        return array;
                    }
                    default: {
                        mxArray* array = mex_host::numeric(mxINT64_CLASS, 1, 2);
                        std::memcpy(mxGetData(array), &address, sizeof address);
                        return array;
                    }
                }
            }
            case 14: {  // the address of some host array, never a record
                const mxArray* other = mex_host::scalar(0);
                return int64_value(reinterpret_cast<intptr_t>(other));
            }
            case 15: return mex_host::scalar(in_.number());
            case 16: return distances();
            default: return mex_host::doubles({in_.number(), in_.number(), in_.number()});
        }
    }

    // A value for a role: mostly well formed, sometimes hostile.
    bool well_formed() { return in_.below(100) < 93; }

    // Well formed means the right kind, not necessarily a live record, because pick_handle()
    // sometimes offers stale ones. With no handle of the kind, the argument becomes a hostile
    // value.
    const mxArray* handle(Kind kind) {
        if (well_formed()) {
            if (const Handle* handle = pick_handle(true, kind)) {
                return handle->array;
            }
        }
        return hostile();
    }

    const mxArray* randomizer() {
        if (well_formed()) {
            if (const Handle* handle = pick_handle(true, Kind::randomizer)) {
                if (in_.chance(10)) {  // read by value: any numeric class holding the address works
                    // Passing the address as a double is the case for which reaches() compares
                    // values and forget() reads non-int64 arguments with mxGetScalar. All three
                    // must agree, or a record released this way would still be taken as live.
                    return mex_host::scalar(static_cast<double>(reinterpret_cast<intptr_t>(address_of(handle->array))));
                }
                return handle->array;
            }
        }
        return hostile();
    }

    const mxArray* scalar_or_hostile(double value) {
        return well_formed() ? mex_host::scalar(value) : hostile();
    }

    // A coordinate on or near the maps the session makes, or any.
    double coordinate() {
        // Gives 0 to 6400, sometimes with a half added, in millimetres. The largest map the
        // prelude makes is 6.4 m wide, so the range covers it to its far edge, while on a 1.6 m
        // map most of these values lie outside.
        return in_.chance(75) ? static_cast<double>(in_.below(6401)) + (in_.chance(30) ? 0.5 : 0.0)
                              : in_.number();
    }

    const mxArray* position() {
        if (!well_formed()) {
            return hostile();
        }
        // A braced list is evaluated from left to right, so the input bytes go to x, y and theta
        // in that order with any compiler.
        std::vector<mex_host::Field> fields = {{"x_mm", mex_host::scalar(coordinate())},
                                               {"y_mm", mex_host::scalar(coordinate())},
                                               {"theta_degrees", mex_host::scalar(in_.number())}};
        if (in_.chance(10)) {
            // A draw of 0 swaps the first field with itself and leaves the order as it was.
            std::swap(fields[0], fields[in_.below(3)]);  // any field order will do
        }
        if (in_.chance(10)) {  // one field broken: missing or of another class
            // An index into the list as it now stands, so after a swap it may hit a different
            // field than its number suggests.
            const uint32_t broken = in_.below(3);
            if (in_.chance(50)) {
                fields.erase(fields.begin() + broken);
            } else {
                fields[broken].second = hostile();
            }
        }
        return mex_host::structure(fields);
    }

    struct LaserFields {
        // Held as doubles because they become MATLAB doubles unchanged, which lets NaN, fractions
        // and values beyond any integer reach the gateway's own conversion.
        double scan_size, scan_rate_hz, detection_angle_degrees, distance_no_detection_mm,
            detection_margin, offset_mm;
    };

    LaserFields laser_fields() {
        LaserFields f;
        f.scan_size = in_.whole(0, static_cast<int32_t>(kMaxScanSize));
        // The usual ranges are 0.5 to 39.5 Hz, 0 to 360 degrees and 0 to 10000 mm, both ends
        // included. One time in five each of these is replaced by an arbitrary number.
        f.scan_rate_hz = in_.chance(80) ? 0.5 + in_.below(40) : in_.number();
        f.detection_angle_degrees = in_.chance(80) ? static_cast<double>(in_.below(361)) : in_.number();
        f.distance_no_detection_mm = in_.chance(80) ? static_cast<double>(in_.below(10001)) : in_.number();
        f.detection_margin = in_.whole(0, 8);
        f.offset_mm = in_.chance(80) ? 0.0 : in_.number();
        return f;
    }

    // Draws nothing from the input and breaks nothing, unlike laser_struct() below. The prelude
    // needs it because its scan has to be built from exactly the fields it chose.
    static mxArray* laser_struct_as_is(const LaserFields& f) {
        return mex_host::structure({{"scan_size", mex_host::scalar(f.scan_size)},
                                    {"scan_rate_hz", mex_host::scalar(f.scan_rate_hz)},
                                    {"detection_angle_degrees", mex_host::scalar(f.detection_angle_degrees)},
                                    {"distance_no_detection_mm", mex_host::scalar(f.distance_no_detection_mm)},
                                    {"detection_margin", mex_host::scalar(f.detection_margin)},
                                    {"offset_mm", mex_host::scalar(f.offset_mm)}});
    }

    const mxArray* laser_struct(const LaserFields& f) {
        std::vector<mex_host::Field> fields = {
            {"scan_size", mex_host::scalar(f.scan_size)},
            {"scan_rate_hz", mex_host::scalar(f.scan_rate_hz)},
            {"detection_angle_degrees", mex_host::scalar(f.detection_angle_degrees)},
            {"distance_no_detection_mm", mex_host::scalar(f.distance_no_detection_mm)},
            {"detection_margin", mex_host::scalar(f.detection_margin)},
            {"offset_mm", mex_host::scalar(f.offset_mm)}};
        // One struct in ten loses a field or gets a hostile value in it. A hostile scan_size can
        // be a large number, which is why keep_small() looks inside the struct before the call is
        // made.
        if (in_.chance(10)) {
            const uint32_t broken = in_.below(6);
            if (in_.chance(50)) {
                fields.erase(fields.begin() + broken);
            } else {
                fields[broken].second = hostile();
            }
        }
        return mex_host::structure(fields);
    }

    const mxArray* laser_struct() { return well_formed() ? laser_struct(laser_fields()) : hostile(); }

    const mxArray* distances() {
        // Between 0 and 79 values, drawn without regard to any scan's size, so that the length
        // often differs from the scan_size of the scan it is sent to.
        std::vector<int32_t> values(in_.below(80));
        for (int32_t& d : values) {
            const uint8_t kind = in_.byte();
            // Bytes below 200 give 0 to 3980 in steps of 20, and 200 to 229 any 32-bit value. From
            // 230 on, odd bytes give INT32_MAX and even ones INT32_MIN, the ends at which negating
            // or adding overflows.
            d = kind < 200   ? static_cast<int32_t>(kind) * 20
                : kind < 230 ? in_.raw<int32_t>()
                : kind & 1   ? INT32_MAX
                             : INT32_MIN;
        }
        return mex_host::int32s(values);
    }

    const mxArray* velocities() {
        if (!well_formed()) {
            return hostile();
        }
        // Two elements is the count the prelude passes. The other draw gives 0 to 3 elements, so
        // it can still come out as two.
        std::vector<double> values(in_.chance(80) ? 2 : in_.below(4));
        for (double& v : values) {
            v = in_.chance(70) ? static_cast<double>(in_.below(401)) - 200.0 : in_.number();
        }
        return mex_host::doubles(values);
    }

    double hole_width() {
        static constexpr double typical[] = {0, 100, 140, 200, 600, 1000};
        return in_.chance(75) ? typical[in_.below(std::size(typical))] : in_.number();
    }

    // ---- Calls ---------------------------------------------------------------

    struct Plan {
        Arguments arguments;  // after the name
        // The number of outputs requested. MATLAB lets a function assign its first output even
        // when this is 0, so accepted() looks at output 0 whatever the number is.
        int nlhs;
    };

    // Builds the arguments and output count a command expects, each argument passing through its
    // own chance of being hostile. The positions matter beyond this method: keep_small() finds
    // sizes by index, and accepted() takes the released or displayed record from the first
    // argument.
    Plan natural(Command command) {
        switch (command) {
            case kMapInit: {
                const double size = in_.whole(1, static_cast<int32_t>(kMaxMapPixels), 15);
                static constexpr double metres[] = {0.1, 1, 1.6, 3.2, 10, 32};
                const double size_meters = in_.chance(80) ? metres[in_.below(std::size(metres))] : in_.number();
                return {{scalar_or_hostile(size), scalar_or_hostile(size_meters)}, 1};
            }
            case kMapDisp: return {{handle(Kind::map)}, 0};
            case kMapUpdate:
                return {{handle(Kind::map), handle(Kind::scan), position(),
                         scalar_or_hostile(in_.whole(0, 256, 15)), scalar_or_hostile(hole_width())},
                        0};
            case kMapGet: return {{handle(Kind::map)}, 1};
            case kScanInit: {
                const mxArray* laser = laser_struct();
                const double span = in_.whole(0, static_cast<int32_t>(kMaxSpan));
                // The && stops before in_.chance() in the ordinary build, so no byte is spent
                // there. The same input can therefore decode to different sessions in the two
                // builds.
                return {{laser, scalar_or_hostile(span)}, TARNWICK_MACOS_VARIANT && in_.chance(80) ? 2 : 1};
            }
            case kScanDisp: return {{handle(Kind::scan)}, 0};
            case kScanUpdate: {
                Arguments arguments{handle(Kind::scan)};
#if TARNWICK_MACOS_VARIANT
                arguments.push_back(handle(Kind::laser));
#endif
                arguments.push_back(well_formed() ? distances() : hostile());
                arguments.push_back(scalar_or_hostile(hole_width()));
                arguments.push_back(velocities());
                return {arguments, 0};
            }
            case kRandomizerInit:
                return {{scalar_or_hostile(in_.chance(80) ? static_cast<double>(in_.raw<int32_t>()) : in_.number())}, 1};
            case kSearch: {
                const double limit = in_.whole(-3, static_cast<int32_t>(kMaxIterations), 15);
                // Outside the macOS variant half the calls put a hostile value in the laser's
                // place, so the search meets far more odd arguments there than elsewhere. The
                // limit after the two scalars is argument 6, the index keep_small() uses.
                return {{position(), handle(Kind::map), handle(Kind::scan),
                         TARNWICK_MACOS_VARIANT || in_.chance(50) ? laser_struct() : hostile(),
                         scalar_or_hostile(in_.chance(70) ? in_.below(300) : in_.number()),
                         scalar_or_hostile(in_.chance(70) ? in_.below(30) : in_.number()),
                         scalar_or_hostile(limit), randomizer()},
                        3};
            }
            case kMapFree: return {{handle(Kind::map)}, 0};
            case kScanFree: {
                Arguments arguments{handle(Kind::scan)};
                if (TARNWICK_MACOS_VARIANT && in_.chance(50)) {
                    arguments.push_back(handle(Kind::laser));
                }
                return {arguments, 0};
            }
            case kRandomizerFree: return {{randomizer()}, 0};
            case kMapSet: {
                // The map is drawn first because the image's size depends on it. If the argument
                // turned out hostile or stale, image_for() gives an image of some small or odd
                // shape instead.
                const mxArray* map = handle(Kind::map);
                return {{map, image_for(map)}, 0};
            }
        }
        return {{}, 0};
    }

    // An image of the live map's size, mostly; else of any size or class.
    const mxArray* image_for(const mxArray* map) {
        // Looks for a live entry with this very array before reading size_pixels. A stale handle's
        // address leads to a released record, so it must not be dereferenced merely to choose a
        // size.
        const Handle* live = nullptr;
        for (const Handle& h : handles_) {
            if (h.live && h.kind == Kind::map && h.array == map) {
                live = &h;
            }
        }
        if (live != nullptr && well_formed()) {
            const auto side = static_cast<std::size_t>(static_cast<const Map*>(address_of(map))->size_pixels);
            // One image in twenty has a column too many: 64 x 65 for a 64-pixel map. Its bytes are
            // otherwise valid, so only the size can be the reason for a rejection.
            return raw_numeric(mxUINT8_CLASS, side, side + (in_.chance(5) ? 1 : 0));
        }
        return in_.chance(50) ? raw_numeric(mxUINT8_CLASS, in_.below(4), in_.below(4)) : hostile();
    }

    // A freed record's handles go stale, as after `clear mex`.
    void forget(const mxArray* argument) {
        if (!mxIsNumeric(argument) || mxGetNumberOfElements(argument) == 0) {
            return;
        }
        // Takes the address as reaches() does: from the bytes of an int64, otherwise from the
        // numeric value.
        const void* address = mxGetClassID(argument) == mxINT64_CLASS
                                  ? address_of(argument)
                                  // a randomizer read by its value
                                  : reinterpret_cast<const void*>(static_cast<intptr_t>(mxGetScalar(argument)));
        // Matches by address, because the record may have been released through a copy of its
        // handle. The loop does not stop at the first match, so every live entry with that address
        // goes stale. If a later record reuses the address, accepted() adds a fresh live entry for
        // it.
        for (Handle& handle : handles_) {
            if (handle.live && address_of(handle.array) == address) {
                handle.live = false;
            }
        }
    }

    // Sizes the gateway would accept but that would make a run slow (a map
    // above 300 pixels, a scan above 64 x 8 points, a search allowed more
    // than 64 failures), from whichever value produced them, are folded back
    // into the small range; whatever the gateway must reject stays.
    void keep_small(Command command, Plan& plan) {
        // A reference, so replacing an element changes the plan that is then passed to call(). The
        // size tests in each branch are needed because disturb() may already have dropped
        // arguments.
        Arguments& a = plan.arguments;
        if (command == kMapInit && a.size() > 0) {
            const double size = scalar_value(a[0]);
            if (accepted_above(size, kMaxMapPixels, kGatewayMaxMapPixels)) {
                // The remainder is 0 to 299, and adding 1 makes it 1 to 300: 301 becomes 2 and 600
                // becomes 1. Without the 1, multiples of 300 would turn into a size of 0.
                a[0] = mex_host::scalar(1 + std::fmod(std::trunc(size), kMaxMapPixels));
            }
        } else if (command == kScanInit && a.size() > 1) {
            // The first argument may be anything, so the struct and element tests come before
            // mxGetField. A missing field gives null, which scalar_value() turns into NaN, and the
            // range test below then leaves the call alone.
            const mxArray* field = mxIsStruct(a[0]) && mxGetNumberOfElements(a[0]) > 0
                                       ? mxGetField(a[0], 0, "scan_size")
                                       : nullptr;
            const double scan_size = std::trunc(scalar_value(field));
            const double span = std::trunc(scalar_value(a[1]));
            // The product is computed in doubles, where two 32-bit factors cannot overflow. A 64 x
            // 8 scan makes 512 points and stays, while 64 x 9 makes 576 and has its span set to 0.
            if (fits_int32(scan_size) && fits_int32(span) && scan_size > 0 && span > 0 &&
                scan_size * span > kMaxScanSize * kMaxSpan && scan_size * span <= kGatewayMaxScanPoints) {
                // No point capacity at all: the arrays stay empty however
                // large the scan_size.
                a[1] = mex_host::scalar(0);
            }
        } else if (command == kSearch && a.size() > 6) {
            const double limit = scalar_value(a[6]);
            if (accepted_above(limit, kMaxIterations, 2147483647.0)) {
                // Leaves 0 to 63: a limit of 100 becomes 36, and 128 becomes 0. Negative limits
                // never get here, because accepted_above() asks for more than 64.
                a[6] = mex_host::scalar(std::fmod(std::trunc(limit), kMaxIterations));
            }
        }
    }

    // Wrong counts now and then: arguments dropped from the end or added,
    // more or fewer outputs than the command has.
    void disturb(Plan& plan) {
        if (in_.chance(8)) {
            // The new length lies between 0 and the present one, both included, so the call
            // sometimes keeps all its arguments. Adding extra ones is tried only when this branch
            // was not taken.
            plan.arguments.resize(in_.below(static_cast<uint32_t>(plan.arguments.size()) + 1));
        } else if (in_.chance(5)) {
            for (uint32_t extra = 1 + in_.below(3); extra > 0; --extra) {
                plan.arguments.push_back(hostile());
            }
        }
        if (in_.chance(10)) {
            plan.nlhs = static_cast<int>(in_.below(5));
        }
    }

    // A name that is no command, made from one of them, or none.
    std::string wrong_name(const std::string& name) {
        std::string changed = name;
        // Every command mixes upper and lower case, so cases 0 and 1 always change the name. Case
        // 5 adds 80 to 129 letters, so some names stay under the 99 characters and others are cut.
        // Only the last case can produce a real command by chance, which step() tests for.
        switch (in_.below(7)) {
            case 0: std::transform(changed.begin(), changed.end(), changed.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    break;
            case 1: std::transform(changed.begin(), changed.end(), changed.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                    break;
            case 2: changed += ' '; break;
            case 3: changed = ' ' + changed; break;
            case 4: changed.pop_back(); break;
            case 5: changed += std::string(80 + in_.below(50), 'x'); break;  // cut at 99 characters
            default: changed = in_.text(120); break;
        }
        return changed;
    }

    // Whether the gateway reads name as a command: its first 99 characters,
    // up to the first zero byte, equal to one of the nine.
    static bool names_a_command(const std::string& name) {
        // Going through c_str() ends the string at its first zero byte, so "Map_init" followed by
        // a zero and more text counts as the command. The comparison is case-sensitive and covers
        // all of kCommands, the release commands and Map_set included.
        const std::string read = std::string(name.substr(0, 99).c_str());
        return std::any_of(std::begin(kCommands), std::end(kCommands),
                           [&](const char* command) { return read == command; });
    }

    void step() {
        // One byte picks the kind of step: of its 256 values 200 make an ordinary call, 25 a wrong
        // name, 10 a hostile value for the name, 7 a `clear mex`, 8 a call with failing
        // allocations and 6 a call without arguments. Moving a bound changes the meaning of stored
        // inputs.
        const uint8_t op = in_.byte();
        if (op < 200) {
            const auto command = static_cast<Command>(op % std::size(kCommands));
            Plan plan = natural(command);
            // Must come before keep_small(), which has to judge the arguments that are actually
            // sent.
            disturb(plan);
            keep_small(command, plan);
            call(kCommands[command], plan, command, false);
        } else if (op < 225) {
            const auto command = static_cast<Command>(op % std::size(kCommands));
            const std::string name = wrong_name(kCommands[command]);
            Plan plan = natural(command);
            if (names_a_command(name)) {
                return;  // a random name that spells a command: nothing to learn here
            }
            call_nothing(mex_host::text(name), plan);
        } else if (op < 235) {
            Plan plan = natural(static_cast<Command>(op % std::size(kCommands)));
            call_nothing(hostile(), plan);  // a name that is no character array
        } else if (op < 242) {
            // `clear mex`: every record is released and every handle goes stale.
            mex_host::clear_mex();
            for (Handle& handle : handles_) {
                handle.live = false;
            }
        } else if (op < 250) {
            // Drawn from the input again, because the eight values of op in this branch could not
            // reach all thirteen commands.
            const auto command = static_cast<Command>(in_.below(std::size(kCommands)));
            Plan plan = natural(command);
            keep_small(command, plan);
            // Lets none, one or two allocations through before they fail, so the failure falls at
            // different points of the command. The last argument of call() then permits
            // tarnwick:internalError, which is a finding elsewhere.
            mex_host::fail_allocations_after(in_.below(3));
            call(kCommands[command], plan, command, true);
            // Lifts the limit again before the next step. call() catches the MexError of a
            // rejected call and returns, so this line is reached whether or not the command
            // succeeded.
            mex_host::fail_allocations_after(SIZE_MAX);
        } else {
            // Not wrapped in a try: a MexError raised here would leave the fuzzer's entry point
            // uncaught and end the run, so an error counts as a failure as well.
            const mex_host::CallResult result = mex_host::call(static_cast<int>(in_.below(3)), {});
            expect_nothing(result, "a call without arguments");
        }
    }

    // Whether the call's arguments reach the record: its handle, or any
    // array holding its address in its bytes or as its value.
    static bool reaches(const Arguments& arguments, const Handle& handle) {
        // Errs on the wide side: a number that merely equals the address counts as reaching the
        // record, which only means one more record is compared. Handles inside struct fields are
        // not looked for. The command's name is among the arguments too, and is skipped because
        // text is not numeric.
        const void* address = address_of(handle.array);
        for (const mxArray* argument : arguments) {
            if (argument == handle.array) {
                return true;
            }
            if (!mxIsNumeric(argument) || mxGetNumberOfElements(argument) == 0) {
                continue;
            }
            void* held = nullptr;  // a handle's bytes
            if (mxGetClassID(argument) == mxINT64_CLASS) {
                std::memcpy(&held, mxGetData(argument), sizeof held);
            }
            if (held == address ||
                mxGetScalar(argument) == static_cast<double>(reinterpret_cast<intptr_t>(address))) {
                return true;
            }
        }
        return false;
    }

    // Fingerprints of the live records the call can reach (0 for the rest).
    std::vector<uint64_t> fingerprints(const Arguments& arguments) const {
        // Keeps one entry per handle, in the order of handles_, so that two results can be
        // compared index by index. The live test comes first because a stale record's memory must
        // not be read.
        std::vector<uint64_t> all;
        for (const Handle& handle : handles_) {
            all.push_back(handle.live && reaches(arguments, handle) ? record_fingerprint(handle) : 0);
        }
        return all;
    }

    // Makes the call and checks its outcome; true when it succeeded.
    bool call(const char* name, const Plan& plan, Command command, bool allocations_fail) {
        Arguments arguments{mex_host::text(name)};
        arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
        // Has to be taken before the call, since afterwards nothing remains to compare with. It is
        // discarded when the call succeeds, because an accepted command may change its records.
        const std::vector<uint64_t> before = fingerprints(arguments);
        mex_host::CallResult result;
        try {
            result = mex_host::call(plan.nlhs, arguments);
        } catch (const mex_host::MexError& error) {
            rejected(name, error, arguments, before, allocations_fail);
            return false;
        }
        // Gets the plan and not the full list, so index 0 in accepted() is the first argument
        // after the command's name.
        accepted(command, plan, result);
        return true;
    }

    void rejected(const char* name, const mex_host::MexError& error, const Arguments& arguments,
                  const std::vector<uint64_t>& before, bool allocations_fail) {
        const std::string& identifier = error.identifier();
        const std::string detail = std::string(name) + ": " + identifier + ": " + error.what();
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: "other:tarnwick:x" is still a finding.
        if (identifier.rfind("tarnwick:", 0) != 0) {
            finding("an error outside tarnwick:", detail);
        }
        if (identifier == "tarnwick:internalError" && !allocations_fail) {
            finding("an internal error", detail);
        }
        // The exception covers maps only. If the same rejected call had changed the scan, that
        // would still be reported.
        const bool partial_map_update = identifier == "tarnwick:noErrorGradient";
        // Reads the records again after the error. Their handles are still marked live, so a
        // rejected call that had released one would make this read touch freed memory, which the
        // address sanitizer reports.
        const std::vector<uint64_t> after = fingerprints(arguments);
        for (std::size_t i = 0; i < handles_.size(); ++i) {
            if (after[i] != before[i] && !(partial_map_update && handles_[i].kind == Kind::map)) {
                finding("a rejected call changed a record", detail);
            }
        }
    }

    void check_handle(const mxArray* output, const char* what) {
        // Runs before the handle is added to handles_, so that address_of() can later copy a
        // pointer from it. It does not test whether the value is the address of a real record.
        if (output == nullptr || mxGetClassID(output) != mxINT64_CLASS || mxGetM(output) != 1 ||
            mxGetN(output) != 1 || mxIsComplex(output)) {
            finding("a handle that is not a 1x1 int64", what);
        }
    }

    void accepted(Command command, const Plan& plan, const mex_host::CallResult& result) {
        switch (command) {
            case kMapInit:
                check_handle(result.outputs[0], "Map_init");
                handles_.push_back({Kind::map, result.outputs[0], true});
                break;
            case kScanInit:
                check_handle(result.outputs[0], "Scan_init");
                handles_.push_back({Kind::scan, result.outputs[0], true});
                // The laser goes in after its scan; the prelude counts on that order. If only one
                // output was requested, the laser's handle is not returned and there is nothing to
                // record.
                if (TARNWICK_MACOS_VARIANT && plan.nlhs >= 2) {
                    check_handle(result.outputs[1], "Scan_init's laser");
                    handles_.push_back({Kind::laser, result.outputs[1], true});
                }
                break;
            case kRandomizerInit:
                check_handle(result.outputs[0], "Randomizer_init");
                handles_.push_back({Kind::randomizer, result.outputs[0], true});
                break;
            case kMapGet: {
                const mxArray* image = result.outputs[0];
                // Reads the map through the call's first argument, without consulting handles_.
                // This is done only after success, when the gateway has accepted that argument as
                // a map.
                const Map& map = *static_cast<const Map*>(address_of(plan.arguments[0]));
                const auto side = static_cast<std::size_t>(map.size_pixels);
                if (image == nullptr || mxGetClassID(image) != mxUINT8_CLASS || mxGetM(image) != side ||
                    mxGetN(image) != side) {
                    finding("Map_get", "the image is not a size_pixels x size_pixels uint8 matrix");
                }
                const auto* bytes = static_cast<const uint8_t*>(mxGetData(image));
                for (std::size_t i = 0; i < side * side; ++i) {
                    // The shift binds tighter than the comparison. A pixel of 65535 must give 255
                    // and one of 32768 must give 128. Both arrays are walked with the same linear
                    // index, so the image must keep the pixels' order in memory and not be
                    // transposed.
                    if (bytes[i] != map.pixels[i] >> 8) {
                        finding("Map_get", "an image byte is not the pixel's high byte");
                    }
                }
                break;
            }
            case kSearch:
                // Checks as many outputs as were requested but at least one, since the first is
                // assigned even with nlhs 0. Their values are not judged, only that each is a
                // single double.
                for (int i = 0; i < std::max(plan.nlhs, 1); ++i) {
                    const mxArray* output = result.outputs[static_cast<std::size_t>(i)];
                    if (output == nullptr || mxGetClassID(output) != mxDOUBLE_CLASS ||
                        mxGetNumberOfElements(output) != 1) {
                        finding("rmhcPositionSearch", "an output that is not a 1x1 double");
                    }
                }
                break;
            case kMapFree:
            case kRandomizerFree:
                // The argument may be a copy of the handle or, for a randomizer, its address as a
                // number; forget() resolves both to the record.
                forget(plan.arguments[0]);
                break;
            case kScanFree:
                forget(plan.arguments[0]);
                // In the macOS variant Scan_free takes the laser as an optional second argument
                // and releases it along with the scan. Without that argument the laser's handle
                // stays live.
                if (TARNWICK_MACOS_VARIANT && plan.arguments.size() > 1) {
                    forget(plan.arguments[1]);
                }
                break;
            // The display and update commands and Map_set return no output and neither create nor
            // release a record, so there is nothing to record for them.
            default: break;
        }
    }

    void expect_nothing(const mex_host::CallResult& result, const char* what) {
        // An output the gateway did not assign is null in the result, whatever number of outputs
        // was requested.
        for (const mxArray* output : result.outputs) {
            if (output != nullptr) {
                finding("a name of no command assigned an output", what);
            }
        }
        if (!result.printed.empty()) {
            finding("a name of no command printed", what + (": " + result.printed));
        }
    }

    void call_nothing(const mxArray* name, const Plan& plan) {
        Arguments arguments{name};
        arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
        mex_host::CallResult result;
        try {
            // Draws its own output count, 0 to 3, and ignores the one in the plan. The sizes in
            // the plan are not folded back either, since no command should run on them.
            result = mex_host::call(static_cast<int>(in_.below(4)), arguments);
        } catch (const mex_host::MexError& error) {
            // Any error is a finding here, even one with a tarnwick: identifier, because an
            // unknown name has to be ignored silently.
            finding("a name of no command raised an error", error.identifier() + ": " + error.what());
        }
        expect_nothing(result, "a name of no command");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Session session(in);
    session.run();
    // The host's state outlives a single input. Without the reset, records and arrays from one
    // input would carry over, and a finding might not recur when its input is run alone. The
    // session still holds pointers to the released arrays, but it is not used again.
    mex_host::reset();  // `clear mex` and every array released: the next input starts fresh
    return 0;
}
