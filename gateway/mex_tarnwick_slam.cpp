// mex_tarnwick_slam: the SLAM library (slam/) and the C++ readers and
// writers (io/) for Octave and MATLAB, one command a call:
//
//   log = mex_tarnwick_slam('read_log', 'data/sample.log');
//   slam = mex_tarnwick_slam('Slam_init', log.laser, mex_tarnwick_slam('defaults'));
//   trajectory = mex_tarnwick_slam('Slam_run', slam, log);
//
// and localisation on a map that `tarnwick slam` wrote, as `tarnwick localize` runs it:
//
//   loc = mex_tarnwick_slam('Localize_init', 'out/map.yaml', log.laser, mex_tarnwick_slam('localizer_defaults'));
//   mex_tarnwick_slam('Localize_start', loc, 'global');
//   [trajectory, results] = mex_tarnwick_slam('Localize_run', loc, log);
//
// As in mex_tarnwick, the gateway converts, checks and calls: the loop, the
// readers and the evaluation are the library's, the same code that
// `tarnwick slam` runs, so both give the same bits. `help mex_tarnwick_slam`
// lists the commands (mex_tarnwick_slam.m beside the module).
//
// A SLAM loop lives in the module and goes back as a handle: a 1x1 int64
// number, never an address, so a stale or made-up handle is simply unknown
// (and the records behind the handles are released by `clear mex`).
// Errors are MATLAB errors under tarnwick: (tarnwick:inputError for a file,
// tarnwick:invalidSetting for settings, the core's fatal conditions as in
// mex_tarnwick); no C++ exception and no fatal condition ends the host.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/fatal.h"
#include "core/brennic.h"
#include "gateway/fatal_handler_scope.h"
#include "io/evaluate.h"
#include "io/map_reader.h"
#include "io/relations.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "mex.h"
#include "slam/localization_session.h"
#include "slam/settings_table.h"
#include "slam/slam_loop.h"
#include "slam/slam_session.h"

namespace {

using namespace tarnwick;

// ---- Errors ----------------------------------------------------------------

struct Failure {
    // The identifier becomes the first argument of mexErrMsgIdAndTxt, so it needs MATLAB's colon
    // form, as in tarnwick:wrongType. Failure does not derive from std::exception, so mexFunction
    // catches it with a handler of its own.
    std::string identifier;
    std::string message;
};

// Gives up on the current command by unwinding to mexFunction, so the destructors of the command's
// locals run before MATLAB is told of the error. Calling mexErrMsgIdAndTxt here would skip them.
[[noreturn]] void fail(const std::string& identifier, const std::string& message) {
    throw Failure{identifier, message};
}

// The handler dispatch installs for the core's fatal conditions. It must not return to the core,
// so it throws, and the condition ends as an ordinary MATLAB error. A kind other than out of
// memory is reported as noErrorGradient.
[[noreturn]] void raise_fatal(TarnwickFatal kind, const char* message) {
    std::string text(message);
    // Drops one trailing newline, since the text becomes a MATLAB error message and not a line on
    // a stream.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    fail(kind == TARNWICK_FATAL_OUT_OF_MEMORY ? "tarnwick:outOfMemory" : "tarnwick:noErrorGradient", text);
}

// ---- Arguments ---------------------------------------------------------------

struct Call {
    // The arguments of one mexFunction call under the command's name. The arrays belong to MATLAB
    // and are borrowed for the length of the call, so nothing that outlives the command may point
    // into them. Index 0 of prhs is the command name, so index 1 is the first argument the
    // messages count.
    std::string command;
    int nlhs;
    mxArray** plhs;
    int nrhs;
    const mxArray** prhs;

    // Builds messages of one shape, such as "Slam_step: argument 3 (odometry) must be ...", and
    // throws. As it is noreturn, code after a rejected check may rely on what the check demanded.
    [[noreturn]] void reject(const std::string& identifier, int index, const char* name,
                             const std::string& what) const {
        fail(identifier, command + ": argument " + std::to_string(index) + " (" + name + ") " + what);
    }

    // For required arguments: an index past the end is an error that names the argument. Optional
    // ones are tested with has first.
    const mxArray* arg(int index, const char* name) const {
        if (index >= nrhs) {
            fail("tarnwick:missingArgument", command + ": argument " + std::to_string(index) + " (" +
                                                 name + ") is missing");
        }
        return prhs[index];
    }
    bool has(int index) const { return index < nrhs; }
};

// Sparse arrays are refused because their data pointer covers just the stored nonzeros, so
// indexing it as a full matrix would read wrong elements or run past the end.
bool is_real_double(const mxArray* a) {
    return mxGetClassID(a) == mxDOUBLE_CLASS && !mxIsComplex(a) && !mxIsSparse(a);
}

// Takes a 1x1 array of any numeric class. Logical and char do not count as numeric in the MEX API,
// so callers that accept true and false test for them separately.
bool is_real_numeric_scalar(const mxArray* a) {
    return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfElements(a) == 1;
}

std::string text_of(const Call& call, int index, const char* name) {
    const mxArray* a = call.arg(index, name);
    if (!mxIsChar(a)) call.reject("tarnwick:wrongType", index, name, "must be text");
    // mxArrayToString allocates a C string, or gives null when it fails. A null becomes an empty
    // text here, and the buffer is released once it is copied.
    char* chars = mxArrayToString(a);
    std::string text(chars != nullptr ? chars : "");
    mxFree(chars);
    return text;
}

// A real double matrix of `columns` columns (any number of rows).
const double* matrix_of(const Call& call, int index, const char* name, std::size_t columns,
                        std::size_t* rows) {
    const mxArray* a = call.arg(index, name);
    // The column count must match even when there are no rows: zeros(0, 4) passes as a trajectory
    // without poses, while [] is 0x0 and is refused.
    if (!is_real_double(a) || mxGetN(a) != columns) {
        call.reject("tarnwick:wrongType", index, name,
                    "must be a real double matrix of " + std::to_string(columns) + " columns");
    }
    *rows = mxGetM(a);
    // Points into the caller's array without a copy. MATLAB stores columns one after another, so
    // row i of column c is at i + c * rows, the indexing that all callers use.
    return mxGetPr(a);
}

// A struct's scalar field: absent fields keep their value.
struct StructReader {
    // A reference to the command's Call, kept for error messages, so a reader must not outlive the
    // command that made it.
    const Call& call;
    // A 1x1 struct; the callers check this before they build a reader, because field looks at
    // element 0 alone.
    const mxArray* array;
    int index;
    const char* name;

    // Null when the struct has no such field. The result still belongs to the struct and must not
    // be freed or changed.
    const mxArray* field(const char* field_name) const {
        return mxGetField(array, 0, field_name);
    }
    // The base of the read overloads. A missing field and a numeric [] both give nullopt, and a
    // numeric or logical scalar is converted to double. Anything else is an error, including an
    // empty text, which is not numeric.
    std::optional<double> number(const char* field_name) const {
        const mxArray* value = field(field_name);
        if (value == nullptr || (mxIsNumeric(value) && mxGetNumberOfElements(value) == 0)) {
            return std::nullopt;  // absent, or [] for "not set"
        }
        if (!is_real_numeric_scalar(value) && !mxIsLogicalScalar(value)) {
            call.reject("tarnwick:wrongType", index, name,
                        std::string("has a field \"") + field_name + "\" that is no real scalar");
        }
        return mxGetScalar(value);
    }
    // The read overloads are chosen by the type of the destination, so the settings tables can
    // pass their fields without naming types. Each leaves out untouched when number gives nothing,
    // which is how the library's defaults survive.
    void read(const char* field_name, double& out) const {
        if (auto v = number(field_name)) out = *v;
    }
    void read(const char* field_name, int32_t& out) const {
        if (auto v = number(field_name)) {
            // The bounds are one step outside the int32 range and the test is negated, so
            // -2147483648 and 2147483647 pass and NaN fails. The trunc test then refuses
            // fractions: 2.5 truncates to 2 and differs. Without these checks the cast below would
            // be undefined for values out of range.
            if (!(*v > -2147483649.0 && *v < 2147483648.0) || *v != std::trunc(*v)) {
                call.reject("tarnwick:outOfRange", index, name,
                            std::string("has a field \"") + field_name + "\" that is no 32-bit integer");
            }
            out = static_cast<int32_t>(*v);
        }
    }
    // A value replaces the optional, but [] does not clear it: an optional whose default is set
    // keeps that default.
    void read(const char* field_name, std::optional<double>& out) const {
        if (auto v = number(field_name)) out = *v;
    }
    // Any nonzero number counts as true, so 1, 2 and the logical true all switch the option on.
    void read(const char* field_name, bool& out) const {
        if (auto v = number(field_name)) out = *v != 0.0;
    }
    // Every field must be one the command knows: a misspelt option is an error.
    void only(const std::vector<const char*>& known) const {
        for (int i = 0; i < mxGetNumberOfFields(array); ++i) {
            const std::string field_name = mxGetFieldNameByNumber(array, i);
            bool found = false;
            for (const char* k : known) found = found || field_name == k;
            if (!found) {
                call.reject("tarnwick:unknownField", index, name,
                            "has a field \"" + field_name + "\" that is no option of the command");
            }
        }
    }
};

// Struct arrays and 0x0 structs are refused here, so field can look at element 0 without a check
// of its own.
StructReader struct_of(const Call& call, int index, const char* name) {
    const mxArray* a = call.arg(index, name);
    if (!mxIsStruct(a) || mxGetNumberOfElements(a) != 1) {
        call.reject("tarnwick:wrongType", index, name, "must be a 1x1 struct");
    }
    return StructReader{call, a, index, name};
}

// laser_of demands every one of these, in contrast to settings, whose absent fields fall back to
// defaults. A name added here needs a read in laser_of and an entry in laser_struct too, or a
// laser will not survive the way out and back.
const std::vector<const char*> kLaserFields = {"scan_size", "scan_rate_hz", "detection_angle_degrees",
                                               "distance_no_detection_mm", "detection_margin", "offset_mm"};

// A laser struct (argument index, or the field "laser" of argument index).
Laser laser_of(const Call& call, int index, const mxArray* array, const char* name) {
    // The array is passed apart from the index because it may be a field inside the argument:
    // sweeps_of hands over log.laser while the messages go on naming the log.
    if (!mxIsStruct(array) || mxGetNumberOfElements(array) != 1) {
        call.reject("tarnwick:wrongType", index, name, "must be a 1x1 laser struct");
    }
    const StructReader r{call, array, index, name};
    for (const char* f : kLaserFields) {
        // Presence is tested through number, so a field that holds [] is reported as missing, and
        // one that holds text or a matrix fails there with wrongType.
        if (!r.number(f)) call.reject("tarnwick:missingField", index, name, std::string("has no laser field \"") + f + "\"");
    }
    // Value-initialised, then filled completely: the loop above has shown that each of the six
    // fields has a value, so no read below is skipped.
    Laser laser{};
    r.read("scan_size", laser.scan_size);
    r.read("scan_rate_hz", laser.scan_rate_hz);
    r.read("detection_angle_degrees", laser.detection_angle_degrees);
    r.read("distance_no_detection_mm", laser.distance_no_detection_mm);
    r.read("detection_margin", laser.detection_margin);
    r.read("offset_mm", laser.offset_mm);
    try {
        check_laser(laser, "", 0);  // the readers' own limits
    } catch (const InputError& error) {
        // InputError would reach mexFunction as tarnwick:inputError, the identifier for files.
        // Here the laser came from an argument, so it is turned into outOfRange with the
        // argument's position and name.
        call.reject("tarnwick:outOfRange", index, name, "is no laser the loop can work with: " + error.message());
    }
    return laser;
}

// ---- Outputs -------------------------------------------------------------------

mxArray* scalar(double value) { return mxCreateDoubleScalar(value); }

// An unset value goes out as [], which StructReader::number reads as "not set", so a settings
// struct can be passed back without change.
mxArray* optional_scalar(const std::optional<double>& value) {
    return value ? scalar(*value) : mxCreateDoubleMatrix(0, 0, mxREAL);
}

// Builds a 1x1 struct with its fields in the order given. Each value passes into the struct's
// ownership, so it must be a fresh array used once; putting the same array under two fields would
// make both own it.
mxArray* struct_with(const std::vector<std::pair<const char*, mxArray*>>& fields) {
    std::vector<const char*> names;
    for (const auto& f : fields) names.push_back(f.first);
    // The names are copied by MATLAB, so the vector of pointers may go away when this function
    // returns.
    mxArray* s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
    for (const auto& [field_name, value] : fields) mxSetField(s, 0, field_name, value);
    return s;
}

// Writes exactly the fields named in kLaserFields, so the result is accepted by laser_of.
mxArray* laser_struct(const Laser& l) {
    return struct_with({{"scan_size", scalar(l.scan_size)},
                        {"scan_rate_hz", scalar(l.scan_rate_hz)},
                        {"detection_angle_degrees", scalar(l.detection_angle_degrees)},
                        {"distance_no_detection_mm", scalar(l.distance_no_detection_mm)},
                        {"detection_margin", scalar(l.detection_margin)},
                        {"offset_mm", scalar(l.offset_mm)}});
}

// ---- Settings: every field of the library's tables by its key, so that a
// new setting needs no line here ----------------------------------------------

template <class Settings, class Table>
void add_keys(const Table& table, std::vector<const char*>& keys) {
    // The table can only be walked over a settings object, so a default one is made for the walk;
    // its values are ignored and the names alone are collected. The keys are kept as pointers, so
    // setting_key must give strings that outlast the walk.
    const Settings s{};
    table(s, [&keys](const auto& name, const auto&) { keys.push_back(setting_key(name)); });
}

template <class Settings, class Table>
void read_settings(const StructReader& r, const Table& table, Settings& s) {
    // The table visits each field by reference, and the field's type picks the read overload. A
    // setting of a type other than double, int32_t, bool or std::optional<double> needs an
    // overload in StructReader first.
    table(s, [&r](const auto& name, auto& field) { r.read(setting_key(name), field); });
}

template <class Settings, class Table>
void add_fields(const Table& table, const Settings& s, std::vector<std::pair<const char*, mxArray*>>& fields) {
    // The reverse of read_settings. The visitor sees const references, so the type is decayed
    // before it is compared; without that no branch but the last would match.
    table(s, [&fields](const auto& name, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        // Must be told apart from the numbers, or a switch would reach MATLAB as the double 1 or 0
        // instead of a logical. Fields that are neither bool nor optional are converted to double,
        // which holds any int32_t exactly.
        if constexpr (std::is_same_v<Field, bool>) {
            fields.emplace_back(setting_key(name), mxCreateLogicalScalar(field));
        } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
            fields.emplace_back(setting_key(name), optional_scalar(field));
        } else {
            fields.emplace_back(setting_key(name), scalar(field));
        }
    });
}

// The settings struct of the SLAM commands: the front end's settings,
// loop_closure (true when absent, as in `tarnwick slam`; the session takes
// it apart) and the back end's.
struct SlamOptions {
    // The front end and back end share one flat MATLAB struct, so their tables must not use the
    // same key, nor may either use loop_closure.
    SlamSettings front_end;
    bool loop_closure = true;
    LoopClosureSettings back_end;
};

SlamOptions slam_options_of(const Call& call, int index) {
    SlamOptions o;
    // Without the argument all three parts keep the library's defaults. A struct that is given
    // changes just the fields it holds, so a caller can pass a single option.
    if (!call.has(index)) return o;
    const StructReader r = struct_of(call, index, "settings");
    std::vector<const char*> known;
    add_keys<SlamSettings>(kSlamSettingsTable, known);
    known.push_back("loop_closure");
    add_keys<LoopClosureSettings>(kLoopClosureSettingsTable, known);
    // The known names come from both tables and loop_closure together; checking against one table
    // alone would refuse the other's keys.
    r.only(known);
    read_settings(r, kSlamSettingsTable, o.front_end);
    r.read("loop_closure", o.loop_closure);
    read_settings(r, kLoopClosureSettingsTable, o.back_end);
    return o;
}

// Writes the same set of keys that slam_options_of accepts, so the struct from 'defaults' or
// 'sized_for_log' can be edited and handed to 'Slam_init'.
mxArray* settings_struct(const SlamOptions& o) {
    std::vector<std::pair<const char*, mxArray*>> fields;
    add_fields(kSlamSettingsTable, o.front_end, fields);
    fields.emplace_back("loop_closure", mxCreateLogicalScalar(o.loop_closure));
    add_fields(kLoopClosureSettingsTable, o.back_end, fields);
    return struct_with(fields);
}

// What the loop did with each sweep, one row each: score, predicted_score,
// explored_score, recent_explored_score, retried, fallback, integrated.
mxArray* results_matrix(const std::vector<SweepResult>& results, std::size_t first = 0) {
    // first is the number of leading results to leave out and must not exceed the size, because
    // the subtraction is unsigned and would wrap to a huge row count.
    const std::size_t n = results.size() - first;
    mxArray* m = mxCreateDoubleMatrix(n, 7, mxREAL);
    double* d = mxGetPr(m);
    for (std::size_t i = 0; i < n; ++i) {
        const SweepResult& r = results[first + i];
        const double row[] = {double(r.score), double(r.predicted_score), double(r.fit.explored_score),
                              double(r.recent_score), double(r.retried), double(r.fallback), double(r.integrated)};
        // Rows are gathered in reading order and scattered over the columns. With 10 results and
        // first = 7, n is 3, and results[7] fills d[0], d[3], d[6] and so on up to d[18].
        for (std::size_t c = 0; c < 7; ++c) d[i + c * n] = row[c];
    }
    return m;
}

// One text per row; an empty list gives a 0x1 cell. mxSetCell takes over each new string, so none
// is freed here.
mxArray* cell_of(const std::vector<std::string>& texts) {
    mxArray* c = mxCreateCellMatrix(texts.size(), 1);
    for (std::size_t i = 0; i < texts.size(); ++i) mxSetCell(c, i, mxCreateString(texts[i].c_str()));
    return c;
}

// Poses as an N x 4 matrix: timestamp_s, x_mm, y_mm, theta_degrees.
mxArray* trajectory_matrix(const std::vector<TimedPose>& poses) {
    const std::size_t n = poses.size();
    mxArray* m = mxCreateDoubleMatrix(n, 4, mxREAL);
    double* d = mxGetPr(m);
    for (std::size_t i = 0; i < n; ++i) {
        // The four columns lie one after another. For three poses, the y of the second (i = 1)
        // goes to d[1 + 2 * 3] = d[7].
        d[i] = poses[i].timestamp_s;
        d[i + n] = poses[i].pose.x_mm;
        d[i + 2 * n] = poses[i].pose.y_mm;
        d[i + 3 * n] = poses[i].pose.theta_degrees;
    }
    return m;
}

// The inverse of trajectory_matrix, with the same column order and units. No rows give an empty
// vector; the values themselves are not checked here.
std::vector<TimedPose> trajectory_of(const Call& call, int index, const char* name) {
    std::size_t n = 0;
    const double* d = matrix_of(call, index, name, 4, &n);
    std::vector<TimedPose> poses(n);
    for (std::size_t i = 0; i < n; ++i) {
        poses[i] = TimedPose{d[i], Position{d[i + n], d[i + 2 * n], d[i + 3 * n]}};
    }
    return poses;
}

// The map's image in Map_get's layout: element (x + 1, y + 1) is pixel (x, y).
mxArray* map_matrix(const Map& map) {
    // The image has size_pixels squared bytes, the amount map_get is given room for. x runs along
    // MATLAB's first dimension, which is the one contiguous in memory, so the pixels need no
    // transposing.
    const auto side = static_cast<std::size_t>(map.size_pixels);
    mxArray* image = mxCreateNumericMatrix(side, side, mxUINT8_CLASS, mxREAL);
    map_get(&map, static_cast<uint8_t*>(mxGetData(image)));
    return image;
}

// ---- Logs ------------------------------------------------------------------------

// The log as a struct of arrays, one row per sweep.
mxArray* log_struct(const SweepLog& log) {
    // All arrays have n rows, one per sweep, and are allocated before the loop fills them by
    // column offset. sweeps_of reads the same layout, so a change to a column here needs the
    // matching change there.
    const std::size_t n = log.sweeps.size();
    const auto beams = static_cast<std::size_t>(log.laser.scan_size);
    mxArray* timestamps = mxCreateDoubleMatrix(n, 1, mxREAL);
    mxArray* odometry = mxCreateDoubleMatrix(n, 3, mxREAL);
    mxArray* velocities = mxCreateDoubleMatrix(n, 2, mxREAL);
    mxArray* lines = mxCreateDoubleMatrix(n, 1, mxREAL);
    // New numeric arrays are filled with zeros, so a sweep that has fewer readings than the laser
    // has beams leaves 0 in its last columns.
    mxArray* distances = mxCreateNumericMatrix(n, beams, mxINT32_CLASS, mxREAL);
    // The beams of sweeps resampled onto the grid, as read: a count, step and
    // centre per sweep (count 0: on the grid) and the readings, in columns
    // only when some sweep has them.
    bool any_own = false;
    for (const Sweep& s : log.sweeps) any_own = any_own || s.own_beams.has_value();
    mxArray* own_beams = mxCreateDoubleMatrix(n, 3, mxREAL);
    // Without any own beams this is an n x 0 array, which spares a second matrix the size of
    // distances. sweeps_of takes zero columns to mean that there are no own readings.
    mxArray* own_distances = mxCreateNumericMatrix(n, any_own ? beams : 0, mxINT32_CLASS, mxREAL);
    double* ob = mxGetPr(own_beams);
    auto* od = static_cast<int32_t*>(mxGetData(own_distances));
    double* t = mxGetPr(timestamps);
    double* o = mxGetPr(odometry);
    double* v = mxGetPr(velocities);
    double* l = mxGetPr(lines);
    auto* d = static_cast<int32_t*>(mxGetData(distances));
    for (std::size_t i = 0; i < n; ++i) {
        const Sweep& s = log.sweeps[i];
        t[i] = s.timestamp_s;
        o[i] = s.odometry.x_mm;
        o[i + n] = s.odometry.y_mm;
        o[i + 2 * n] = s.odometry.theta_degrees;
        // MATLAB's double matrix has no unset value, so a missing speed or turn rate is written as
        // NaN; sweeps_of turns NaN back into an unset optional.
        v[i] = s.speed_mm_per_s.value_or(NAN);
        v[i + n] = s.turn_rate_degrees_per_s.value_or(NAN);
        l[i] = s.line;
        for (std::size_t b = 0; b < beams && b < s.distances_mm.size(); ++b) d[i + b * n] = s.distances_mm[b];
        if (s.own_beams) {
            const OwnBeams& own = *s.own_beams;
            // Cut to the number of columns own_distances has. The count written beside it is the
            // cut one, so it matches the readings that are stored. A row skipped here keeps its
            // zeros, and count 0 is what marks a sweep as on the grid.
            const std::size_t count = std::min(own.distances_mm.size(), beams);
            ob[i] = static_cast<double>(count);
            ob[i + n] = own.step_degrees;
            ob[i + 2 * n] = own.centre_degrees;
            for (std::size_t b = 0; b < count; ++b) od[i + b * n] = own.distances_mm[b];
        }
    }
    return struct_with({{"file", mxCreateString(log.file.c_str())},
                        {"format", mxCreateString(log.format.c_str())},
                        {"laser", laser_struct(log.laser)},
                        {"timestamps", timestamps},
                        {"odometry", odometry},
                        {"velocities", velocities},
                        {"distances", distances},
                        {"own_beams", own_beams},
                        {"own_distances", own_distances},
                        {"lines", lines},
                        {"warnings", cell_of(log.warnings)},
                        {"skipped_lines", scalar(log.skipped_lines)}});
}

// A log struct back as sweeps: the fields log_struct writes, checked.
SweepLog sweeps_of(const Call& call, int index) {
    // Extra fields are allowed, since log_struct writes some that are not needed again: file,
    // format, lines, warnings and skipped_lines are left unread.
    const StructReader r = struct_of(call, index, "log");
    const mxArray* laser = r.field("laser");
    if (laser == nullptr) call.reject("tarnwick:missingField", index, "log", "has no field \"laser\"");
    SweepLog log;
    // The laser comes first because its scan_size fixes how many columns distances and
    // own_distances must have.
    log.laser = laser_of(call, index, laser, "log");
    const auto beams = static_cast<std::size_t>(log.laser.scan_size);
    // Fetches a field and insists on its class and column count, since the data is read below
    // through a typed pointer. The class must match exactly: distances given as double are refused
    // rather than converted.
    const auto need = [&](const char* field, mxClassID class_id, std::size_t columns) {
        const mxArray* a = r.field(field);
        if (a == nullptr || mxGetClassID(a) != class_id || mxIsComplex(a) || mxGetN(a) != columns) {
            call.reject("tarnwick:wrongType", index, "log",
                        std::string("needs a field \"") + field + "\" of " + std::to_string(columns) +
                            " columns as read_log gives it");
        }
        return a;
    };
    const mxArray* timestamps = need("timestamps", mxDOUBLE_CLASS, 1);
    // The timestamps set the number of sweeps, and the other matrices are held to it further down.
    const std::size_t n = mxGetM(timestamps);
    const mxArray* odometry = need("odometry", mxDOUBLE_CLASS, 3);
    const mxArray* distances = need("distances", mxINT32_CLASS, beams);
    // Velocities and own beams may be absent, so a log put together by hand needs just laser,
    // timestamps, odometry and distances. A field that is there must still have the right shape.
    const mxArray* velocities = r.field("velocities") != nullptr ? need("velocities", mxDOUBLE_CLASS, 2) : nullptr;
    const mxArray* own_beams = r.field("own_beams") != nullptr ? need("own_beams", mxDOUBLE_CLASS, 3) : nullptr;
    const mxArray* own_distances = nullptr;
    // own_distances is looked at only beside own_beams, and its n x 0 form counts as absent. If a
    // row of own_beams then claims a count, the check in the loop below refuses it.
    if (own_beams != nullptr && r.field("own_distances") != nullptr &&
        mxGetN(r.field("own_distances")) != 0) {
        own_distances = need("own_distances", mxINT32_CLASS, beams);
    }
    // Optional fields that are absent are null and skipped. The row counts must agree before the
    // copy, because a shorter matrix would be read past its end.
    for (const mxArray* a : {odometry, distances, velocities, own_beams, own_distances}) {
        if (a != nullptr && mxGetM(a) != n) {
            call.reject("tarnwick:sizeMismatch", index, "log", "has fields of different numbers of sweeps");
        }
    }
    const double* t = mxGetPr(timestamps);
    const double* o = mxGetPr(odometry);
    const double* v = velocities != nullptr ? mxGetPr(velocities) : nullptr;
    const auto* d = static_cast<const int32_t*>(mxGetData(distances));
    const double* ob = own_beams != nullptr ? mxGetPr(own_beams) : nullptr;
    const auto* od = own_distances != nullptr ? static_cast<const int32_t*>(mxGetData(own_distances)) : nullptr;
    log.sweeps.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Sweep& s = log.sweeps[i];
        s.timestamp_s = t[i];
        s.odometry = Position{o[i], o[i + n], o[i + 2 * n]};
        // Speed and turn rate are tested apart, so a row such as [250 NaN] gives a sweep with a
        // speed and no turn rate.
        if (v != nullptr && !std::isnan(v[i])) s.speed_mm_per_s = v[i];
        if (v != nullptr && !std::isnan(v[i + n])) s.turn_rate_degrees_per_s = v[i + n];
        s.distances_mm.resize(beams);
        for (std::size_t b = 0; b < beams; ++b) s.distances_mm[b] = d[i + b * n];
        // Own beams as read_log gives them; a row the loop could not scan is
        // refused, not guessed at.
        if (ob != nullptr && ob[i] != 0.0) {
            const double count = ob[i];
            const double step = ob[i + n];
            const double centre = ob[i + 2 * n];
            // The order matters: without own_distances there is nothing to copy, and a fractional
            // count such as 180.5 is refused before own_fan_fits judges the fan. The copy below
            // relies on count being whole and no larger than scan_size, the number of columns in
            // own_distances.
            if (od == nullptr || count != std::floor(count) ||
                !own_fan_fits(count, step, centre, log.laser.scan_size)) {
                call.reject("tarnwick:outOfRange", index, "log",
                            "has own_beams row " + std::to_string(i + 1) +
                                " that is not a beam count (2 to scan_size), a step and a centre in degrees "
                                "spanning at most a turn, with own_distances beside it");
            }
            OwnBeams own;
            own.step_degrees = step;
            own.centre_degrees = centre;
            own.distances_mm.resize(static_cast<std::size_t>(count));
            for (std::size_t b = 0; b < own.distances_mm.size(); ++b) own.distances_mm[b] = od[i + b * n];
            s.own_beams = std::move(own);
        }
        // The sweep's row in the struct, counted from 1, and not the lines field: the struct may
        // have been cut or edited since it was read.
        s.line = static_cast<int>(i + 1);
    }
    return log;
}

// ---- SLAM loops --------------------------------------------------------------------

std::map<int64_t, std::unique_ptr<SlamSession>>& sessions() {
    static std::map<int64_t, std::unique_ptr<SlamSession>> all;
    return all;
}
// Numbers start from the clock at every load of the module, so a handle
// kept across `clear mex` is unknown to the new module instead of naming one
// of its loops; within a load they count up and are never reused.
int64_t first_handle() {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // Keeps 62 bits of the tick count, shifts them up by one and sets the lowest bit, so the
    // result is odd, positive and within int64_t. 5 ticks give 11; 1000 ticks later, 1005 give
    // 2011. The start thus moves on by two for each tick, ahead of handles that were counted up
    // one by one.
    return (static_cast<int64_t>(ticks) & 0x3fffffffffffffff) << 1 | 1;
}
// One counter serves both kinds of record, so within a load no number is in both maps, and a
// localizer handle given to a Slam_ command is unknown instead of reaching some SLAM loop.
int64_t next_handle = first_handle();
// Whether release_sessions is already registered for this load; keep sets it with the first record
// of either kind.
bool exit_registered = false;

std::map<int64_t, std::unique_ptr<LocalizationSession>>& localizers() {
    static std::map<int64_t, std::unique_ptr<LocalizationSession>> all;
    return all;
}

// Run by MATLAB when the module is cleared or the host exits. It destroys the records of both
// maps, and resets the flag so that a later keep registers the function again.
void release_sessions() {
    sessions().clear();
    localizers().clear();
    exit_registered = false;
}

// A new handle for a record kept in records; the records are released at `clear mex`.
template <class Record>
mxArray* keep(std::map<int64_t, std::unique_ptr<Record>>& records, std::unique_ptr<Record> record) {
    // The number is taken after the record has been built by the caller, so a constructor that
    // throws uses up no handle.
    const int64_t handle = next_handle++;
    mxArray* out = mxCreateNumericMatrix(1, 1, mxINT64_CLASS, mxREAL);
    // The array's eight bytes are filled by copying. The readers of handles copy them out the same
    // way, so the value is never changed into a double on the way.
    std::memcpy(mxGetData(out), &handle, sizeof handle);
    records.emplace(handle, std::move(record));
    // Registered with the first record, as there is nothing to release before that. One
    // registration covers both maps.
    if (!exit_registered) {
        mexAtExit(&release_sessions);
        exit_registered = true;
    }
    return out;
}

int64_t handle_value(const Call& call, int index, const char* name, const char* kind) {
    const mxArray* a = call.arg(index, name);
    // A double is refused even if its value looks right: doubles hold whole numbers exactly only
    // up to 2^53, and a larger handle could be rounded to another number.
    if (mxGetClassID(a) != mxINT64_CLASS || mxGetNumberOfElements(a) != 1 || mxIsComplex(a)) {
        call.reject("tarnwick:invalidHandle", index, name, std::string("must be a ") + kind + " handle (1x1 int64)");
    }
    int64_t handle;
    std::memcpy(&handle, mxGetData(a), sizeof handle);
    return handle;
}

// The reference stays valid until the localizer is freed or the module is cleared; within one
// command it can be used freely, as long as that command does not erase the entry.
LocalizationSession& localizer_of(const Call& call, int index) {
    const auto found = localizers().find(handle_value(call, index, "localizer", "localizer"));
    if (found == localizers().end()) {
        call.reject("tarnwick:unknownHandle", index, "localizer",
                    "is not a localizer handle of this module, or it was freed");
    }
    return *found->second;
}

// The counterpart of localizer_of for SLAM loops. A wrong class or size is an invalidHandle, while
// a well-formed number that is not in the map is an unknownHandle, so a caller can tell a wrong
// argument from a freed loop.
SlamSession& session_of(const Call& call, int index) {
    const mxArray* a = call.arg(index, "slam");
    if (mxGetClassID(a) != mxINT64_CLASS || mxGetNumberOfElements(a) != 1 || mxIsComplex(a)) {
        call.reject("tarnwick:invalidHandle", index, "slam", "must be a SLAM handle (1x1 int64)");
    }
    int64_t handle;
    std::memcpy(&handle, mxGetData(a), sizeof handle);
    const auto found = sessions().find(handle);
    if (found == sessions().end()) {
        call.reject("tarnwick:unknownHandle", index, "slam",
                    "is not a SLAM handle of this module, or it was freed");
    }
    return *found->second;
}

// ---- Commands ------------------------------------------------------------------------

void defaults_command(const Call& call) { call.plhs[0] = settings_struct(SlamOptions{}); }

void read_log_command(const Call& call) {
    const std::string file = text_of(call, 1, "file");
    ReadOptions options;
    if (call.has(2)) {
        const StructReader r = struct_of(call, 2, "options");
        // These names are listed by hand, not taken from a table, so a new reader option has to be
        // added both here and in the reads below.
        r.only({"skip_bad_lines", "max_range_m", "scan_rate_hz", "distance_no_detection_mm"});
        r.read("skip_bad_lines", options.skip_bad_lines);
        r.read("max_range_m", options.max_range_m);
        r.read("scan_rate_hz", options.scan_rate_hz);
        r.read("distance_no_detection_mm", options.distance_no_detection_mm);
    }
    call.plhs[0] = log_struct(read_log(file, options));
}

void sized_for_log_command(const Call& call) {
    // The whole log is converted and checked, although no loop is run; it must have the form that
    // read_log gives.
    const SweepLog log = sweeps_of(call, 1);
    SlamOptions options = slam_options_of(call, 2);
    MapSizing sizing = MapSizing::explored;
    if (call.has(3)) {
        const std::string choice = text_of(call, 3, "sizing");
        if (choice == "auto") {
            sizing = MapSizing::auto_size;
        } else if (choice == "fixed") {
            sizing = MapSizing::fixed;
        } else if (choice != "explored") {
            call.reject("tarnwick:outOfRange", 3, "sizing", "must be 'explored', 'auto' or 'fixed'");
        }
    }
    // Just the front end's settings are replaced. loop_closure and the back end's settings pass
    // through, so the result is a complete struct for 'Slam_init'.
    options.front_end = sized_for_log(log, options.front_end, sizing);
    call.plhs[0] = settings_struct(options);
}

void slam_init_command(const Call& call) {
    // The laser is an argument of its own here, usually log.laser, and is checked as strictly as
    // the one inside a log.
    const Laser laser = laser_of(call, 1, call.arg(1, "laser"), "laser");
    const SlamOptions o = slam_options_of(call, 2);
    // The session is finished before keep stores it, so settings that the constructor refuses
    // leave no entry behind.
    call.plhs[0] = keep(sessions(), std::make_unique<SlamSession>(laser, o.front_end, o.loop_closure, o.back_end));
}

// A sweep from arguments 2.. : timestamp_s, odometry, distances_mm [, velocities].
Sweep sweep_of(const Call& call, const Laser& laser) {
    // Shared by Slam_step and Localize_step, whose argument 1 is the handle. The laser is the
    // session's own, so the sweep is measured against the beams that session was made for.
    Sweep sweep;
    const mxArray* t = call.arg(2, "timestamp_s");
    if (!is_real_numeric_scalar(t)) call.reject("tarnwick:wrongType", 2, "timestamp_s", "must be a real scalar");
    sweep.timestamp_s = mxGetScalar(t);
    std::size_t rows = 0;
    const double* odometry = matrix_of(call, 3, "odometry", 3, &rows);
    // matrix_of has settled the columns, so this leaves exactly a 1x3 row; a 3x1 column already
    // failed there.
    if (rows != 1) call.reject("tarnwick:wrongType", 3, "odometry", "must be [x_mm, y_mm, theta_degrees]");
    sweep.odometry = Position{odometry[0], odometry[1], odometry[2]};
    const mxArray* d = call.arg(4, "distances_mm");
    const auto beams = static_cast<std::size_t>(laser.scan_size);
    // The number of elements is compared and not the shape, so a row and a column of beams are
    // both accepted. The class has to be int32, since the data is copied below without conversion.
    if (mxGetClassID(d) != mxINT32_CLASS || mxIsComplex(d) || mxGetNumberOfElements(d) != beams) {
        call.reject("tarnwick:wrongType", 4, "distances_mm",
                    "must be an int32 array of the laser's " + std::to_string(beams) + " beams");
    }
    const auto* distances = static_cast<const int32_t*>(mxGetData(d));
    sweep.distances_mm.assign(distances, distances + beams);
    if (call.has(5)) {
        const double* v = matrix_of(call, 5, "velocities", 2, &rows);
        if (rows != 1) call.reject("tarnwick:wrongType", 5, "velocities", "must be [speed_mm_per_s, turn_rate_degrees_per_s]");
        // NaN means not measured, as in the velocities of a log, so one of the two may be given
        // without the other.
        if (!std::isnan(v[0])) sweep.speed_mm_per_s = v[0];
        if (!std::isnan(v[1])) sweep.turn_rate_degrees_per_s = v[1];
    }
    return sweep;
}

// One pose as a 1x3 row without a timestamp, in the order sweep_of takes its odometry.
mxArray* pose_row(const Position& pose) {
    mxArray* out = mxCreateDoubleMatrix(1, 3, mxREAL);
    double* p = mxGetPr(out);
    p[0] = pose.x_mm;
    p[1] = pose.y_mm;
    p[2] = pose.theta_degrees;
    return out;
}

void slam_step_command(const Call& call) {
    SlamSession& session = session_of(call, 1);
    // The whole sweep is checked before the session is touched, so a bad argument leaves the loop
    // as it was.
    const Sweep sweep = sweep_of(call, session.loop().laser());
    call.plhs[0] = pose_row(session.step(sweep));
    // The second output is built on request, after the step, and holds the last result alone:
    // first is size() - 1, which gives a 1x7 row.
    if (call.nlhs > 1) call.plhs[1] = results_matrix(session.results(), session.results().size() - 1);
}

void slam_run_command(const Call& call) {
    SlamSession& session = session_of(call, 1);
    // The conversion checks every sweep of the log before the first step, so a malformed row late
    // in the log does not stop a run halfway.
    const SweepLog log = sweeps_of(call, 2);
    // Taken before the steps, because the session may already hold sweeps from earlier calls. With
    // 100 poses before and 50 sweeps in the log, the outputs are rows 100 to 149, counted from 0.
    // The same number cuts the results, which relies on the session keeping one result for each
    // pose.
    const std::size_t first = session.trajectory().size();
    // There is no rollback: if a step throws, this command returns nothing, but the session is not
    // put back to where it stood before the call.
    for (const Sweep& sweep : log.sweeps) session.step(sweep);
    const std::vector<TimedPose> added(session.trajectory().begin() + static_cast<std::ptrdiff_t>(first),
                                       session.trajectory().end());
    call.plhs[0] = trajectory_matrix(added);
    if (call.nlhs > 1) call.plhs[1] = results_matrix(session.results(), first);
}

// Returns everything since the session began, not just the last run. The results and the
// sequential trajectory are built only when the caller asks for a second and third output.
void slam_trajectory_command(const Call& call) {
    const SlamSession& session = session_of(call, 1);
    call.plhs[0] = trajectory_matrix(session.trajectory());
    if (call.nlhs > 1) call.plhs[1] = results_matrix(session.results());
    if (call.nlhs > 2) call.plhs[2] = trajectory_matrix(session.sequential_trajectory());
}

void slam_finish_command(const Call& call) {
    SlamSession& session = session_of(call, 1);
    // Finishing comes before the trajectory is read, so the poses returned are those the session
    // holds after it.
    session.finish();
    call.plhs[0] = trajectory_matrix(session.trajectory());
}

// The verified loop candidates, a column each (loops.csv's, in mm and degrees).
void slam_loops_command(const Call& call) {
    const std::vector<LoopCandidate> candidates = session_of(call, 1).loop_candidates();
    const std::size_t n = candidates.size();
    // Makes one n x 1 column by applying value to each candidate. Every call creates a new array,
    // as struct_with needs, and without candidates the columns are 0x1.
    const auto column = [&](auto value) {
        mxArray* m = mxCreateDoubleMatrix(n, 1, mxREAL);
        for (std::size_t i = 0; i < n; ++i) mxGetPr(m)[i] = value(candidates[i]);
        return m;
    };
    // The status goes out twice: as text, and in accepted as 1 where that text equals "accepted",
    // which lets MATLAB code use it as a mask.
    std::vector<std::string> status;
    for (const LoopCandidate& c : candidates) status.push_back(c.status);
    call.plhs[0] = struct_with(
        {{"query_keyframe", column([](const LoopCandidate& c) { return double(c.query_keyframe); })},
         {"target_keyframe", column([](const LoopCandidate& c) { return double(c.target_keyframe); })},
         {"query_time_s", column([](const LoopCandidate& c) { return c.query_time_s; })},
         {"target_time_s", column([](const LoopCandidate& c) { return c.target_time_s; })},
         {"score", column([](const LoopCandidate& c) { return c.score; })},
         {"runner_up", column([](const LoopCandidate& c) { return c.runner_up; })},
         {"conflict", column([](const LoopCandidate& c) { return c.conflict; })},
         {"accepted", column([](const LoopCandidate& c) { return double(c.status == "accepted"); })},
         {"status", cell_of(status)}});
}

void slam_map_command(const Call& call) { call.plhs[0] = map_matrix(session_of(call, 1).map()); }

// Gathers the state of a session without changing it. mm_per_pixel is worked out from the map
// itself: a map of 32 m on 800 pixels gives 32 * 1000 / 800 = 40 mm.
void slam_info_command(const Call& call) {
    const SlamSession& session = session_of(call, 1);
    const Map& map = session.map();
    const StageTimes& times = session.loop().times();
    const LoopClosureStats loops = session.loop_stats();
    const Position start = start_pose(session.settings());
    call.plhs[0] = struct_with({{"settings", settings_struct({session.settings(), true, session.back_end_settings()})},
                                {"laser", laser_struct(session.loop().laser())},
                                {"map_size_pixels", scalar(map.size_pixels)},
                                {"map_size_meters", scalar(map.size_meters)},
                                {"mm_per_pixel", scalar((map.size_meters * 1000.0) / map.size_pixels)},
                                {"start", struct_with({{"x_mm", scalar(start.x_mm)},
                                                       {"y_mm", scalar(start.y_mm)},
                                                       {"theta_degrees", scalar(start.theta_degrees)}})},
                                {"points", scalar(static_cast<double>(session.loop().points()))},
                                {"sweeps", scalar(static_cast<double>(session.trajectory().size()))},
                                {"threads", scalar(session.loop().thread_count())},
                                {"retried", scalar(static_cast<double>(session.loop().counts().retried))},
                                {"fallback", scalar(static_cast<double>(session.loop().counts().fallback))},
                                {"loop_closure", mxCreateLogicalScalar(session.closes_loops())},
                                {"finished", mxCreateLogicalScalar(session.finished())},
                                {"keyframes", scalar(loops.keyframes)},
                                {"loop_candidates", scalar(loops.candidates)},
                                {"loops_accepted", scalar(loops.accepted)},
                                {"scan_update_s", scalar(times.scan_update_s)},
                                {"search_s", scalar(times.search_s)},
                                {"map_update_s", scalar(times.map_update_s)}});
}

void slam_free_command(const Call& call) {
    // Called for its checks alone. Once it returns, argument 1 is known to be a 1x1 int64 that
    // names a live loop, so its bytes can be copied out directly below.
    session_of(call, 1);
    int64_t handle;
    std::memcpy(&handle, mxGetData(call.prhs[1]), sizeof handle);
    // Destroys the session. The number is not given out again within this load, so a copy of the
    // handle kept in MATLAB becomes an unknownHandle.
    sessions().erase(handle);
}

// The files `tarnwick slam` writes for the loop's sweeps so far.
void write_outputs_command(const Call& call) {
    session_of(call, 1).write_outputs(text_of(call, 2, "folder"));
}

// ---- Localisation on a stored map ---------------------------------------------------------

LocalizerSettings localizer_settings_of(const Call& call, int index) {
    // Works like slam_options_of with a single table: defaults when the argument is absent,
    // unknown fields refused, the rest read over the defaults.
    LocalizerSettings s;
    if (!call.has(index)) return s;
    const StructReader r = struct_of(call, index, "settings");
    std::vector<const char*> known;
    add_keys<LocalizerSettings>(kLocalizerSettingsTable, known);
    r.only(known);
    read_settings(r, kLocalizerSettingsTable, s);
    return s;
}

// Uses the table that localizer_settings_of reads, so the struct from 'localizer_defaults' can be
// edited and passed to 'Localize_init'.
mxArray* localizer_settings_struct(const LocalizerSettings& s) {
    std::vector<std::pair<const char*, mxArray*>> fields;
    add_fields(kLocalizerSettingsTable, s, fields);
    return struct_with(fields);
}

// The map: the path of its YAML file, or a struct of image (a square uint8
// matrix in Map_get's layout), resolution_m and optionally origin_x_mm,
// origin_y_mm (where the centre of pixel (0, 0) lies in the world frame).
std::shared_ptr<const StoredMap> stored_map_of(const Call& call, int index) {
    const mxArray* a = call.arg(index, "map");
    // Text is taken as a file's path and read by StoredMap itself; the checks below are for a map
    // given as a struct.
    if (mxIsChar(a)) return std::make_shared<const StoredMap>(text_of(call, index, "map"));
    if (!mxIsStruct(a)) call.reject("tarnwick:wrongType", index, "map", "must be a YAML file's path or a map struct");
    const StructReader r = struct_of(call, index, "map");
    r.only({"image", "resolution_m", "origin_x_mm", "origin_y_mm"});
    const mxArray* image = r.field("image");
    // The number of dimensions is tested because mxGetN multiplies all dimensions after the first:
    // a 4x2x2 array has mxGetM 4 and mxGetN 4 and would pass for a square.
    if (image == nullptr || mxGetClassID(image) != mxUINT8_CLASS || mxIsComplex(image) ||
        mxGetNumberOfDimensions(image) != 2 || mxGetM(image) != mxGetN(image) || mxGetM(image) == 0) {
        call.reject("tarnwick:wrongType", index, "map", "needs a field \"image\", a square uint8 matrix");
    }
    const std::optional<double> resolution_m = r.number("resolution_m");
    // A missing field, zero and negative values are refused, and NaN too, since NaN > 0.0 is false
    // and the test is negated. Infinity passes that comparison and needs the test of its own.
    if (!resolution_m || !(*resolution_m > 0.0) || !std::isfinite(*resolution_m)) {
        call.reject("tarnwick:outOfRange", index, "map", "needs a field \"resolution_m\" above 0");
    }
    double origin_x_mm = 0.0;
    double origin_y_mm = 0.0;
    // An origin that is not given stays 0, and x and y may be given independently.
    r.read("origin_x_mm", origin_x_mm);
    r.read("origin_y_mm", origin_y_mm);
    // Comes before the side is narrowed to int32_t. 46340 squared is 2147395600, which fits a
    // signed 32-bit integer; 46341 squared does not.
    if (mxGetM(image) > 46340) call.reject("tarnwick:outOfRange", index, "map", "has an image too large for a map");
    // The pixel pointer is the caller's MATLAB array and is good for the length of this call.
    return std::make_shared<const StoredMap>(static_cast<int32_t>(mxGetM(image)), *resolution_m,
                                             static_cast<const uint8_t*>(mxGetData(image)), origin_x_mm, origin_y_mm);
}

// trajectory.csv's columns for the rows from first on, a field each.
mxArray* localization_columns(const std::vector<LocalizedRow>& rows, std::size_t first) {
    // As in results_matrix, first must not exceed the number of rows, or the unsigned subtraction
    // wraps. With first equal to the size, all columns are empty.
    const std::size_t n = rows.size() - first;
    const auto column = [&](auto value) {
        mxArray* m = mxCreateDoubleMatrix(n, 1, mxREAL);
        for (std::size_t i = 0; i < n; ++i) mxGetPr(m)[i] = value(rows[first + i]);
        return m;
    };
    std::vector<std::string> states;
    // Starts at first like the columns, so the text in row i belongs to the numbers in row i.
    for (std::size_t i = first; i < rows.size(); ++i) states.push_back(state_name(rows[i].sweep.state));
    return struct_with({{"timestamp_s", column([](const LocalizedRow& r) { return r.timestamp_s; })},
                        {"x_mm", column([](const LocalizedRow& r) { return r.sweep.pose.x_mm; })},
                        {"y_mm", column([](const LocalizedRow& r) { return r.sweep.pose.y_mm; })},
                        {"theta_degrees", column([](const LocalizedRow& r) { return r.sweep.pose.theta_degrees; })},
                        {"distance", column([](const LocalizedRow& r) { return double(r.sweep.distance); })},
                        {"match", column([](const LocalizedRow& r) { return r.sweep.match; })},
                        {"hits", column([](const LocalizedRow& r) { return r.sweep.hits; })},
                        {"state", cell_of(states)},
                        {"hypotheses", column([](const LocalizedRow& r) { return double(r.sweep.hypotheses); })}});
}

// Keeps just time and pose, the part that trajectory_matrix takes; the match, state and other
// figures go out through localization_columns.
std::vector<TimedPose> localized_poses(const std::vector<LocalizedRow>& rows, std::size_t first) {
    std::vector<TimedPose> poses;
    for (std::size_t i = first; i < rows.size(); ++i) poses.push_back({rows[i].timestamp_s, rows[i].sweep.pose});
    return poses;
}

void localizer_defaults_command(const Call& call) { call.plhs[0] = localizer_settings_struct(LocalizerSettings{}); }

void localize_init_command(const Call& call) {
    // Map, laser and settings are all converted before the session is built, so an error in any of
    // them leaves no handle behind. The map is handed over as a shared pointer, and the session
    // takes over this function's share.
    std::shared_ptr<const StoredMap> map = stored_map_of(call, 1);
    const Laser laser = laser_of(call, 2, call.arg(2, "laser"), "laser");
    const LocalizerSettings settings = localizer_settings_of(call, 3);
    call.plhs[0] = keep(localizers(), std::make_unique<LocalizationSession>(std::move(map), laser, settings));
}

// A pose [x_mm y_mm theta_degrees] in the map's world frame, or 'global'.
void localize_start_command(const Call& call) {
    LocalizationSession& session = localizer_of(call, 1);
    const mxArray* a = call.arg(2, "start");
    if (mxIsChar(a)) {
        // Compared exactly, so 'Global' is refused. Any other text fails here instead of falling
        // through to the numeric form.
        if (text_of(call, 2, "start") != "global") {
            call.reject("tarnwick:wrongType", 2, "start", "must be [x_mm y_mm theta_degrees] or 'global'");
        }
        session.start_global();
        return;
    }
    std::size_t rows = 0;
    const double* pose = matrix_of(call, 2, "start", 3, &rows);
    // Refuses a matrix with several poses, or none, such as zeros(0, 3); reading pose[0] of the
    // latter would be out of bounds.
    if (rows != 1) call.reject("tarnwick:wrongType", 2, "start", "must be [x_mm y_mm theta_degrees] or 'global'");
    session.start_at(Position{pose[0], pose[1], pose[2]});
}

// Gives a missing start an identifier of its own. Localize_step and Localize_run both call it
// after their arguments are checked and before the session takes a sweep.
void require_start(const Call& call, const LocalizationSession& session) {
    if (!session.started()) {
        fail("tarnwick:notStarted", call.command + ": the localizer needs a start (Localize_start) before a sweep");
    }
}

void localize_step_command(const Call& call) {
    LocalizationSession& session = localizer_of(call, 1);
    const Sweep sweep = sweep_of(call, session.laser());
    require_start(call, session);
    call.plhs[0] = pose_row(session.step(sweep).sweep.pose);
    // Taken after the step, so the last row is that of the sweep just given; the fields of the
    // struct each hold one value.
    if (call.nlhs > 1) call.plhs[1] = localization_columns(session.rows(), session.rows().size() - 1);
}

// The log's sweeps, or options.first_sweep (0-based, as --first-sweep) and
// at most options.sweeps of them.
void localize_run_command(const Call& call) {
    LocalizationSession& session = localizer_of(call, 1);
    const SweepLog log = sweeps_of(call, 2);
    std::size_t first_sweep = 0;
    std::optional<std::size_t> count;
    if (call.has(3)) {
        const StructReader r = struct_of(call, 3, "options");
        r.only({"first_sweep", "sweeps"});
        const auto count_of = [&](const char* field) -> std::optional<std::size_t> {
            const std::optional<double> v = r.number(field);
            if (!v) return std::nullopt;
            // Negated so that NaN fails as well. 9.0e15 lies below 2^53, about 9.007e15, so every
            // whole number in the range is exact as a double and fits the cast.
            if (!(*v >= 0.0 && *v <= 9.0e15) || *v != std::trunc(*v)) {
                call.reject("tarnwick:outOfRange", 3, "options",
                            std::string("has a field \"") + field + "\" that is no count");
            }
            return static_cast<std::size_t>(*v);
        };
        first_sweep = count_of("first_sweep").value_or(0);
        // An unset count differs from 0: nullopt leaves the number of sweeps open, while sweeps =
        // 0 is passed on as a limit of none.
        count = count_of("sweeps");
    }
    // Also refuses an empty log, where first_sweep 0 is not below the size 0. Slam_run, by
    // contrast, returns an empty trajectory for such a log.
    if (first_sweep >= log.sweeps.size()) {
        fail("tarnwick:outOfRange", call.command + ": the log has no sweep at first_sweep " + std::to_string(first_sweep));
    }
    require_start(call, session);
    // Read before the run, so the outputs hold the rows this call adds and not those of earlier
    // steps or runs.
    const std::size_t first = session.rows().size();
    session.run(log, first_sweep, count);
    call.plhs[0] = trajectory_matrix(localized_poses(session.rows(), first));
    if (call.nlhs > 1) call.plhs[1] = localization_columns(session.rows(), first);
}

// Gives every row since the session was made. It needs no start: before the first sweep it returns
// a 0x4 matrix.
void localize_results_command(const Call& call) {
    const LocalizationSession& session = localizer_of(call, 1);
    call.plhs[0] = trajectory_matrix(localized_poses(session.rows(), 0));
    if (call.nlhs > 1) call.plhs[1] = localization_columns(session.rows(), 0);
}

void localize_map_command(const Call& call) { call.plhs[0] = map_matrix(localizer_of(call, 1).map().map()); }

void localize_info_command(const Call& call) {
    const LocalizationSession& session = localizer_of(call, 1);
    const StoredMap& map = session.map();
    // The map frame's own origin carried into world coordinates, reported below as frame_x_mm and
    // frame_y_mm. mm_per_pixel is the inverse of the stored scale: 0.02 pixels per mm give 50 mm.
    const Position frame = map.to_world(Position{0.0, 0.0, 0.0});
    const LocalizerTimes& times = session.times();
    call.plhs[0] = struct_with({{"settings", localizer_settings_struct(session.settings())},
                                {"laser", laser_struct(session.laser())},
                                {"map_size_pixels", scalar(map.map().size_pixels)},
                                {"map_width", scalar(map.width())},
                                {"map_height", scalar(map.height())},
                                {"mm_per_pixel", scalar(1.0 / map.map().scale_pixels_per_mm)},
                                {"frame_x_mm", scalar(frame.x_mm)},
                                {"frame_y_mm", scalar(frame.y_mm)},
                                {"free_cells", scalar(static_cast<double>(session.free_cells()))},
                                {"started", mxCreateLogicalScalar(session.started())},
                                {"sweeps", scalar(static_cast<double>(session.rows().size()))},
                                {"lost_sweeps", scalar(static_cast<double>(session.lost_sweeps()))},
                                {"recoveries", scalar(session.recoveries())},
                                {"mean_match", scalar(session.mean_match())},
                                {"scan_update_s", scalar(times.scan_update_s)},
                                {"tracking_s", scalar(times.tracking_s)},
                                {"global_s", scalar(times.global_s)}});
}

void localize_write_outputs_command(const Call& call) {
    localizer_of(call, 1).write_outputs(text_of(call, 2, "folder"));
}

void localize_free_command(const Call& call) {
    // Throws for an unknown handle, which erase alone would pass over in silence, so freeing a
    // localizer twice is an error.
    localizer_of(call, 1);
    localizers().erase(handle_value(call, 1, "localizer", "localizer"));
}

void read_trajectory_command(const Call& call) {
    // The result has the layout that trajectory_of reads, so it can go straight into 'evaluate' as
    // estimate or truth.
    call.plhs[0] = trajectory_matrix(read_trajectory(text_of(call, 1, "file")));
}

void evaluate_command(const Call& call) {
    // Both are N x 4 matrices as the trajectory commands return them, and they may differ in
    // length; pairing the poses is left to evaluate.
    const std::vector<TimedPose> estimate = trajectory_of(call, 1, "estimate");
    const std::vector<TimedPose> truth = trajectory_of(call, 2, "truth");
    EvaluateOptions options;
    if (call.has(3)) {
        const StructReader r = struct_of(call, 3, "options");
        r.only({"max_time_difference_s", "align", "rpe_delta"});
        r.read("max_time_difference_s", options.max_time_difference_s);
        r.read("align", options.align);
        // Goes through an int32_t so that the whole-number overload of read is used and 1.5 is
        // refused. It starts from the option's default, which therefore comes back unchanged when
        // the field is absent.
        int32_t delta = options.rpe_delta;
        r.read("rpe_delta", delta);
        options.rpe_delta = delta;
    }
    const Evaluation e = evaluate(estimate, truth, options);
    call.plhs[0] = struct_with({{"matched", scalar(static_cast<double>(e.matched))},
                                {"estimate_poses", scalar(static_cast<double>(e.estimate_poses))},
                                {"truth_poses", scalar(static_cast<double>(e.truth_poses))},
                                {"align_theta_degrees", scalar(e.align_theta_degrees)},
                                {"align_x_mm", scalar(e.align_x_mm)},
                                {"align_y_mm", scalar(e.align_y_mm)},
                                {"ate_rmse_mm", scalar(e.ate_rmse_mm)},
                                {"ate_mean_mm", scalar(e.ate_mean_mm)},
                                {"ate_max_mm", scalar(e.ate_max_mm)},
                                {"rpe_pairs", scalar(static_cast<double>(e.rpe_pairs))},
                                {"rpe_translation_rmse_mm", scalar(e.rpe_translation_rmse_mm)},
                                {"rpe_rotation_rmse_degrees", scalar(e.rpe_rotation_rmse_degrees)}});
}

void read_relations_command(const Call& call) {
    const std::vector<Relation> relations = read_relations(text_of(call, 1, "file"));
    const std::size_t n = relations.size();
    mxArray* m = mxCreateDoubleMatrix(n, 5, mxREAL);
    double* d = mxGetPr(m);
    for (std::size_t i = 0; i < n; ++i) {
        const Relation& r = relations[i];
        // One relation per row: two times in seconds, then x and y in metres and yaw in radians,
        // unlike the mm and degrees of trajectories. evaluate_relations_command reads the same
        // five columns.
        const double row[] = {r.t1_s, r.t2_s, r.x_m, r.y_m, r.yaw_rad};
        for (std::size_t c = 0; c < 5; ++c) d[i + c * n] = row[c];
    }
    call.plhs[0] = m;
}

// Turns one set of error figures into a nested struct; evaluate_relations_command uses it four
// times, so these fields read alike for translation and rotation.
mxArray* stats_struct(const ErrorStats& s) {
    return struct_with({{"count", scalar(static_cast<double>(s.count))},
                        {"mean", scalar(s.mean)},
                        {"std", scalar(s.std)}});
}

void evaluate_relations_command(const Call& call) {
    const std::vector<TimedPose> estimate = trajectory_of(call, 1, "estimate");
    std::size_t n = 0;
    const double* d = matrix_of(call, 2, "relations", 5, &n);
    std::vector<Relation> relations(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rebuilds each relation from the columns in the order read_relations_command wrote them.
        // With two relations, the yaw of the second is d[1 + 4 * 2] = d[9].
        relations[i] = Relation{d[i], d[i + n], d[i + 2 * n], d[i + 3 * n], d[i + 4 * n]};
    }
    RelationsOptions options;
    if (call.has(3)) {
        const StructReader r = struct_of(call, 3, "options");
        // As in the other commands, a name listed here needs a read below, or the option would be
        // accepted and have no effect.
        r.only({"laser_offset_m", "max_time_difference_s", "min_span_s", "max_span_s"});
        r.read("laser_offset_m", options.laser_offset_m);
        r.read("max_time_difference_s", options.max_time_difference_s);
        r.read("min_span_s", options.min_span_s);
        r.read("max_span_s", options.max_span_s);
    }
    const RelationsResult result = evaluate_relations(estimate, relations, options);
    call.plhs[0] = struct_with({{"relations", scalar(static_cast<double>(result.relations))},
                                {"matched", scalar(static_cast<double>(result.matched))},
                                {"translation_m", stats_struct(result.translation_m)},
                                {"translation_squared_m2", stats_struct(result.translation_squared_m2)},
                                {"rotation_degrees", stats_struct(result.rotation_degrees)},
                                {"rotation_squared_degrees2", stats_struct(result.rotation_squared_degrees2)}});
}

// ---- Dispatch ----------------------------------------------------------------------------

struct Command {
    // Matched exactly against the text of the first argument.
    const char* name;
    void (*run)(const Call&);
    // The largest number of outputs the command can fill. dispatch enforces it, so a command may
    // write plhs[1] or plhs[2] after comparing nlhs alone.
    int outputs;
};

// A new command needs its function and one row here. The names must differ, as dispatch runs the
// first match, and outputs must cover the highest plhs index the function writes.
const Command commands[] = {
    {"defaults", defaults_command, 1},
    {"read_log", read_log_command, 1},
    {"sized_for_log", sized_for_log_command, 1},
    {"Slam_init", slam_init_command, 1},
    {"Slam_step", slam_step_command, 2},
    {"Slam_run", slam_run_command, 2},
    {"Slam_trajectory", slam_trajectory_command, 3},
    {"Slam_finish", slam_finish_command, 1},
    {"Slam_loops", slam_loops_command, 1},
    {"Slam_map", slam_map_command, 1},
    {"Slam_info", slam_info_command, 1},
    {"Slam_free", slam_free_command, 0},
    {"write_outputs", write_outputs_command, 0},
    {"localizer_defaults", localizer_defaults_command, 1},
    {"Localize_init", localize_init_command, 1},
    {"Localize_start", localize_start_command, 0},
    {"Localize_step", localize_step_command, 2},
    {"Localize_run", localize_run_command, 2},
    {"Localize_results", localize_results_command, 2},
    {"Localize_map", localize_map_command, 1},
    {"Localize_info", localize_info_command, 1},
    {"Localize_write_outputs", localize_write_outputs_command, 0},
    {"Localize_free", localize_free_command, 0},
    {"read_trajectory", read_trajectory_command, 1},
    {"evaluate", evaluate_command, 1},
    {"read_relations", read_relations_command, 1},
    {"evaluate_relations", evaluate_relations_command, 1},
};

// Finds the command named by the first argument, checks the number of outputs and runs it. Errors
// leave by exception, so it must be called from inside mexFunction's try block.
void dispatch(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 1 || !mxIsChar(prhs[0])) {
        fail("tarnwick:unknownCommand", "mex_tarnwick_slam: the first argument must name a command "
                                        "(see help mex_tarnwick_slam)");
    }
    char name[64] = {};
    // A name of 64 characters or more is cut to 63 and stays terminated. The commands' names are
    // all much shorter, so a cut name matches none of them and ends in the error below.
    mxGetString(prhs[0], name, sizeof name);
    for (const Command& command : commands) {
        if (std::strcmp(name, command.name) != 0) continue;
        // Tested before the command runs, so a call that asks for too many outputs changes no
        // session and creates no handle.
        if (nlhs > command.outputs) {
            fail("tarnwick:tooManyOutputs", std::string(command.name) + ": returns at most " +
                                                std::to_string(command.outputs) + " outputs");
        }
        // Needed for as long as the command runs, so that a fatal condition in the core reaches
        // raise_fatal. As a local it is destroyed however the block is left, by the return or by
        // an exception.
        const FatalHandlerScope fatal_handler(&raise_fatal);
        command.run(Call{command.name, nlhs, plhs, nrhs, prhs});
        return;
    }
    fail("tarnwick:unknownCommand",
         std::string("mex_tarnwick_slam: no command \"") + name + "\" (see help mex_tarnwick_slam)");
}

// Kept outside every local object: mexErrMsgIdAndTxt does not return.
char pending_identifier[64];
// Longer messages are cut to 1023 characters and identifiers to 63, as snprintf keeps the last
// byte for the terminator.
char pending_message[1024];

// Copies the texts out of the exception, which is destroyed at the end of its handler, before the
// error is raised. It allocates no strings, so it can also serve the out-of-memory case.
void keep_failure(const std::string& identifier, const std::string& message) {
    std::snprintf(pending_identifier, sizeof pending_identifier, "%s", identifier.c_str());
    std::snprintf(pending_message, sizeof pending_message, "%s", message.c_str());
}

}  // namespace

// MATLAB's entry point. It turns every exception into a pair of texts in the pending buffers and
// raises the MATLAB error after the try block, when the exception and the command's locals have
// been destroyed. The handlers run from special to general: std::invalid_argument and
// std::bad_alloc derive from std::exception and would lose their identifiers if it came first.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    // Assumes failure until dispatch has returned, so no handler has to set it.
    bool failed = true;
    try {
        dispatch(nlhs, plhs, nrhs, prhs);
        failed = false;
    } catch (const Failure& failure) {
        keep_failure(failure.identifier, failure.message);
    } catch (const InputError& error) {
        keep_failure("tarnwick:inputError", error.what());
    } catch (const SessionFinished& error) {
        keep_failure("tarnwick:finished", error.what());
    } catch (const std::invalid_argument& error) {
        // This is how settings that the library refuses with std::invalid_argument get their
        // identifier, whichever command passed them on.
        keep_failure("tarnwick:invalidSetting", error.what());
    } catch (const std::bad_alloc&) {
        keep_failure("tarnwick:outOfMemory", "mex_tarnwick_slam: out of memory");
    } catch (const std::exception& error) {
        keep_failure("tarnwick:failed", error.what());
    } catch (...) {
        // Takes whatever is not a std::exception, so nothing is thrown through the C interface
        // into the host.
        keep_failure("tarnwick:internalError", "mex_tarnwick_slam: unexpected error");
    }
    // The message goes in through "%s" because it can hold file names and field names, and a
    // percent sign in it would otherwise be read as a format.
    if (failed) mexErrMsgIdAndTxt(pending_identifier, "%s", pending_message);
}
