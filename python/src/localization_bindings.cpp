// Localisation on a stored map, as `tarnwick localize` runs it: the map
// files read back (StoredMap), the localiser's settings (every field, from
// the library's one table of them), and the session that the tool's files
// come from. Poses in and out are in the map's world frame; results cross
// as numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/map_reader.h"
#include "io/sweep_log.h"
#include "python/src/bindings.h"
#include "python/src/core_guard.h"
#include "python/src/settings_binding.h"
#include "slam/localization_session.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

// Copies the rows from index first to the end into a new N x 4 array. first must not exceed
// rows.size(), because the subtraction is unsigned and would wrap to a huge count. trajectory
// passes 0 to get everything; run passes the row count it took before running. With 120 rows
// before and 150 after, n is 30 and row 0 of the array is rows[120]. When first equals the size,
// the result is an empty 0 x 4 array.
py::array_t<double> poses_array(const std::vector<LocalizedRow>& rows, std::size_t first) {
    const std::size_t n = rows.size() - first;
    py::array_t<double> out({static_cast<py::ssize_t>(n), py::ssize_t{4}});
    // The unchecked view tests the number of dimensions once, here, and then indexes without
    // bounds checks, so the loop must stay within the shape allocated above: n rows, columns 0 to
    // 3.
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < n; ++i) {
        const LocalizedRow& row = rows[first + i];
        const auto r = static_cast<py::ssize_t>(i);
        view(r, 0) = row.timestamp_s;
        view(r, 1) = row.sweep.pose.x_mm;
        view(r, 2) = row.sweep.pose.y_mm;
        view(r, 3) = row.sweep.pose.theta_degrees;
    }
    return out;
}

// trajectory.csv's columns, each an array.
py::dict columns_of(const std::vector<LocalizedRow>& rows) {
    // All the arrays have length n and are filled in row order, so index i means the same sweep in
    // each of them.
    const auto n = static_cast<py::ssize_t>(rows.size());
    py::array_t<double> timestamps(n), x(n), y(n), theta(n), match(n), hits(n);
    py::array_t<int32_t> distance(n), hypotheses(n);
    // A numpy text array has one fixed width while the state names differ in length, so the names
    // are gathered in a Python list until all are known.
    py::list states;
    for (py::ssize_t i = 0; i < n; ++i) {
        const LocalizedRow& row = rows[static_cast<std::size_t>(i)];
        timestamps.mutable_at(i) = row.timestamp_s;
        x.mutable_at(i) = row.sweep.pose.x_mm;
        y.mutable_at(i) = row.sweep.pose.y_mm;
        theta.mutable_at(i) = row.sweep.pose.theta_degrees;
        distance.mutable_at(i) = row.sweep.distance;
        match.mutable_at(i) = row.sweep.match;
        hits.mutable_at(i) = row.sweep.hits;
        hypotheses.mutable_at(i) = row.sweep.hypotheses;
        states.append(state_name(row.sweep.state));
    }
    py::dict out;
    out["timestamp_s"] = timestamps;
    out["x_mm"] = x;
    out["y_mm"] = y;
    out["theta_degrees"] = theta;
    out["distance"] = distance;
    out["match"] = match;
    out["hits"] = hits;
    // The bare "U" lets numpy take the width from the longest name present: with tracking (8
    // letters) and initializing (12) among the rows, the type becomes U12. A width fixed here
    // would cut longer names silently.
    out["state"] = py::module_::import("numpy").attr("array")(states, "U");
    out["hypotheses"] = hypotheses;
    return out;
}

// Returns a copy that numpy owns, so writing to it in Python leaves the map as it was. An array_t
// made from a shape alone is contiguous and row by row, which lets map_get fill it through one
// plain pointer: a side of 800 needs 640000 bytes.
py::array_t<uint8_t> image_of(const Map& map) {
    const auto side = static_cast<py::ssize_t>(map.size_pixels);
    py::array_t<uint8_t> image({side, side});
    map_get(&map, image.mutable_data());
    return image;
}

// Lets the Localizer take either a path or a map already read. A str is read from disk on each
// call; a StoredMap is shared, not copied, so several sessions can follow the same map and it
// lives as long as any holder. Only a real str counts as a path: a pathlib.Path falls through to
// the cast and fails there.
std::shared_ptr<const StoredMap> map_of(const py::object& map) {
    if (py::isinstance<py::str>(map)) return std::make_shared<const StoredMap>(map.cast<std::string>());
    return map.cast<std::shared_ptr<StoredMap>>();
}

}  // namespace

// Runs after bind_core and bind_slam, whose classes (Laser, Position, Sweep, SweepLog) appear in
// the signatures here. Within the function LocalizerSettings must be registered before Localizer,
// because pybind11 converts the default argument LocalizerSettings{} to a Python object at the
// moment of the def, and an unknown type would make the import fail.
void bind_localization(py::module_& m) {
    // The shared_ptr holder is what allows a session and Python to own one map together; map_of
    // and the map property both rely on it.
    py::class_<StoredMap, std::shared_ptr<StoredMap>>(
        m, "StoredMap", "A map read back from its PGM/YAML pair (as `tarnwick slam` writes it), never changed.")
        .def(py::init([](const std::string& yaml_path) {
                 const CoreGuard guard;
                 return std::make_shared<StoredMap>(yaml_path);
             }),
             py::arg("yaml_path"), "Reads MAP.yaml and its image; raises InputError naming the file.")
        .def_static(
            "from_image",
            [](const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& image, double resolution_m,
               double origin_x_mm, double origin_y_mm) {
                // The dimension count is tested first, since asking a one-dimensional array for
                // shape(1) raises an index error instead of this message. The last test turns away
                // a 0 x 0 image, which would pass as square.
                if (image.ndim() != 2 || image.shape(0) != image.shape(1) || image.shape(0) < 1) {
                    throw py::value_error("the image is a square numpy.uint8 array indexed [y, x]");
                }
                // Written as a negated comparison so that NaN is refused too: resolution_m <= 0.0
                // would be false for NaN and let it through.
                if (!(resolution_m > 0.0)) throw py::value_error("resolution_m must be positive");
                const CoreGuard guard;
                return std::make_shared<StoredMap>(static_cast<int32_t>(image.shape(0)), resolution_m, image.data(),
                                                   origin_x_mm, origin_y_mm);
            },
            py::arg("image"), py::arg("resolution_m"), py::arg("origin_x_mm") = 0.0, py::arg("origin_y_mm") = 0.0,
            "A map from a square 8-bit image indexed [y, x] (row 0: y = 0, as Map.get gives it); the map "
            "frame's origin (the centre of pixel (0, 0)) at origin in the world frame.")
        .def_property_readonly("width", &StoredMap::width, "The image's width before padding to a square.")
        .def_property_readonly("height", &StoredMap::height)
        .def_property_readonly("size_pixels", [](const StoredMap& s) { return s.map().size_pixels; })
        .def_property_readonly("mm_per_pixel", [](const StoredMap& s) { return 1.0 / s.map().scale_pixels_per_mm; })
        .def("image", [](const StoredMap& s) { return image_of(s.map()); },
             "The square 8-bit image the localiser sees, numpy.uint8 indexed [y, x].")
        .def("to_world", &StoredMap::to_world, py::arg("map_pose"), "A pose of the map frame in the world frame.")
        .def("to_map", &StoredMap::to_map, py::arg("world_pose"));

    // Every field of the library's table, read and written by name, so a
    // new setting needs no line here.
    bind_settings<LocalizerSettings>(
        m, "LocalizerSettings", "The localiser's settings by name; the defaults are those of `tarnwick localize`.",
        kLocalizerSettingsTable);

    py::class_<LocalizerTimes>(m, "LocalizerTimes")
        .def_readonly("scan_update_s", &LocalizerTimes::scan_update_s)
        .def_readonly("tracking_s", &LocalizerTimes::tracking_s)
        .def_readonly("global_s", &LocalizerTimes::global_s);

    py::class_<LocalizedSweep>(m, "LocalizedSweep", "One sweep's result: a row of trajectory.csv.")
        .def_readonly("pose", &LocalizedSweep::pose, "world frame")
        .def_readonly("distance", &LocalizedSweep::distance)
        .def_readonly("match", &LocalizedSweep::match)
        .def_readonly("hits", &LocalizedSweep::hits)
        .def_property_readonly("state", [](const LocalizedSweep& s) { return state_name(s.state); },
                               "tracking, initializing, lost or recovered")
        .def_readonly("hypotheses", &LocalizedSweep::hypotheses);

    py::class_<LocalizationSession>(m, "Localizer",
                                    "The robot followed on a stored map, sweep by sweep, as `tarnwick localize` runs it.")
        .def(py::init([](const py::object& map, const Laser& laser, const LocalizerSettings& settings) {
                 try {
                     check_laser(laser, "", 0);  // the readers' own limits
                 } catch (const InputError& error) {
                     throw py::value_error("the laser: " + error.message());
                 }
                 std::shared_ptr<const StoredMap> stored = map_of(map);
                 const CoreGuard guard;
                 return new LocalizationSession(std::move(stored), laser, settings);
             }),
             py::arg("map"), py::arg("laser"), py::arg("settings") = LocalizerSettings{},
             "map: a StoredMap or the path of its YAML file.")
        .def("start_at", &LocalizationSession::start_at, py::arg("pose"),
             "The start: a Position in the map's world frame (--start-x-mm ...).")
        .def("start_global", &LocalizationSession::start_global,
             "The start is unknown: a global search over the map's free space at the next sweep (--global).")
        .def_property_readonly("started", &LocalizationSession::started)
        .def("step",
             [](LocalizationSession& session, const Sweep& sweep) {
                 const CoreGuard guard;
                 // Takes the sweep part out of the row that step returns and hands Python its own
                 // copy, which later steps do not change. The row's timestamp is not in it;
                 // trajectory and columns give that.
                 return session.step(sweep).sweep;
             },
             py::arg("sweep"), "The next sweep; returns its LocalizedSweep.")
        .def("run",
             [](LocalizationSession& session, const SweepLog& log, std::size_t first_sweep,
                std::optional<std::size_t> sweeps) {
                 // Taken before the run, because the session keeps the rows of earlier step and
                 // run calls and only the new ones are to be returned.
                 const std::size_t first = session.rows().size();
                 {
                     // The inner block ends the guard as soon as the core's work is done, so the
                     // array is built with the previous fatal handler back in place. If run
                     // throws, the guard's destructor restores it as well.
                     const CoreGuard guard;
                     session.run(log, first_sweep, sweeps);
                 }
                 return poses_array(session.rows(), first);
             },
             py::arg("log"), py::kw_only(), py::arg("first_sweep") = 0, py::arg("sweeps") = py::none(),
             "Sweeps first_sweep.. of the log (at most sweeps of them); returns their N x 4 trajectory.")
        .def("trajectory", [](const LocalizationSession& s) { return poses_array(s.rows(), 0); },
             "Every sweep so far: N x 4 (timestamp_s, x_mm, y_mm, theta_degrees), world frame.")
        .def("columns", [](const LocalizationSession& s) { return columns_of(s.rows()); },
             "trajectory.csv's columns as arrays: timestamp_s, x_mm, y_mm, theta_degrees, distance, match, "
             "hits, state (text), hypotheses.")
        .def("track",
             [](const LocalizationSession& s) {
                 // A session without poses gives a 0 x 3 array, so column indexing works in Python
                 // without a special case.
                 py::array_t<double> out({static_cast<py::ssize_t>(s.track().size()), py::ssize_t{3}});
                 auto view = out.mutable_unchecked<2>();
                 for (std::size_t i = 0; i < s.track().size(); ++i) {
                     const auto r = static_cast<py::ssize_t>(i);
                     view(r, 0) = s.track()[i].x_mm;
                     view(r, 1) = s.track()[i].y_mm;
                     view(r, 2) = s.track()[i].theta_degrees;
                 }
                 return out;
             },
             "The poses in the map's own frame (pixel (0, 0) at the origin): N x 3.")
        .def_property_readonly("lost_sweeps", &LocalizationSession::lost_sweeps)
        .def_property_readonly("recoveries", &LocalizationSession::recoveries,
                               "Global searches begun after a loss (not the initial one).")
        .def_property_readonly("mean_match", &LocalizationSession::mean_match)
        .def_property_readonly("free_cells", &LocalizationSession::free_cells)
        .def_property_readonly("times", &LocalizationSession::times)
        .def_property_readonly("settings", [](const LocalizationSession& s) { return LocalizerSettings(s.settings()); },
                               "A copy of the settings it runs with.")
        .def_property_readonly("laser", &LocalizationSession::laser)
        .def_property_readonly("map", [](const LocalizationSession& s) {
            // The session holds a pointer to a const map, but the class is registered with a
            // non-const holder, so the const has to be cast away for pybind11 to share ownership.
            // The Python class offers no method or setter that changes the map; adding one would
            // break the session's assumption that its map is fixed.
            return std::const_pointer_cast<StoredMap>(s.shared_map());
        })
        .def("__len__", [](const LocalizationSession& s) { return s.rows().size(); })
        .def("write_outputs",
             [](const LocalizationSession& session, const std::string& folder) {
                 const CoreGuard guard;
                 session.write_outputs(folder);
             },
             py::arg("folder"), "The files of `tarnwick localize`: trajectory.csv and map.png, both or neither.");
}

}  // namespace tarnwick::python
