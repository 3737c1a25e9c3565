// A laser log in memory, whatever file it came from: the laser's parameters
// and, per sweep in time order, the odometry pose of the laser and the
// integer distances. read_log picks the reader from the file's first line.
#ifndef TARNWICK_IO_SWEEP_LOG_H
#define TARNWICK_IO_SWEEP_LOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "io/text_lines.h"
#include "io/text_fields.h"

namespace tarnwick {

// The beams of a sweep that do not lie on the laser's grid (another beam
// count or start angle, as ROBOTLASER1 lines state them): the readings as
// the scanner took them, with their own spacing and the direction of their
// middle, so the loop can map them where they look instead of where the
// grid's resampling puts them.
struct OwnBeams {
    std::vector<int32_t> distances_mm;  // at most laser.scan_size beams, 0 = no echo
    double step_degrees = 0.0;          // between neighbouring beams, positive
    double centre_degrees = 0.0;        // the middle beam's direction from the heading
};

struct Sweep {
    double timestamp_s = 0.0;
    // The laser's pose by odometry (millimetres, degrees): the pose the loop
    // tracks. Readers move the robot base's pose forward by the laser offset.
    Position odometry{};
    // Velocities recorded in the log, when it has them; otherwise the loop
    // derives them from consecutive odometry poses.
    std::optional<double> speed_mm_per_s;
    std::optional<double> turn_rate_degrees_per_s;
    std::vector<int32_t> distances_mm;  // laser.scan_size beams, 0 = no echo
    // Set where distances_mm is resampled from beams of another geometry.
    std::optional<OwnBeams> own_beams;
    int line = 0;                        // where the sweep stands in the file
};

struct SweepLog {
    std::string file;
    std::string format;  // "tarnwick" or "carmen"
    Laser laser{};
    std::vector<Sweep> sweeps;
    std::vector<std::string> warnings;  // one per skipped line or odd setting
    int skipped_lines = 0;
};

// Reader options that the command line can set.
struct ReadOptions {
    // Skip a malformed sweep line with a warning instead of failing.
    bool skip_bad_lines = false;
    // CARMEN logs: readings at or beyond this range are no echo (0). Unset:
    // the log's PARAM or ROBOTLASER1 value, else the log's largest reading.
    std::optional<double> max_range_m;
    // Overrides of the laser parameters.
    std::optional<double> scan_rate_hz;
    std::optional<double> distance_no_detection_mm;
};

// Whether beams of this count, step and middle direction (degrees) make a
// fan that a scan made for scan_size beams can hold and lay: 2 to
// scan_size beams, a positive step, at most a turn from the first beam to
// the last, the middle within a turn of the heading.
bool own_fan_fits(double beams, double step_degrees, double centre_degrees, int32_t scan_size);

// Reads a log in our plain format (first line "tarnwick-log 1") or in the
// CARMEN format; "-" reads standard input. The input is read once from
// start to end, so a pipe serves as well as a file. Throws InputError
// naming the file and line.
SweepLog read_log(const std::string& path, const ReadOptions& options = {});

// The next line of a log for a reader's loop: false at the end. A last line
// cut short by the end of the file is skipped like any bad line when the
// options allow it.
bool next_log_line(TextLines& lines, SweepLog& log, const ReadOptions& options, std::string& text);

// The largest magnitude a log's pose coordinates and velocities may have,
// in millimetres, degrees and per second once read: far beyond any robot,
// and small enough that the loop's differences, sums and products of them
// stay finite.
inline constexpr double kMaxLogMagnitude = 1e15;

// value (read from field) when its magnitude is at most kMaxLogMagnitude;
// otherwise throws InputError naming what, the field, the file and line.
double check_magnitude(double value, std::string_view field, const char* what, const std::string& file, int line);

// The laser's pose for a robot base pose and a laser offset_mm ahead of it
// along the heading.
Position laser_pose_from_base(double x_mm, double y_mm, double theta_degrees, double offset_mm);

// Throws InputError (naming file and line) for laser parameters the core
// cannot work with: no beam to read, a sweep rate whose degrees per second
// do not fit, a no-echo distance outside 32 bits, a non-positive angle, an
// offset beyond kMaxLogMagnitude.
void check_laser(const Laser& laser, const std::string& file, int line);

// Applies the overrides of options to laser.
void apply_laser_overrides(Laser& laser, const ReadOptions& options);

// Turns a line-level error into a warning when the options allow skipping.
void skip_or_throw(SweepLog& log, const ReadOptions& options, const InputError& error);

}  // namespace tarnwick

#endif  // TARNWICK_IO_SWEEP_LOG_H
