// Our plain log format: a magic line, the six laser parameters as
// "key value" lines, then one line per sweep:
//   timestamp_s  x_mm  y_mm  theta_degrees  d_0 ... d_(scan_size-1)
// with the robot base's odometry pose and integer distances in millimetres
// (0: no echo). '#' starts a comment line. tools/README.md documents it.
#ifndef TARNWICK_IO_PLAIN_LOG_H
#define TARNWICK_IO_PLAIN_LOG_H

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "io/sweep_log.h"

namespace tarnwick {

inline constexpr const char* kPlainLogMagic = "tarnwick-log";
inline constexpr int kPlainLogVersion = 1;

SweepLog read_plain_log(std::istream& in, const std::string& file, const ReadOptions& options);
// The same from lines already open; the reader names the file as they do.
SweepLog read_plain_log(TextLines& lines, const ReadOptions& options);

// One sweep to write: the base's odometry pose, as the file stores it.
struct PlainSweep {
    double timestamp_s;
    Position base_odometry;
    std::vector<int32_t> distances_mm;
};

// Writes timestamps with microseconds, positions with micrometres and
// headings with 1e-6 degrees; distances as they are.
void write_plain_log(std::ostream& out, const Laser& laser, const std::vector<PlainSweep>& sweeps);

}  // namespace tarnwick

#endif  // TARNWICK_IO_PLAIN_LOG_H
