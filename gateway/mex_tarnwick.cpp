// mex_tarnwick: the MEX module through which MATLAB and Octave drive the core.
//
// MATLAB calls mexFunction with a command name and the command's arguments:
//
//   map = mex_tarnwick('Map_init', size_pixels, size_meters);
//   mex_tarnwick('Map_update', map, scan, position, quality, hole_width_mm);
//
// The gateway converts, checks and calls: every argument is read by one
// helper below, which also rejects what the core cannot take; then one core
// function runs and its result is wrapped as MATLAB arrays. No arithmetic of
// the algorithm happens here.
//
// Records (Map, Scan, Laser, Randomizer) come from mxMalloc, are made
// persistent and go back to MATLAB as handles: 1x1 int64 arrays holding the
// record's address. The module remembers every record it made, so a handle
// is checked before anything reads through it; after the module is cleared
// (`clear mex`) the records are released and every old handle is unknown.
// A record can also be released on its own (Map_free, Scan_free,
// Randomizer_free); its handle is then refused like a stale one.
//
// A rejected call raises a MATLAB error with an identifier under tarnwick:
// and changes no record. The core's two fatal conditions become MATLAB
// errors too (tarnwick:outOfMemory, tarnwick:noErrorGradient).
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <new>
#include <unordered_map>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "common/fatal.h"
#include "gateway/fatal_handler_scope.h"
#include "mex.h"
#include "random/random.h"

namespace {

// ---- Errors ------------------------------------------------------------------

// A rejected call, carried to mexFunction's boundary. Plain buffers, so that
// raising one never allocates.
struct Failure {
    char identifier[48];
    char message[512];
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(const char* identifier,
                                                             const char* format, ...) {
    Failure failure{};
    std::snprintf(failure.identifier, sizeof failure.identifier, "%s", identifier);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failure.message, sizeof failure.message, format, arguments);
    va_end(arguments);
    throw failure;
}

// The core's fatal conditions leave the core by this exception instead of
// ending the process; the message is the core's own, without its newline.
[[noreturn]] void raise_fatal(TarnwickFatal kind, const char* message) {
    const char* identifier = kind == TARNWICK_FATAL_OUT_OF_MEMORY ? "tarnwick:outOfMemory"
                                                                  : "tarnwick:noErrorGradient";
    int length = static_cast<int>(std::strlen(message));
    if (length > 0 && message[length - 1] == '\n') {
        --length;
    }
    fail(identifier, "%.*s", length, message);
}

// ---- The record registry -------------------------------------------------------

enum class RecordKind { map, scan, laser, randomizer };

const char* kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::map: return "map";
        case RecordKind::scan: return "scan";
        case RecordKind::laser: return "laser";
        case RecordKind::randomizer: return "randomizer";
    }
    return "unknown";
}

struct RecordEntry {
    RecordKind kind;
    int64_t point_capacity;  // scans: scan_size x span at creation; else 0
};

// Every record this module has made, by address. It dies with the module, so
// after `clear mex` and a reload it is empty and an old handle is unknown.
std::unordered_map<const void*, RecordEntry>& registry() {
    static std::unordered_map<const void*, RecordEntry> records;
    return records;
}

// Releases the arrays inside a record, not the record's own block.
void release_contents(void* record, RecordKind kind) {
    if (kind == RecordKind::map) {
        map_free(static_cast<Map*>(record));
    } else if (kind == RecordKind::scan) {
        scan_free(static_cast<Scan*>(record));
    }
}

// The blocks of records freed one by one, held back for a while so that the
// next record made does not get the freed one's address: its old handle
// would then reach the new record instead of being refused. Their contents
// are gone already; only the small blocks wait here, at most this many.
constexpr std::size_t quarantine_capacity = 1024;

std::deque<void*>& quarantine() {
    static std::deque<void*> blocks;
    return blocks;
}

bool exit_registered = false;

// Releases every record and the arrays inside it, so that nothing is left
// behind that a stale handle could reach.
void release_records() {
    for (const auto& [address, entry] : registry()) {
        void* record = const_cast<void*>(address);
        release_contents(record, entry.kind);
        mxFree(record);
    }
    registry().clear();
    for (void* block : quarantine()) {
        mxFree(block);
    }
    quarantine().clear();
}

bool warned_unknown = false;

// Runs when the host clears the module (hosts keep one such function per
// module): every record goes, and the next unknown name warns again.
void module_exit() {
    release_records();
    warned_unknown = false;
    exit_registered = false;
}

void register_module_exit() {
    if (!exit_registered) {
        mexAtExit(&module_exit);
        exit_registered = true;
    }
}

// Releases one record: its arrays now, its block once the quarantine is full.
void release_record(void* record) {
    const auto found = registry().find(record);
    release_contents(record, found->second.kind);
    registry().erase(found);
    quarantine().push_back(record);
    if (quarantine().size() > quarantine_capacity) {
        mxFree(quarantine().front());
        quarantine().pop_front();
    }
}

// ---- Arguments -------------------------------------------------------------------

// One call of mexFunction.
struct Call {
    const char* command;
    int nlhs;
    mxArray** plhs;
    int nrhs;
    const mxArray** prhs;
};

// One argument, with what an error message needs to name it.
struct Argument {
    const mxArray* array;
    const char* command;
    int index;
    const char* name;
};

// "a 1x5 char array", "a complex 1x1 double array", ...
const char* describe(const mxArray* array, char* buffer, std::size_t size) {
    static const char* const class_names[] = {
        "unknown", "cell",  "struct", "logical", "char",   "void",   "double",  "single", "int8",
        "uint8",   "int16", "uint16", "int32",   "uint32", "int64",  "uint64",  "function"};
    const int class_id = static_cast<int>(mxGetClassID(array));
    const bool known = class_id >= 0 && class_id < static_cast<int>(std::size(class_names));
    std::snprintf(buffer, size, "a %s%s%zux%zu %s array", mxIsComplex(array) ? "complex " : "",
                  mxIsSparse(array) ? "sparse " : "", mxGetM(array), mxGetN(array),
                  known ? class_names[class_id] : "unknown");
    return buffer;
}

// A double as MATLAB would show it in full: the shortest of %.15g and %.17g
// that reads back to the same value.
const char* format_number(double value, char* buffer, std::size_t size) {
    if (std::isnan(value)) {
        std::snprintf(buffer, size, "NaN");
    } else if (std::isinf(value)) {
        std::snprintf(buffer, size, value > 0 ? "Inf" : "-Inf");
    } else {
        std::snprintf(buffer, size, "%.15g", value);
        if (std::strtod(buffer, nullptr) != value) {
            std::snprintf(buffer, size, "%.17g", value);
        }
    }
    return buffer;
}

// Argument index of the call; a missing one is an error.
Argument _arg(const Call& call, int index, const char* name) {
    if (index >= call.nrhs) {
        fail("tarnwick:missingArgument",
             "%s: argument %d (%s) is missing: the command takes at least %d arguments after its "
             "name, got %d",
             call.command, index, name, index, call.nrhs - 1);
    }
    return Argument{call.prhs[index], call.command, index, name};
}

bool is_real_numeric(const mxArray* array) {
    return mxIsNumeric(array) && !mxIsComplex(array) && !mxIsSparse(array) &&
           mxGetNumberOfElements(array) > 0;
}

// A numeric scalar argument as a double (mxGetScalar: the first element).
double _rhs2double(const Argument& arg) {
    if (!is_real_numeric(arg.array)) {
        char got[96];
        fail("tarnwick:wrongType", "%s: argument %d (%s) must be a real numeric scalar; got %s",
             arg.command, arg.index, arg.name, describe(arg.array, got, sizeof got));
    }
    return mxGetScalar(arg.array);
}

// Truncation toward zero to a 32-bit integer, for values that have one.
bool fits_int32(double value) { return value > -2147483649.0 && value < 2147483648.0; }

// A numeric scalar argument truncated toward zero to a 32-bit integer
// (800.9 -> 800, -0.5 -> 0); not finite or out of range is an error.
int32_t _rhs2int32(const Argument& arg) {
    const double value = _rhs2double(arg);
    if (!fits_int32(value)) {
        char got[32];
        fail("tarnwick:outOfRange",
             "%s: argument %d (%s) must truncate to a 32-bit integer; got %s", arg.command,
             arg.index, arg.name, format_number(value, got, sizeof got));
    }
    return static_cast<int32_t>(value);
}

// _rhs2int32, limited to lowest..highest after truncation.
int32_t _rhs2int32_within(const Argument& arg, int32_t lowest, int32_t highest) {
    const int32_t value = _rhs2int32(arg);
    if (value < lowest || value > highest) {
        fail("tarnwick:outOfRange", "%s: argument %d (%s) must be from %d to %d; got %d",
             arg.command, arg.index, arg.name, lowest, highest, value);
    }
    return value;
}

// A numeric scalar argument that must be positive and finite.
double _rhs2positive(const Argument& arg) {
    const double value = _rhs2double(arg);
    if (!(value > 0.0) || !std::isfinite(value)) {
        char got[32];
        fail("tarnwick:outOfRange", "%s: argument %d (%s) must be positive and finite; got %s",
             arg.command, arg.index, arg.name, format_number(value, got, sizeof got));
    }
    return value;
}

void check_struct(const Argument& arg, const char* expected) {
    if (!mxIsStruct(arg.array) || mxGetNumberOfElements(arg.array) == 0) {
        char got[96];
        fail("tarnwick:wrongType", "%s: argument %d (%s) must be %s; got %s", arg.command,
             arg.index, arg.name, expected, describe(arg.array, got, sizeof got));
    }
}

// mxGetScalar of field `field` of the struct's element 0. The field must be
// there and hold a real numeric value.
double _get_field(const Argument& arg, const char* field) {
    const mxArray* value = mxGetField(arg.array, 0, field);
    if (value == nullptr) {
        fail("tarnwick:missingField", "%s: argument %d (%s) has no field \"%s\"", arg.command,
             arg.index, arg.name, field);
    }
    if (!is_real_numeric(value)) {
        char got[96];
        fail("tarnwick:wrongType",
             "%s: field \"%s\" of argument %d (%s) must be a real numeric scalar; got %s",
             arg.command, field, arg.index, arg.name, describe(value, got, sizeof got));
    }
    return mxGetScalar(value);
}

// A struct field truncated toward zero to a 32-bit integer.
int32_t get_int32_field(const Argument& arg, const char* field) {
    const double value = _get_field(arg, field);
    if (!fits_int32(value)) {
        char got[32];
        fail("tarnwick:outOfRange",
             "%s: field \"%s\" of argument %d (%s) must truncate to a 32-bit integer; got %s",
             arg.command, field, arg.index, arg.name, format_number(value, got, sizeof got));
    }
    return static_cast<int32_t>(value);
}

// A position struct: its fields read in the order x_mm, y_mm, theta_degrees.
Position _rhs2pos(const Argument& arg) {
    check_struct(arg, "a position struct with fields x_mm, y_mm and theta_degrees");
    Position position;
    position.x_mm = _get_field(arg, "x_mm");
    position.y_mm = _get_field(arg, "y_mm");
    position.theta_degrees = _get_field(arg, "theta_degrees");
    return position;
}

// A laser struct: its six fields in the order of the Laser record, the two
// integers truncated toward zero.
Laser _rhs2laser(const Argument& arg) {
    check_struct(arg,
                 "a laser struct with fields scan_size, scan_rate_hz, detection_angle_degrees, "
                 "distance_no_detection_mm, detection_margin and offset_mm");
    Laser laser;
    laser.scan_size = get_int32_field(arg, "scan_size");
    laser.scan_rate_hz = _get_field(arg, "scan_rate_hz");
    laser.detection_angle_degrees = _get_field(arg, "detection_angle_degrees");
    laser.distance_no_detection_mm = _get_field(arg, "distance_no_detection_mm");
    laser.detection_margin = get_int32_field(arg, "detection_margin");
    laser.offset_mm = _get_field(arg, "offset_mm");
    return laser;
}

// The scan's point capacity: scan_size x span, which the obstacle arrays
// exceed by 4, both formed in 32 bits by the core.
constexpr int64_t max_scan_points = INT32_MAX - 4;

// A laser struct for a scan of `span` points per beam: _rhs2laser, plus the
// limits the scan update relies on (sizes that fit, a margin that keeps the
// beam numbers inside the sweep, a positive 32-bit angular speed and a
// no-echo distance that truncates to an integer).
Laser _rhs2scan_laser(const Argument& arg, const Argument& span_arg, int32_t span) {
    const Laser laser = _rhs2laser(arg);
    const char* const command = arg.command;
    if (laser.scan_size < 0) {
        fail("tarnwick:outOfRange",
             "%s: field \"scan_size\" of argument %d (%s) must be 0 or more; got %d", command,
             arg.index, arg.name, laser.scan_size);
    }
    if (span < 0) {
        fail("tarnwick:outOfRange", "%s: argument %d (%s) must be 0 or more; got %d", command,
             span_arg.index, span_arg.name, span);
    }
    const int64_t points = static_cast<int64_t>(laser.scan_size) * span;
    if (points > max_scan_points) {
        fail("tarnwick:outOfRange",
             "%s: field \"scan_size\" of argument %d (%s) times argument %d (%s) must be at most "
             "%lld points; got %d x %d",
             command, arg.index, arg.name, span_arg.index, span_arg.name,
             static_cast<long long>(max_scan_points), laser.scan_size, span);
    }
    if (laser.detection_margin < 0 || laser.detection_margin == INT32_MAX) {
        fail("tarnwick:outOfRange",
             "%s: field \"detection_margin\" of argument %d (%s) must be from 0 to %d; got %d",
             command, arg.index, arg.name, INT32_MAX - 1, laser.detection_margin);
    }
    // The update truncates 360 x scan_rate_hz to its degrees per second.
    const double degrees_per_second = 360.0 * laser.scan_rate_hz;
    if (!(degrees_per_second >= 1.0 && degrees_per_second < 2147483648.0)) {
        char got[32];
        fail("tarnwick:outOfRange",
             "%s: field \"scan_rate_hz\" of argument %d (%s) must make 360 x scan_rate_hz at "
             "least 1 and below 2147483648; got %s",
             command, arg.index, arg.name,
             format_number(laser.scan_rate_hz, got, sizeof got));
    }
    if (!fits_int32(laser.distance_no_detection_mm)) {
        char got[32];
        fail("tarnwick:outOfRange",
             "%s: field \"distance_no_detection_mm\" of argument %d (%s) must truncate to a "
             "32-bit integer; got %s",
             command, arg.index, arg.name,
             format_number(laser.distance_no_detection_mm, got, sizeof got));
    }
    return laser;
}

// The record behind an address, if this module made it with that kind.
const RecordEntry& registered(const Argument& arg, const void* address, RecordKind kind) {
    const auto found = registry().find(address);
    if (found == registry().end()) {
        fail("tarnwick:unknownHandle",
             "%s: argument %d (%s) is not a %s handle made by this module since it was loaded; "
             "got %lld",
             arg.command, arg.index, arg.name, kind_name(kind),
             static_cast<long long>(reinterpret_cast<intptr_t>(address)));
    }
    if (found->second.kind != kind) {
        fail("tarnwick:wrongHandleKind", "%s: argument %d (%s) is a %s handle; expected a %s handle",
             arg.command, arg.index, arg.name, kind_name(found->second.kind), kind_name(kind));
    }
    return found->second;
}

// A handle: the record address held in the bytes of a 1x1 int64 array,
// accepted only when this module made a record of that kind there.
void* _rhs2ptr(const Argument& arg, RecordKind kind) {
    const mxArray* array = arg.array;
    if (mxGetClassID(array) != mxINT64_CLASS || mxIsComplex(array) || mxIsSparse(array) ||
        mxGetNumberOfElements(array) != 1) {
        char got[96];
        fail("tarnwick:invalidHandle", "%s: argument %d (%s) must be a %s handle (1x1 int64); got %s",
             arg.command, arg.index, arg.name, kind_name(kind), describe(array, got, sizeof got));
    }
    void* address;
    std::memcpy(&address, mxGetPr(array), sizeof address);
    registered(arg, address, kind);
    return address;
}

// The randomizer handle, read by its numeric value: mxGetScalar, truncated
// toward zero to a 64-bit integer, which is the record's address. Any real
// numeric array holding that value therefore works, as the int64 handle does.
Randomizer* _rhs2randomizer(const Argument& arg) {
    if (!is_real_numeric(arg.array)) {
        char got[96];
        fail("tarnwick:invalidHandle",
             "%s: argument %d (%s) must be a randomizer handle (1x1 int64); got %s", arg.command,
             arg.index, arg.name, describe(arg.array, got, sizeof got));
    }
    const double value = mxGetScalar(arg.array);
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        char got[32];
        fail("tarnwick:invalidHandle",
             "%s: argument %d (%s) must be a randomizer handle (1x1 int64); got the value %s",
             arg.command, arg.index, arg.name, format_number(value, got, sizeof got));
    }
    const int64_t address = static_cast<int64_t>(value);
    void* const record = reinterpret_cast<void*>(static_cast<intptr_t>(address));
    registered(arg, record, RecordKind::randomizer);
    return static_cast<Randomizer*>(record);
}

// The sweep's distances: an int32 array of at least scan_size elements,
// handed to the core in place.
const int32_t* _rhs2distances(const Argument& arg, int32_t scan_size) {
    const mxArray* array = arg.array;
    if (mxGetClassID(array) != mxINT32_CLASS || mxIsComplex(array) || mxIsSparse(array)) {
        char got[96];
        fail("tarnwick:wrongType",
             "%s: argument %d (%s) must be an int32 array of at least %d elements; got %s",
             arg.command, arg.index, arg.name, scan_size, describe(array, got, sizeof got));
    }
    if (mxGetNumberOfElements(array) < static_cast<std::size_t>(scan_size)) {
        fail("tarnwick:arrayTooShort",
             "%s: argument %d (%s) must hold at least %d elements (the laser's scan_size); got %zu",
             arg.command, arg.index, arg.name, scan_size, mxGetNumberOfElements(array));
    }
    return reinterpret_cast<const int32_t*>(mxGetPr(array));
}

struct Velocities {
    double speed_mm_per_s;
    double turn_rate_degrees_per_s;
};

// The velocity array: at least two doubles, speed first; the rest unread.
Velocities _rhs2velocities(const Argument& arg) {
    const mxArray* array = arg.array;
    if (mxGetClassID(array) != mxDOUBLE_CLASS || mxIsComplex(array) || mxIsSparse(array)) {
        char got[96];
        fail("tarnwick:wrongType",
             "%s: argument %d (%s) must be a real double array [speed_mm_per_s, "
             "turn_rate_degrees_per_s]; got %s",
             arg.command, arg.index, arg.name, describe(array, got, sizeof got));
    }
    if (mxGetNumberOfElements(array) < 2) {
        fail("tarnwick:arrayTooShort",
             "%s: argument %d (%s) must hold at least 2 elements; got %zu", arg.command, arg.index,
             arg.name, mxGetNumberOfElements(array));
    }
    const double* values = mxGetPr(array);
    return Velocities{values[0], values[1]};
}

#if TARNWICK_MACOS_VARIANT
// The scan's point capacity as recorded when it was made.
int64_t scan_capacity(const Argument& arg, const Scan* scan) {
    return registered(arg, scan, RecordKind::scan).point_capacity;
}

// A laser handed to the update of a scan must not sweep more points than the
// scan was made for: (scan_size - 2 x margin - 1) beams of span points, the
// sample numbers below scan_size x span in 32 bits.
void check_laser_fits_scan(const Argument& laser_arg, const Laser& laser,
                           const Argument& scan_arg, const Scan* scan) {
    const int64_t capacity = scan_capacity(scan_arg, scan);
    const int64_t beams = static_cast<int64_t>(laser.scan_size) - 2 * static_cast<int64_t>(laser.detection_margin) - 1;
    const int64_t points = beams > 0 ? beams * scan->span : 0;
    const int64_t samples = static_cast<int64_t>(laser.scan_size) * scan->span;
    if (points > capacity || samples > INT32_MAX) {
        fail("tarnwick:laserMismatch",
             "%s: argument %d (%s) sweeps %lld points (scan_size %d, detection_margin %d) but "
             "argument %d (%s) was made for %lld",
             laser_arg.command, laser_arg.index, laser_arg.name, static_cast<long long>(points),
             laser.scan_size, laser.detection_margin, scan_arg.index, scan_arg.name,
             static_cast<long long>(capacity));
    }
}
#endif

// ---- Outputs ---------------------------------------------------------------------

// Whether the caller can see output `index`: MATLAB always has the slot for
// output 0 (ans), and the others only when asked for.
bool wants_output(const Call& call, int index) { return index == 0 || index < call.nlhs; }

// Makes a handle for record in output slot index: a 1x1 int64 holding its
// address. The record is registered and made persistent here, after the
// last step that can fail, so a failed call leaves no record behind.
void _insert_obj_lhs(const Call& call, void* record, RecordKind kind, int index,
                     int64_t point_capacity = 0) {
    mxArray* handle = mxCreateNumericMatrix(1, 1, mxINT64_CLASS, mxREAL);
    call.plhs[index] = handle;
    void* const data = mxGetPr(handle);
    registry().emplace(record, RecordEntry{kind, point_capacity});
    register_module_exit();
    mexMakeMemoryPersistent(record);
    std::memcpy(data, &record, sizeof record);
}

// ---- Commands ----------------------------------------------------------------------

void map_init_command(const Call& call) {
    const int32_t size_pixels = _rhs2int32_within(_arg(call, 1, "size_pixels"), 1, TARNWICK_MAX_MAP_PIXELS);
    const double size_meters = _rhs2positive(_arg(call, 2, "size_meters"));
    Map* map = static_cast<Map*>(mxMalloc(sizeof(Map)));
    map_init(map, size_pixels, size_meters);
    _insert_obj_lhs(call, map, RecordKind::map, 0);
}

void map_disp_command(const Call& call) {
    const Map* map = static_cast<const Map*>(_rhs2ptr(_arg(call, 1, "map"), RecordKind::map));
    char line[TARNWICK_LINE_CAPACITY];
    map_string(line, *map);
    mexPrintf("%s\n", line);
}

void map_update_command(const Call& call) {
    Map* map = static_cast<Map*>(_rhs2ptr(_arg(call, 1, "map"), RecordKind::map));
    const Scan* scan = static_cast<const Scan*>(_rhs2ptr(_arg(call, 2, "scan"), RecordKind::scan));
    const Position position = _rhs2pos(_arg(call, 3, "position"));
    const int32_t quality = _rhs2int32_within(_arg(call, 4, "quality"), 0, TARNWICK_MAX_QUALITY);
    const double hole_width_mm = _rhs2double(_arg(call, 5, "hole_width_mm"));
    map_update(map, scan, position, quality, hole_width_mm);
}

void map_get_command(const Call& call) {
    const Map* map = static_cast<const Map*>(_rhs2ptr(_arg(call, 1, "map"), RecordKind::map));
    const mwSize side = static_cast<mwSize>(map->size_pixels);
    mxArray* image = mxCreateNumericMatrix(side, side, mxUINT8_CLASS, mxREAL);
    call.plhs[0] = image;
    // Pixel (x, y) is byte y x size_pixels + x: MATLAB's element (x + 1, y + 1).
    map_get(map, reinterpret_cast<uint8_t*>(mxGetPr(image)));
}

// Both layouts print the scan's line alone.
void scan_disp_command(const Call& call) {
    const Scan* scan = static_cast<const Scan*>(_rhs2ptr(_arg(call, 1, "scan"), RecordKind::scan));
    char line[TARNWICK_LINE_CAPACITY];
    scan_string(line, *scan);
    mexPrintf("%s\n", line);
}

#if TARNWICK_MACOS_VARIANT

void scan_init_command(const Call& call) {
    const Argument laser_arg = _arg(call, 1, "laser");
    const Argument span_arg = _arg(call, 2, "span");
    const int32_t span = _rhs2int32(span_arg);
    const Laser laser = _rhs2scan_laser(laser_arg, span_arg, span);
    // The laser record is made only for a caller that receives its handle.
    const bool with_laser = wants_output(call, 1);
    Scan* scan = static_cast<Scan*>(mxMalloc(sizeof(Scan)));
    Laser* laser_record = with_laser ? static_cast<Laser*>(mxMalloc(sizeof(Laser))) : nullptr;
    scan_init(scan, laser.scan_size, span);
    _insert_obj_lhs(call, scan, RecordKind::scan, 0, static_cast<int64_t>(laser.scan_size) * span);
    if (with_laser) {
        *laser_record = laser;
        _insert_obj_lhs(call, laser_record, RecordKind::laser, 1);
    }
}

void scan_update_command(const Call& call) {
    const Argument scan_arg = _arg(call, 1, "scan");
    const Argument laser_arg = _arg(call, 2, "laser");
    Scan* scan = static_cast<Scan*>(_rhs2ptr(scan_arg, RecordKind::scan));
    const Laser laser = *static_cast<const Laser*>(_rhs2ptr(laser_arg, RecordKind::laser));
    check_laser_fits_scan(laser_arg, laser, scan_arg, scan);
    const int32_t* distances_mm = _rhs2distances(_arg(call, 3, "distances_mm"), laser.scan_size);
    const double hole_width_mm = _rhs2double(_arg(call, 4, "hole_width_mm"));
    const Velocities velocities = _rhs2velocities(_arg(call, 5, "velocities"));
    scan_update(scan, distances_mm, hole_width_mm, velocities.speed_mm_per_s,
                velocities.turn_rate_degrees_per_s, laser);
}

#else

void scan_init_command(const Call& call) {
    const Argument laser_arg = _arg(call, 1, "laser");
    const Argument span_arg = _arg(call, 2, "span");
    const int32_t span = _rhs2int32(span_arg);
    const Laser laser = _rhs2scan_laser(laser_arg, span_arg, span);
    Scan* scan = static_cast<Scan*>(mxMalloc(sizeof(Scan)));
    scan_init(scan, span, laser.scan_size, laser.scan_rate_hz, laser.detection_angle_degrees,
              laser.distance_no_detection_mm, laser.detection_margin, laser.offset_mm);
    _insert_obj_lhs(call, scan, RecordKind::scan, 0, static_cast<int64_t>(laser.scan_size) * span);
}

void scan_update_command(const Call& call) {
    Scan* scan = static_cast<Scan*>(_rhs2ptr(_arg(call, 1, "scan"), RecordKind::scan));
    const int32_t* distances_mm =
        _rhs2distances(_arg(call, 2, "distances_mm"), scan->laser.scan_size);
    const double hole_width_mm = _rhs2double(_arg(call, 3, "hole_width_mm"));
    const Velocities velocities = _rhs2velocities(_arg(call, 4, "velocities"));
    scan_update(scan, distances_mm, hole_width_mm, velocities.speed_mm_per_s,
                velocities.turn_rate_degrees_per_s);
}

#endif

void randomizer_init_command(const Call& call) {
    const int32_t seed = _rhs2int32(_arg(call, 1, "seed"));
    Randomizer* randomizer = static_cast<Randomizer*>(mxMalloc(random_size()));
    random_init(randomizer, seed);
    _insert_obj_lhs(call, randomizer, RecordKind::randomizer, 0);
}

void rmhc_position_search_command(const Call& call) {
    const Position start = _rhs2pos(_arg(call, 1, "start"));
    const Map* map = static_cast<const Map*>(_rhs2ptr(_arg(call, 2, "map"), RecordKind::map));
    const Scan* scan = static_cast<const Scan*>(_rhs2ptr(_arg(call, 3, "scan"), RecordKind::scan));
#if TARNWICK_MACOS_VARIANT
    const Laser laser = _rhs2laser(_arg(call, 4, "laser"));
#else
    _arg(call, 4, "laser");  // must be present, since the later arguments keep their places
    const Laser laser{};     // the Linux search takes none
#endif
    const double deviation_xy_mm = _rhs2double(_arg(call, 5, "deviation_xy_mm"));
    const double deviation_theta_degrees = _rhs2double(_arg(call, 6, "deviation_theta_degrees"));
    const int32_t iteration_limit = _rhs2int32(_arg(call, 7, "iteration_limit"));
    Randomizer* randomizer = _rhs2randomizer(_arg(call, 8, "randomizer"));
    const Position found = tarnwick::search_position(start, laser, map, scan, deviation_xy_mm,
                                                     deviation_theta_degrees, iteration_limit,
                                                     randomizer);
    call.plhs[0] = mxCreateDoubleScalar(found.x_mm);
    if (wants_output(call, 1)) {
        call.plhs[1] = mxCreateDoubleScalar(found.y_mm);
    }
    if (wants_output(call, 2)) {
        call.plhs[2] = mxCreateDoubleScalar(found.theta_degrees);
    }
}

// ---- Releasing records and loading maps ------------------------------------------------

void map_free_command(const Call& call) {
    release_record(_rhs2ptr(_arg(call, 1, "map"), RecordKind::map));
}

// In the macOS layout a laser handle made with the scan may follow, and is
// released too.
void scan_free_command(const Call& call) {
    void* const scan = _rhs2ptr(_arg(call, 1, "scan"), RecordKind::scan);
#if TARNWICK_MACOS_VARIANT
    void* const laser = call.nrhs > 2 ? _rhs2ptr(_arg(call, 2, "laser"), RecordKind::laser) : nullptr;
    if (laser != nullptr) {
        release_record(laser);
    }
#endif
    release_record(scan);
}

void randomizer_free_command(const Call& call) {
    release_record(_rhs2randomizer(_arg(call, 1, "randomizer")));
}

// The image, as Map_get returns it: a size_pixels x size_pixels real uint8
// matrix whose element (x + 1, y + 1) is pixel (x, y).
const uint8_t* _rhs2image(const Argument& arg, const Map& map) {
    const mxArray* array = arg.array;
    const int32_t side = map.size_pixels;
    if (mxGetClassID(array) != mxUINT8_CLASS || mxIsComplex(array) || mxIsSparse(array)) {
        char got[96];
        fail("tarnwick:wrongType", "%s: argument %d (%s) must be a real %dx%d uint8 array; got %s",
             arg.command, arg.index, arg.name, side, side, describe(array, got, sizeof got));
    }
    if (mxGetM(array) != static_cast<std::size_t>(side) ||
        mxGetN(array) != static_cast<std::size_t>(side)) {
        char got[96];
        fail("tarnwick:sizeMismatch",
             "%s: argument %d (%s) must be %dx%d, the map's size in pixels; got %s", arg.command,
             arg.index, arg.name, side, side, describe(array, got, sizeof got));
    }
    return static_cast<const uint8_t*>(mxGetData(array));
}

void map_set_command(const Call& call) {
    Map* map = static_cast<Map*>(_rhs2ptr(_arg(call, 1, "map"), RecordKind::map));
    const uint8_t* image = _rhs2image(_arg(call, 2, "image"), *map);
    map_set(map, image);
}

// ---- Dispatch ------------------------------------------------------------------------

struct Command {
    const char* name;
    void (*run)(const Call&);
    int outputs;  // the most a caller may ask for
};

// Compared in this order; the first equal name runs.
const Command commands[] = {
    {"Map_init", map_init_command, 1},
    {"Map_disp", map_disp_command, 0},
    {"Map_update", map_update_command, 0},
    {"Map_get", map_get_command, 1},
    {"Scan_init", scan_init_command, TARNWICK_MACOS_VARIANT ? 2 : 1},
    {"Scan_disp", scan_disp_command, 0},
    {"Scan_update", scan_update_command, 0},
    {"Randomizer_init", randomizer_init_command, 1},
    {"rmhcPositionSearch", rmhc_position_search_command, 3},
    // Added later; the nine above are unchanged.
    {"Map_free", map_free_command, 0},
    {"Scan_free", scan_free_command, 0},
    {"Randomizer_free", randomizer_free_command, 0},
    {"Map_set", map_set_command, 0},
};

// 1 when the standard string comparison finds the two names equal.
int _streq(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 1 : 0; }

// Command names are read into 100 characters: a longer name is cut to 99
// and so matches no command.
constexpr int name_capacity = 100;

// A name of no command still does nothing, as callers may rely on, but the
// first one after the module was loaded says so.
void warn_unknown_command() {
    if (warned_unknown) {
        return;
    }
    warned_unknown = true;
    register_module_exit();
    mexWarnMsgIdAndTxt("tarnwick:unknownCommand",
                       "mex_tarnwick: the first argument names no command, so the call does "
                       "nothing (see help mex_tarnwick); this warning is given once");
}

void dispatch(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // No name, or a name that is no character array, is a name of no command.
    if (nrhs < 1 || !mxIsChar(prhs[0])) {
        warn_unknown_command();
        return;
    }
    // Zeroed first: MATLAB cuts a long name to 99 characters, Octave leaves
    // the buffer as it was. Either way the name matches no command.
    char name[name_capacity] = {};
    mxGetString(prhs[0], name, name_capacity);
    name[name_capacity - 1] = '\0';
    for (const Command& command : commands) {
        if (!_streq(name, command.name)) {
            continue;
        }
        if (nlhs > command.outputs) {
            fail("tarnwick:tooManyOutputs", "%s: returns at most %d output%s; %d requested",
                 command.name, command.outputs, command.outputs == 1 ? "" : "s", nlhs);
        }
        const FatalHandlerScope fatal_handler(&raise_fatal);
        command.run(Call{command.name, nlhs, plhs, nrhs, prhs});
        return;
    }
    warn_unknown_command();
}

// The error of the call that is failing, kept outside every local object so
// that mexErrMsgIdAndTxt runs after all of them are gone.
Failure pending_failure;

void keep_failure(const char* identifier, const char* message) {
    std::snprintf(pending_failure.identifier, sizeof pending_failure.identifier, "%s", identifier);
    std::snprintf(pending_failure.message, sizeof pending_failure.message, "%s", message);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs, const mxArray* prhs[]) {
    bool failed = true;
    try {
        dispatch(nlhs, plhs, nrhs, prhs);
        failed = false;
    } catch (const Failure& failure) {
        keep_failure(failure.identifier, failure.message);
    } catch (const std::bad_alloc&) {
        keep_failure("tarnwick:outOfMemory", "mex_tarnwick: out of memory");
    } catch (const std::exception& exception) {
        keep_failure("tarnwick:internalError", exception.what());
    } catch (...) {
        keep_failure("tarnwick:internalError", "mex_tarnwick: unexpected error");
    }
    if (failed) {
        // No C++ exception of ours crosses this boundary: the host's own
        // error mechanism takes over from here.
        mexErrMsgIdAndTxt(pending_failure.identifier, "%s", pending_failure.message);
    }
}
