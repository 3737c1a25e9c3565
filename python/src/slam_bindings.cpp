// The SLAM library, the log readers, the output writers and the evaluation,
// as `tarnwick slam` and `tarnwick evaluate` run them. Logs and
// trajectories cross as numpy arrays: a trajectory is N x 4 (timestamp_s,
// x_mm, y_mm, theta_degrees).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/evaluate.h"
#include "io/relations.h"
#include "io/sweep_log.h"
#include "io/trajectory_csv.h"
#include "python/src/bindings.h"
#include "python/src/core_guard.h"
#include "python/src/settings_binding.h"
#include "slam/slam_loop.h"
#include "slam/slam_session.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

// Every trajectory that leaves this module goes through here, and poses_of is its inverse, so the
// two must agree on the column order. The result is a snapshot: later steps, or the optimisation
// in finish, do not show in an array already handed out. No poses give a 0 x 4 array, which
// poses_of accepts back.
py::array_t<double> trajectory_array(const std::vector<TimedPose>& poses) {
    py::array_t<double> out({static_cast<py::ssize_t>(poses.size()), py::ssize_t{4}});
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const auto r = static_cast<py::ssize_t>(i);
        view(r, 0) = poses[i].timestamp_s;
        view(r, 1) = poses[i].pose.x_mm;
        view(r, 2) = poses[i].pose.y_mm;
        view(r, 3) = poses[i].pose.theta_degrees;
    }
    return out;
}

// The argument type does part of the work before the body runs: pybind11 converts lists, integer
// arrays and strided slices to a contiguous array of doubles, making a copy where needed. The body
// then only has to check the shape. An array of shape (0, 4) gives an empty vector, while an empty
// Python list becomes one-dimensional and is refused.
std::vector<TimedPose> poses_of(const py::array_t<double, py::array::c_style | py::array::forcecast>& array) {
    // The order matters: shape(1) on a one-dimensional array would raise an index error before the
    // helpful message could be given.
    if (array.ndim() != 2 || array.shape(1) != 4) {
        throw py::value_error("a trajectory is an N x 4 array: timestamp_s, x_mm, y_mm, theta_degrees");
    }
    auto view = array.unchecked<2>();
    std::vector<TimedPose> poses(static_cast<std::size_t>(array.shape(0)));
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const auto r = static_cast<py::ssize_t>(i);
        // Filled by position, so the columns follow the member order of TimedPose and Position:
        // the row (12.5, 100, 200, 90) becomes time 12.5 s at x 100 mm, y 200 mm, heading 90
        // degrees.
        poses[i] = TimedPose{view(r, 0), Position{view(r, 1), view(r, 2), view(r, 3)}};
    }
    return poses;
}

// Allocates the pixels in numpy's own memory and has map_get write straight into them, so there is
// no second copy. The layout is row by row, so image[2, 5] on a map of side 800 is byte 2 * 800 +
// 5 = 1605. The result does not follow the map as more sweeps are drawn.
py::array_t<uint8_t> map_array(const Map& map) {
    const auto side = static_cast<py::ssize_t>(map.size_pixels);
    py::array_t<uint8_t> image({side, side});
    map_get(&map, image.mutable_data());
    return image;
}

// A sweep from Python values; distances as integers only.
Sweep make_sweep(double timestamp_s, const Position& odometry, const std::vector<int32_t>& distances_mm,
                 std::optional<double> speed_mm_per_s, std::optional<double> turn_rate_degrees_per_s) {
    // Fields not set here keep the defaults of Sweep, among them own_beams and line, which a log
    // reader fills and Python can only read. A speed or turn rate left as None stays an empty
    // optional and is not turned into 0, so "not measured" remains distinct from "standing still".
    Sweep sweep;
    sweep.timestamp_s = timestamp_s;
    sweep.odometry = odometry;
    sweep.distances_mm = distances_mm;
    sweep.speed_mm_per_s = speed_mm_per_s;
    sweep.turn_rate_degrees_per_s = turn_rate_degrees_per_s;
    return sweep;
}

}  // namespace

// The order of registration matters. Default arguments are converted to Python objects while the
// def runs, so the settings classes and MapSizing must come before the functions and constructors
// that use them as defaults. Laser and Position must already be known from bind_core. The path of
// a run in Python is read_log, then optionally sized_for_log, then SlamLoop with step or run, then
// finish or write_outputs.
void bind_slam(py::module_& m) {
    py::class_<OwnBeams>(m, "OwnBeams",
                         "A sweep's own beams where the reader resampled it onto the laser's grid (another beam "
                         "count or start angle): the readings, the step between beams and the middle beam's "
                         "direction from the heading, in degrees. The loop maps these, not the grid's distances.")
        .def_readonly("distances_mm", &OwnBeams::distances_mm)
        .def_readonly("step_degrees", &OwnBeams::step_degrees)
        .def_readonly("centre_degrees", &OwnBeams::centre_degrees);

    // The vector members cross by value: reading distances_mm builds a new Python list each time.
    // sweep.distances_mm[0] = 500 therefore changes only that temporary list; to alter the sweep,
    // change a list and assign it back as a whole.
    py::class_<Sweep>(m, "Sweep", "One sweep of a log: time, the laser's odometry pose, the distances.")
        .def(py::init(&make_sweep), py::arg("timestamp_s"), py::arg("odometry"), py::arg("distances_mm"),
             py::arg("speed_mm_per_s") = py::none(), py::arg("turn_rate_degrees_per_s") = py::none())
        .def_readwrite("timestamp_s", &Sweep::timestamp_s)
        .def_readwrite("odometry", &Sweep::odometry)
        .def_readwrite("speed_mm_per_s", &Sweep::speed_mm_per_s)
        .def_readwrite("turn_rate_degrees_per_s", &Sweep::turn_rate_degrees_per_s)
        .def_readwrite("distances_mm", &Sweep::distances_mm)
        .def_readonly("own_beams", &Sweep::own_beams, "OwnBeams, or None for a sweep on the grid")
        .def_readonly("line", &Sweep::line);

    // Reading sweeps builds a Python list of the whole log on each access, so a loop should fetch
    // it once. The timestamps, odometry and distances properties copy the same data into arrays
    // without making an object per sweep.
    py::class_<SweepLog>(m, "SweepLog", "A laser log in memory (read_log).")
        .def_readonly("file", &SweepLog::file)
        .def_readonly("format", &SweepLog::format)
        .def_readonly("laser", &SweepLog::laser)
        .def_readonly("sweeps", &SweepLog::sweeps)
        .def_readonly("warnings", &SweepLog::warnings)
        .def_readonly("skipped_lines", &SweepLog::skipped_lines)
        .def("__len__", [](const SweepLog& log) { return log.sweeps.size(); })
        .def_property_readonly("timestamps", [](const SweepLog& log) {
            py::array_t<double> out(static_cast<py::ssize_t>(log.sweeps.size()));
            for (std::size_t i = 0; i < log.sweeps.size(); ++i) out.mutable_data()[i] = log.sweeps[i].timestamp_s;
            return out;
        })
        .def_property_readonly("odometry", [](const SweepLog& log) {
            // A copy in the log's order, so row i belongs to the same sweep as timestamps[i] and
            // as row i of distances.
            py::array_t<double> out({static_cast<py::ssize_t>(log.sweeps.size()), py::ssize_t{3}});
            auto view = out.mutable_unchecked<2>();
            for (std::size_t i = 0; i < log.sweeps.size(); ++i) {
                const auto r = static_cast<py::ssize_t>(i);
                view(r, 0) = log.sweeps[i].odometry.x_mm;
                view(r, 1) = log.sweeps[i].odometry.y_mm;
                view(r, 2) = log.sweeps[i].odometry.theta_degrees;
            }
            return out;
        }, "N x 3: the laser's odometry pose, x_mm, y_mm, theta_degrees")
        .def_property_readonly("distances", [](const SweepLog& log) {
            // The width comes from the laser and not from the first sweep, so an empty log still
            // gives a 0 x scan_size array. The inner loop relies on each sweep having at least
            // scan_size distances, one per beam of the laser's grid. Own beams, whose count may
            // differ, are not part of this array.
            const auto beams = static_cast<py::ssize_t>(log.laser.scan_size);
            py::array_t<int32_t> out({static_cast<py::ssize_t>(log.sweeps.size()), beams});
            auto view = out.mutable_unchecked<2>();
            for (std::size_t i = 0; i < log.sweeps.size(); ++i) {
                for (py::ssize_t b = 0; b < beams; ++b) {
                    view(static_cast<py::ssize_t>(i), b) = log.sweeps[i].distances_mm[static_cast<std::size_t>(b)];
                }
            }
            return out;
        }, "N x scan_size int32 distances, 0 for no echo");

    m.def("read_log",
          [](const std::string& path, bool skip_bad_lines, std::optional<double> max_range_m,
             std::optional<double> scan_rate_hz, std::optional<double> distance_no_detection_mm) {
              // Spreads the options struct over keyword arguments. The optional ones are passed on
              // as they come, so None reaches the reader as "not given" and not as some number.
              ReadOptions options;
              options.skip_bad_lines = skip_bad_lines;
              options.max_range_m = max_range_m;
              options.scan_rate_hz = scan_rate_hz;
              options.distance_no_detection_mm = distance_no_detection_mm;
              return read_log(path, options);
          },
          py::arg("path"), py::kw_only(), py::arg("skip_bad_lines") = false, py::arg("max_range_m") = py::none(),
          py::arg("scan_rate_hz") = py::none(), py::arg("distance_no_detection_mm") = py::none(),
          "Reads our plain log or a CARMEN log; raises InputError naming the file and line.");

    // Both from the library's tables, read and written by name, so a new
    // setting needs no line here.
    bind_settings<SlamSettings>(m, "SlamSettings", "The loop's settings; the defaults are those of `tarnwick slam`.",
                                kSlamSettingsTable);
    // Must stay ahead of SlamLoop, whose constructor has LoopClosureSettings{} as a default
    // argument.
    bind_settings<LoopClosureSettings>(
        m, "LoopClosureSettings",
        "The loop-closure back end's settings (the keys of slam_defaults.conf, loop_...); the defaults are those "
        "of `tarnwick slam`.",
        kLoopClosureSettingsTable);

    // Registered before sized_for_log because that function's default, MapSizing::explored, is
    // converted when it is defined. The values are not exported to the module, so Python writes
    // MapSizing.explored.
    py::enum_<MapSizing>(m, "MapSizing", "How the map is sized for a log, as `tarnwick slam` chooses.")
        .value("explored", MapSizing::explored)
        .value("auto_size", MapSizing::auto_size)
        .value("fixed", MapSizing::fixed);
    m.def("sized_for_log", &sized_for_log, py::arg("log"), py::arg("settings"),
          py::arg("sizing") = MapSizing::explored,
          "The settings with the map sized for the log: from what it explores (unless classic or a "
          "start is given), auto_size (--auto-size) or fixed (--fixed-size).");
    m.def("auto_sized", &auto_sized, py::arg("log"), py::arg("settings"),
          "The settings with a map large enough for the log, the start at its centre.");
    m.def("explored_sized", &explored_sized, py::arg("log"), py::arg("settings"),
          "The settings with the map sized from what the log explores.");
    m.def("start_pose", &start_pose, py::arg("settings"));

    py::class_<StageTimes>(m, "StageTimes")
        .def_readonly("scan_update_s", &StageTimes::scan_update_s)
        .def_readonly("search_s", &StageTimes::search_s)
        .def_readonly("map_update_s", &StageTimes::map_update_s);

    py::class_<LoopCandidate>(m, "LoopCandidate", "A verified loop candidate (a row of loops.csv).")
        .def_readonly("query_keyframe", &LoopCandidate::query_keyframe)
        .def_readonly("target_keyframe", &LoopCandidate::target_keyframe)
        .def_readonly("query_time_s", &LoopCandidate::query_time_s)
        .def_readonly("target_time_s", &LoopCandidate::target_time_s)
        .def_readonly("score", &LoopCandidate::score)
        .def_readonly("runner_up", &LoopCandidate::runner_up)
        .def_readonly("conflict", &LoopCandidate::conflict)
        .def_readonly("status", &LoopCandidate::status);
    py::class_<LoopClosureStats>(m, "LoopClosureStats")
        .def_readonly("keyframes", &LoopClosureStats::keyframes)
        .def_readonly("candidates", &LoopClosureStats::candidates)
        .def_readonly("accepted", &LoopClosureStats::accepted)
        .def_readonly("optimisations", &LoopClosureStats::optimisations);

    py::class_<SweepCounts>(m, "SweepCounts")
        .def_readonly("refined", &SweepCounts::refined)
        .def_readonly("retried", &SweepCounts::retried)
        .def_readonly("fallback", &SweepCounts::fallback);

    // One flat view of a sweep's outcome: explored_score is taken out of the nested fit member, so
    // Python needs no class for fit itself.
    py::class_<SweepResult>(m, "SweepResult", "What the loop did with one sweep.")
        .def_readonly("pose", &SweepResult::pose)
        .def_readonly("predicted", &SweepResult::predicted)
        .def_readonly("score", &SweepResult::score)
        .def_readonly("predicted_score", &SweepResult::predicted_score)
        .def_property_readonly("explored_score", [](const SweepResult& r) { return r.fit.explored_score; })
        .def_readonly("recent_score", &SweepResult::recent_score)
        .def_readonly("refined", &SweepResult::refined)
        .def_readonly("retried", &SweepResult::retried)
        .def_readonly("fallback", &SweepResult::fallback)
        .def_readonly("integrated", &SweepResult::integrated);

    // The Python SlamLoop is the library's loop with the history of its
    // sweeps (slam/slam_session.h), so it can write the tool's files.
    py::class_<SlamSession>(m, "SlamLoop", "The SLAM loop of `tarnwick slam`, sweep by sweep.")
        .def(py::init([](const Laser& laser, const SlamSettings& settings, bool loop_closure,
                         const LoopClosureSettings& back_end) {
                 try {
                     check_laser(laser, "", 0);  // the readers' own limits
                 } catch (const InputError& error) {
                     throw py::value_error("the laser: " + error.message());
                 }
                 const CoreGuard guard;
                 // pybind11 takes ownership of the new object, and the session is deleted when its
                 // Python object goes.
                 return new SlamSession(laser, settings, loop_closure, back_end);
             }),
             py::arg("laser"), py::arg("settings") = SlamSettings{}, py::arg("loop_closure") = true,
             py::arg("back_end") = LoopClosureSettings{})
        .def("step",
             [](SlamSession& session, const Sweep& sweep) {
                 // The guard must live for the whole step, because it is its handler that turns a
                 // fatal condition in the core into an exception. The return is by value, so
                 // Python gets its own copy of the pose.
                 const CoreGuard guard;
                 return session.step(sweep);
             },
             py::arg("sweep"), "Runs the loop on the next sweep; returns the pose found.")
        .def("run",
             [](SlamSession& session, const SweepLog& log) {
                 const CoreGuard guard;
                 // Remembered before stepping so that only this log's poses are returned. If the
                 // session has 200 poses and the log 50 sweeps, first is 200 and the result is
                 // rows 200 to 249 as a 50 x 4 array.
                 const std::size_t first = session.trajectory().size();
                 // Steps one sweep at a time with the interpreter lock held, so other Python
                 // threads wait until the log is done. When a step throws, no array is returned,
                 // but the sweeps before it are not undone: trajectory still gives their poses.
                 for (const Sweep& sweep : log.sweeps) session.step(sweep);
                 // The braces build a temporary vector from the iterator range. The cast is there
                 // because iterator offsets are signed while first is not.
                 return trajectory_array({session.trajectory().begin() + static_cast<std::ptrdiff_t>(first),
                                          session.trajectory().end()});
             },
             py::arg("log"), "Every sweep of the log; returns their N x 4 trajectory.")
        .def("trajectory", [](const SlamSession& session) { return trajectory_array(session.trajectory()); },
             "Every sweep so far: N x 4 (timestamp_s, x_mm, y_mm, theta_degrees), optimised once finished.")
        .def("sequential_trajectory",
             [](const SlamSession& session) { return trajectory_array(session.sequential_trajectory()); },
             "The front end's poses, before loop closure.")
        .def("finish",
             [](SlamSession& session) {
                 // Returns the whole trajectory and not just a part, because closing loops can
                 // move poses found long before. Arrays returned earlier by run or trajectory keep
                 // the old values, so callers should go on with this one. The front end's own
                 // poses remain available from sequential_trajectory.
                 const CoreGuard guard;
                 session.finish();
                 return trajectory_array(session.trajectory());
             },
             "Loop closure: the last loops closed and the map drawn again from the optimised poses; "
             "returns the final trajectory. No sweep can follow.")
        .def_property_readonly("finished", &SlamSession::finished)
        .def_property_readonly("closes_loops", &SlamSession::closes_loops)
        .def_property_readonly("loops", &SlamSession::loop_candidates, "The verified loop candidates.")
        .def_property_readonly("loop_stats", &SlamSession::loop_stats)
        .def_property_readonly("results", &SlamSession::results, "A SweepResult per sweep so far.")
        .def_property_readonly("last_result", [](const SlamSession& s) { return s.loop().last_result(); })
        .def_property_readonly("counts", [](const SlamSession& s) { return s.loop().counts(); })
        .def_property_readonly("settings", &SlamSession::settings)
        .def_property_readonly("back_end_settings", &SlamSession::back_end_settings,
                               "The loop-closure back end's settings (given also without loop closure).")
        .def("map_image", [](const SlamSession& s) { return map_array(s.map()); },
             "The map's 8-bit image as numpy.uint8 indexed [y, x] (row 0: y = 0).")
        .def_property_readonly("map_size_pixels", [](const SlamSession& s) { return s.map().size_pixels; })
        .def_property_readonly("mm_per_pixel", [](const SlamSession& s) {
            // The 1000.0 turns metres into millimetres and makes the division a floating-point
            // one: 32 m over 800 pixels is 32000 / 800 = 40 mm per pixel.
            return (s.map().size_meters * 1000.0) / s.map().size_pixels;
        })
        .def("on_map", [](const SlamSession& s, const Position& pose) { return s.loop().on_map(pose); },
             py::arg("pose"))
        .def_property_readonly("laser", [](const SlamSession& s) { return s.loop().laser(); })
        .def_property_readonly("points", [](const SlamSession& s) { return s.loop().points(); })
        .def_property_readonly("thread_count", [](const SlamSession& s) { return s.loop().thread_count(); })
        .def_property_readonly("times", [](const SlamSession& s) { return s.loop().times(); })
        .def("write_outputs",
             [](SlamSession& session, const std::string& folder) {
                 // The session is not const here, unlike in the Localizer's write_outputs, because
                 // writing finishes the run first. Loop closure and the redrawing of the map may
                 // thus happen inside this call, under the same guard, and a later step is refused
                 // with RunFinished.
                 const CoreGuard guard;
                 session.write_outputs(folder);
             },
             py::arg("folder"),
             "Finishes the run and writes the files of `tarnwick slam` (map.pgm, map.yaml, map.png, "
             "trajectory.csv, trajectory.tum, odometry.csv; with loop closure trajectory_sequential.csv, "
             "loops.csv): all of them, or none when a write fails.");

    m.def("read_trajectory", [](const std::string& path) { return trajectory_array(read_trajectory(path)); },
          py::arg("path"), "A trajectory CSV as an N x 4 array.");
    m.def("write_trajectory",
          [](const std::string& path, const py::array_t<double, py::array::c_style | py::array::forcecast>& t) {
              // poses_of runs before the writer is entered, so an array of the wrong shape raises
              // ValueError without the file being opened.
              write_trajectory(path, poses_of(t));
          },
          py::arg("path"), py::arg("trajectory"));

    py::class_<Evaluation>(m, "Evaluation", "Absolute (ATE) and relative (RPE) trajectory errors.")
        .def_readonly("matched", &Evaluation::matched)
        .def_readonly("estimate_poses", &Evaluation::estimate_poses)
        .def_readonly("truth_poses", &Evaluation::truth_poses)
        .def_readonly("align_theta_degrees", &Evaluation::align_theta_degrees)
        .def_readonly("align_x_mm", &Evaluation::align_x_mm)
        .def_readonly("align_y_mm", &Evaluation::align_y_mm)
        .def_readonly("ate_rmse_mm", &Evaluation::ate_rmse_mm)
        .def_readonly("ate_mean_mm", &Evaluation::ate_mean_mm)
        .def_readonly("ate_max_mm", &Evaluation::ate_max_mm)
        .def_readonly("rpe_pairs", &Evaluation::rpe_pairs)
        .def_readonly("rpe_translation_rmse_mm", &Evaluation::rpe_translation_rmse_mm)
        .def_readonly("rpe_rotation_rmse_degrees", &Evaluation::rpe_rotation_rmse_degrees);

    py::class_<ErrorStats>(m, "ErrorStats")
        .def_readonly("count", &ErrorStats::count)
        .def_readonly("mean", &ErrorStats::mean)
        .def_readonly("std", &ErrorStats::std);
    // Translation is in metres here, following the relations themselves, while Evaluation gives
    // millimetres: 0.05 in this class compares with 50 there.
    py::class_<RelationsResult>(m, "RelationsResult", "The benchmark's relations metric.")
        .def_readonly("relations", &RelationsResult::relations)
        .def_readonly("matched", &RelationsResult::matched)
        .def_readonly("translation_m", &RelationsResult::translation_m)
        .def_readonly("translation_squared_m2", &RelationsResult::translation_squared_m2)
        .def_readonly("rotation_degrees", &RelationsResult::rotation_degrees)
        .def_readonly("rotation_squared_degrees2", &RelationsResult::rotation_squared_degrees2);
    m.def("read_relations",
          [](const std::string& path) {
              // Yields exactly the array that evaluate_relations takes, so the result can be
              // filtered or edited in numpy in between. A file without relations gives a 0 x 5
              // array, which passes the shape check there.
              const std::vector<Relation> relations = read_relations(path);
              py::array_t<double> out({static_cast<py::ssize_t>(relations.size()), py::ssize_t{5}});
              auto view = out.mutable_unchecked<2>();
              for (std::size_t i = 0; i < relations.size(); ++i) {
                  const Relation& r = relations[i];
                  // The order of these five values is a contract with evaluate_relations, which
                  // reads the columns back by position; change both together. The yaw is in
                  // radians, unlike the degrees used for poses.
                  const double row[] = {r.t1_s, r.t2_s, r.x_m, r.y_m, r.yaw_rad};
                  for (py::ssize_t c = 0; c < 5; ++c) view(static_cast<py::ssize_t>(i), c) = row[c];
              }
              return out;
          },
          py::arg("path"), "Benchmark relations as N x 5: t1_s, t2_s, x_m, y_m, yaw_rad.");
    m.def("evaluate_relations",
          [](const py::array_t<double, py::array::c_style | py::array::forcecast>& estimate,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& relations,
             double laser_offset_m, double max_time_difference_s, double min_span_s, double max_span_s) {
              // Checked by hand because poses_of knows only four columns. It comes before the
              // estimate is converted, so with both arrays malformed the message is about the
              // relations.
              if (relations.ndim() != 2 || relations.shape(1) != 5) {
                  throw py::value_error("relations are an N x 5 array: t1_s, t2_s, x_m, y_m, yaw_rad");
              }
              std::vector<Relation> list(static_cast<std::size_t>(relations.shape(0)));
              auto view = relations.unchecked<2>();
              for (std::size_t i = 0; i < list.size(); ++i) {
                  const auto r = static_cast<py::ssize_t>(i);
                  list[i] = Relation{view(r, 0), view(r, 1), view(r, 2), view(r, 3), view(r, 4)};
              }
              // All four fields are overwritten, so the defaults Python sees are those in the
              // argument list below and not those of RelationsOptions. The default of 1e300
              // seconds for the upper span is finite but far beyond the length of a real log.
              RelationsOptions options;
              options.laser_offset_m = laser_offset_m;
              options.max_time_difference_s = max_time_difference_s;
              options.min_span_s = min_span_s;
              options.max_span_s = max_span_s;
              return evaluate_relations(poses_of(estimate), list, options);
          },
          py::arg("estimate"), py::arg("relations"), py::kw_only(), py::arg("laser_offset_m") = 0.0,
          py::arg("max_time_difference_s") = 0.01, py::arg("min_span_s") = 0.0, py::arg("max_span_s") = 1e300,
          "The estimate (N x 4) against benchmark relations (read_relations), as `tarnwick evaluate --relations`.");

    m.def("evaluate",
          [](const py::array_t<double, py::array::c_style | py::array::forcecast>& estimate,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& truth,
             double max_time_difference_s, bool align, int rpe_delta) {
              // As these three fields are always assigned, a new default in EvaluateOptions does
              // not reach Python until the argument list below is changed too.
              EvaluateOptions options;
              options.max_time_difference_s = max_time_difference_s;
              options.align = align;
              options.rpe_delta = rpe_delta;
              // Both arrays go through the same conversion, and their lengths may differ.
              return evaluate(poses_of(estimate), poses_of(truth), options);
          },
          py::arg("estimate"), py::arg("truth"), py::kw_only(), py::arg("max_time_difference_s") = 0.01,
          py::arg("align") = true, py::arg("rpe_delta") = 1,
          "The estimate's errors against the truth (both N x 4 trajectories).");
}

}  // namespace tarnwick::python
