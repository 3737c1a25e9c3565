/*
 * Reads and writes the plain text log. read_plain_log() goes line by line through three stages:
 * the magic line, header keys in any order, then sweeps. The first sweep line closes the header:
 * the laser is built, overridden and checked there, and every sweep after that is read against it.
 * Errors in the magic line or header end the reading at once, while an error in a sweep goes to
 * skip_or_throw(). write_plain_log() writes the same layout, with the base's pose that
 * read_sweep() turns into the laser's.
 */
#include "io/plain_log.h"

#include <cinttypes>
#include <cstdio>
#include <map>

namespace tarnwick {

namespace {

// The six header keys, in the order the writer puts them.
const char* const kLaserKeys[] = {"scan_size",        "scan_rate_hz",     "detection_angle_degrees",
                                  "distance_no_detection_mm", "detection_margin", "offset_mm"};

// header maps a key to its value and the line it stood on. A missing key is reported at the line
// of the first sweep, where the header ended; a bad value at its own line.
Laser laser_from_header(const std::map<std::string, std::pair<std::string, int>>& header,
                        const std::string& file, int line) {
    // Checked for all keys first, so that the at() calls below cannot throw std::out_of_range.
    for (const char* key : kLaserKeys) {
        if (header.find(key) == header.end()) {
            throw InputError(file, line, std::string("the header lacks '") + key + "' before the first sweep");
        }
    }
    auto integer = [&](const char* key) {
        const auto& [value, at] = header.at(key);
        return parse_int32(value, key, file, at);
    };
    auto real = [&](const char* key) {
        const auto& [value, at] = header.at(key);
        return parse_finite(value, key, file, at);
    };
    Laser laser{};
    laser.scan_size = integer("scan_size");
    laser.scan_rate_hz = real("scan_rate_hz");
    laser.detection_angle_degrees = real("detection_angle_degrees");
    laser.distance_no_detection_mm = real("distance_no_detection_mm");
    laser.detection_margin = integer("detection_margin");
    laser.offset_mm = real("offset_mm");
    return laser;
}

// Fields 0 to 3 are the timestamp and pose, and field 4 is beam 0. The laser must already have
// passed check_laser(), since its scan_size sets how many fields are expected: with 180 beams a
// line needs 184.
Sweep read_sweep(const std::vector<std::string_view>& fields, const Laser& laser, const std::string& file,
                 int line) {
    const size_t expected = 4 + static_cast<size_t>(laser.scan_size);
    if (fields.size() != expected) {
        throw InputError(file, line, "a sweep has " + std::to_string(fields.size()) + " fields, expected " +
                                         std::to_string(expected) + " (timestamp, x, y, theta and " +
                                         std::to_string(laser.scan_size) + " distances)");
    }
    Sweep sweep;
    sweep.line = line;
    sweep.timestamp_s = parse_finite(fields[0], "timestamp", file, line);
    // Two checks for a coordinate: parse_finite() for the number itself, then check_magnitude(),
    // which also gets the field's text.
    auto coordinate = [&](size_t i, const char* what) {
        return check_magnitude(parse_finite(fields[i], what, file, line), fields[i], what, file, line);
    };
    const double x_mm = coordinate(1, "x_mm");
    const double y_mm = coordinate(2, "y_mm");
    const double theta_degrees = coordinate(3, "theta_degrees");
    // The file holds the base's pose and the log the laser's, so the offset has to be final before
    // the first sweep is read.
    sweep.odometry = laser_pose_from_base(x_mm, y_mm, theta_degrees, laser.offset_mm);
    sweep.distances_mm.reserve(static_cast<size_t>(laser.scan_size));
    for (size_t i = 4; i < fields.size(); ++i) {
        const int32_t d = parse_int32(fields[i], "distance", file, line);
        // Zero passes, since it stands for a beam without an echo.
        if (d < 0) {
            throw InputError(file, line, "distance " + std::to_string(d) + " of beam " + std::to_string(i - 4) +
                                             " is negative");
        }
        sweep.distances_mm.push_back(d);
    }
    return sweep;
}

}  // namespace

SweepLog read_plain_log(std::istream& in, const std::string& file, const ReadOptions& options) {
    TextLines lines(in, file);
    return read_plain_log(lines, options);
}

// The other overload ends up here after wrapping its stream. Lines that are blank or start with
// '#' are passed over in every stage, also ahead of the magic line.
SweepLog read_plain_log(TextLines& lines, const ReadOptions& options) {
    const std::string& file = lines.file();
    SweepLog log;
    log.file = file;
    log.format = "tarnwick";
    std::map<std::string, std::pair<std::string, int>> header;  // key -> (value, line)
    bool have_laser = false;
    bool have_magic = false;
    std::string text;
    while (next_log_line(lines, log, options, text)) {
        const int line = lines.line();
        // The fields are views, so what must outlive this line, such as a header key and its
        // value, is copied into strings.
        const auto fields = split_fields(text);
        if (fields.empty() || fields[0].front() == '#') continue;
        if (!have_magic) {
            if (fields.size() != 2 || fields[0] != kPlainLogMagic) {
                throw InputError(file, line, std::string("expected '") + kPlainLogMagic + " " +
                                                 std::to_string(kPlainLogVersion) + "'");
            }
            if (parse_int32(fields[1], "version", file, line) != kPlainLogVersion) {
                throw InputError(file, line, "version " + std::string(fields[1]) + " is not supported (only " +
                                                 std::to_string(kPlainLogVersion) + ")");
            }
            have_magic = true;
            continue;
        }
        const char first = fields[0].front();
        // The first character decides: a digit, sign or point starts a sweep, anything else a
        // header key. A line starting with "nan" is therefore taken for a header key and refused,
        // not skipped as a bad sweep.
        const bool is_sweep = (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
        if (!is_sweep) {
            const std::string key(fields[0]);
            if (have_laser) throw InputError(file, line, "header line '" + key + "' after the first sweep");
            bool known = false;
            for (const char* k : kLaserKeys) known = known || key == k;
            if (!known) throw InputError(file, line, "unknown header key '" + key + "'");
            if (fields.size() != 2) throw InputError(file, line, "'" + key + "' takes exactly one value");
            // emplace() leaves an existing entry alone and returns false, which is how a repeated
            // key shows. The line number is kept for errors found later, when the value is parsed.
            if (!header.emplace(key, std::make_pair(std::string(fields[1]), line)).second) {
                throw InputError(file, line, "'" + key + "' is given twice");
            }
            continue;
        }
        // Stands outside the try block, so a fault in the header is not mistaken for one bad sweep
        // and skipped.
        if (!have_laser) {
            log.laser = laser_from_header(header, file, line);
            // Overrides go in before the check, so that the values really used are the ones
            // checked.
            apply_laser_overrides(log.laser, options);
            check_laser(log.laser, file, header.at("scan_size").second);
            have_laser = true;
        }
        try {
            Sweep sweep = read_sweep(fields, log.laser, file, line);
            // Equal timestamps are accepted: after 2.0 s another 2.0 is fine and 1.9 is refused.
            // The comparison is with the last sweep kept, so a skipped one has no influence.
            if (!log.sweeps.empty() && sweep.timestamp_s < log.sweeps.back().timestamp_s) {
                throw InputError(file, line, "the timestamp goes back in time (the line before says " +
                                                 std::to_string(log.sweeps.back().timestamp_s) + " s)");
            }
            // Last in the block: a sweep that fails a check has left nothing in the log.
            log.sweeps.push_back(std::move(sweep));
        } catch (const InputError& error) {
            // When this returns, reading goes on with the next line.
            skip_or_throw(log, options, error);
        }
    }
    if (!have_magic) throw InputError(file, 0, "the file is empty");
    if (!have_laser) throw InputError(file, 0, "the log has no sweep");
    return log;
}

// Each sweep must bring laser.scan_size distances, because read_sweep() counts the fields. The
// pose is the base's own; passing a laser pose would shift it by offset_mm once more on reading.
void write_plain_log(std::ostream& out, const Laser& laser, const std::vector<PlainSweep>& sweeps) {
    char buffer[64];
    out << kPlainLogMagic << ' ' << kPlainLogVersion << '\n';
    out << "scan_size " << laser.scan_size << '\n';
    // 17 significant digits bring any double back exactly: 0.1 is written as 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", laser.scan_rate_hz);
    out << "scan_rate_hz " << buffer << '\n';
    std::snprintf(buffer, sizeof buffer, "%.17g", laser.detection_angle_degrees);
    out << "detection_angle_degrees " << buffer << '\n';
    std::snprintf(buffer, sizeof buffer, "%.17g", laser.distance_no_detection_mm);
    out << "distance_no_detection_mm " << buffer << '\n';
    out << "detection_margin " << laser.detection_margin << '\n';
    std::snprintf(buffer, sizeof buffer, "%.17g", laser.offset_mm);
    out << "offset_mm " << buffer << '\n';
    // The '#' makes the reader pass over this line, so it can change freely.
    out << "# timestamp_s x_mm y_mm theta_degrees, then " << laser.scan_size << " distances in mm (0: no echo)\n";
    std::string line;
    for (const PlainSweep& sweep : sweeps) {
        // Fixed notation starts a finite timestamp with a digit or a minus sign, which is what
        // marks the line as a sweep to the reader.
        std::snprintf(buffer, sizeof buffer, "%.6f %.3f %.3f %.6f", sweep.timestamp_s, sweep.base_odometry.x_mm,
                      sweep.base_odometry.y_mm, sweep.base_odometry.theta_degrees);
        line = buffer;
        for (const int32_t d : sweep.distances_mm) {
            line += ' ';
            line += std::to_string(d);
        }
        line += '\n';
        out << line;
    }
}

}  // namespace tarnwick
