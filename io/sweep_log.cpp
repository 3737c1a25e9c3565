/*
 * Chooses the reader for a log and holds the rules the readers share. read_log looks at the first
 * meaningful line, hands the lines it consumed back and passes the input on to the plain or the
 * CARMEN reader. The helpers below it check laser parameters and magnitudes, place the laser ahead
 * of the robot base, and decide whether a bad line ends the run or becomes a warning. Range tests
 * that throw are mostly written as a negated "in range", so that NaN, which fails every
 * comparison, is refused too.
 */
#include "io/sweep_log.h"

#include <cmath>

#include "core/exact_math.h"
#include "io/carmen_log.h"
#include "io/input_file.h"
#include "io/plain_log.h"
#include "io/text_fields.h"

namespace tarnwick {

SweepLog read_log(const std::string& path, const ReadOptions& options) {
    InputFile input(path);
    TextLines lines(input.stream(), input.name());
    // The first line that is neither blank nor a comment decides; the lines
    // read to find it go back to the reader, as nothing can be read twice.
    std::vector<std::string> seen;
    std::string text;
    bool plain = false;
    while (lines.next(text)) {
        seen.push_back(text);
        // The fields are views into the stored copy, so they are used up before the next push_back
        // can move it.
        const auto fields = split_fields(seen.back());
        if (fields.empty() || fields[0].front() == '#') continue;
        // Only the first word is compared, not the version after it. An input with nothing but
        // blanks and comments leaves plain false and goes to the CARMEN reader.
        plain = fields[0] == kPlainLogMagic;
        break;
    }
    lines.put_back(std::move(seen));
    return plain ? read_plain_log(lines, options) : read_carmen_log(lines, options);
}

// Only a cut last line is caught; other input errors, such as a failed read, pass through even
// when bad lines may be skipped. Nothing follows a cut line, so skipping it is the same as
// reaching the end.
bool next_log_line(TextLines& lines, SweepLog& log, const ReadOptions& options, std::string& text) {
    try {
        return lines.next(text);
    } catch (const CutLineError& error) {
        skip_or_throw(log, options, error);
        return false;
    }
}

double check_magnitude(double value, std::string_view field, const char* what, const std::string& file, int line) {
    if (!(std::fabs(value) <= kMaxLogMagnitude)) {
        throw InputError(file, line, std::string(what) + " '" + std::string(field) +
                                         "' is out of range (beyond 1e15 mm, degrees or per second once read)");
    }
    return value;
}

// n beams span n - 1 steps: 181 beams at 2 degrees cover exactly 360 and fit, 182 would cover 362
// and do not. The count is a double, so it can be tested before being converted to an integer.
bool own_fan_fits(double beams, double step_degrees, double centre_degrees, int32_t scan_size) {
    return beams >= 2.0 && beams <= static_cast<double>(scan_size) && step_degrees > 0.0 &&
           step_degrees * (beams - 1.0) <= 360.0 && std::fabs(centre_degrees) <= 360.0;
}

// Only the position moves; the heading is shared. A base at (1000, 0) heading 90 degrees with an
// offset of 200 puts the laser at about (1000, 200).
Position laser_pose_from_base(double x_mm, double y_mm, double theta_degrees, double offset_mm) {
    const double theta = exact::radians(theta_degrees);
    return Position{x_mm + (offset_mm * std::cos(theta)), y_mm + (offset_mm * std::sin(theta)),
                    theta_degrees};
}

void check_laser(const Laser& laser, const std::string& file, int line) {
    if (laser.scan_size < 1) {
        throw InputError(file, line, "scan_size " + std::to_string(laser.scan_size) + " must be at least 1");
    }
    if (laser.detection_margin < 0) {
        throw InputError(file, line, "detection_margin " + std::to_string(laser.detection_margin) +
                                         " must not be negative");
    }
    // The core reads beams margin + 1 up to scan_size - margin - 1.
    if (int64_t{laser.detection_margin} + 1 >= int64_t{laser.scan_size} - laser.detection_margin) {
        throw InputError(file, line, "detection_margin " + std::to_string(laser.detection_margin) +
                                         " leaves no beam of " + std::to_string(laser.scan_size) + " to read");
    }
    // The bounds apply to degrees per second, which must be at least 1 and fit a signed 32-bit
    // integer: 10 sweeps per second give 3600.
    const double degrees_per_s = 360.0 * laser.scan_rate_hz;
    if (!(degrees_per_s >= 1.0 && degrees_per_s < 2147483648.0)) {
        throw InputError(file, line, "scan_rate_hz " + std::to_string(laser.scan_rate_hz) +
                                         " must lie between 1/360 and 5965232 sweeps per second");
    }
    if (!(laser.detection_angle_degrees > 0.0 && laser.detection_angle_degrees <= 360.0)) {
        throw InputError(file, line, "detection_angle_degrees " + std::to_string(laser.detection_angle_degrees) +
                                         " must lie in (0, 360]");
    }
    if (!(laser.distance_no_detection_mm >= 0.0 && laser.distance_no_detection_mm < 2147483648.0)) {
        throw InputError(file, line, "distance_no_detection_mm " + std::to_string(laser.distance_no_detection_mm) +
                                         " must lie in [0, 2^31)");
    }
    if (!(std::fabs(laser.offset_mm) <= kMaxLogMagnitude)) {
        throw InputError(file, line, "offset_mm " + std::to_string(laser.offset_mm) + " must be finite, within 1e15");
    }
}

// Options that are unset leave the log's value alone. Nothing is checked here, so a bad override
// is caught only by a check_laser that runs afterwards.
void apply_laser_overrides(Laser& laser, const ReadOptions& options) {
    if (options.scan_rate_hz) laser.scan_rate_hz = *options.scan_rate_hz;
    if (options.distance_no_detection_mm) laser.distance_no_detection_mm = *options.distance_no_detection_mm;
}

void skip_or_throw(SweepLog& log, const ReadOptions& options, const InputError& error) {
    // Throws a copy of the declared type, so a CutLineError passed in leaves as a plain InputError
    // with the same text.
    if (!options.skip_bad_lines) throw error;
    log.warnings.push_back(std::string(error.what()) + " (line skipped)");
    // Counted apart from warnings, which can also hold entries that are not skipped lines.
    ++log.skipped_lines;
}

}  // namespace tarnwick
