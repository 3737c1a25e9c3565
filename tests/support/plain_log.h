// The header of a small plain log that the reader tests build their cases on.
#ifndef TARNWICK_TESTS_SUPPORT_PLAIN_LOG_H
#define TARNWICK_TESTS_SUPPORT_PLAIN_LOG_H

#include <string>

namespace tarnwick_test {

// Lines 1 to 7 of a plain log of 5-beam sweeps; the first sweep is line 8.
inline const std::string kPlainLogHeader =
    "tarnwick-log 1\n"
    "scan_size 5\n"
    "scan_rate_hz 10\n"
    "detection_angle_degrees 180\n"
    "distance_no_detection_mm 4000\n"
    "detection_margin 0\n"
    "offset_mm 100\n";

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_PLAIN_LOG_H
