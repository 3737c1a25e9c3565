// The CARMEN log format of public 2D laser datasets, the subset SLAM needs:
//   PARAM name value ...           robot_frontlaser_offset, robot_front_laser_max,
//                                  laser_front_laser_fov, laser_front_laser_resolution
//   ODOM x y theta tv rv accel timestamp ...
//   FLASER n r_1..r_n x y theta odom_x odom_y odom_theta timestamp ...
//   ROBOTLASER1 type start fov resolution max_range accuracy remission_mode
//               n r_1..r_n m v_1..v_m laser_x laser_y laser_theta
//               robot_x robot_y robot_theta tv rv fsd ssd turn_axis timestamp ...
// Metres, radians and seconds in the file; millimetres and degrees after
// reading. Every other line is ignored. When a log has ROBOTLASER1 lines,
// its FLASER lines (often the same sweeps again) are ignored.
#ifndef TARNWICK_IO_CARMEN_LOG_H
#define TARNWICK_IO_CARMEN_LOG_H

#include <istream>
#include <string>

#include "io/sweep_log.h"

namespace tarnwick {

// The sweep rate used when neither the log nor the options give one: the
// mirror rate of the scanners in most public CARMEN logs.
inline constexpr double kCarmenDefaultScanRateHz = 75.0;

SweepLog read_carmen_log(std::istream& in, const std::string& file, const ReadOptions& options);
// The same from lines already open; the reader names the file as they do.
SweepLog read_carmen_log(TextLines& lines, const ReadOptions& options);

}  // namespace tarnwick

#endif  // TARNWICK_IO_CARMEN_LOG_H
