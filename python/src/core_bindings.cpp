// The core's records as Python objects. The core checks nothing, so every
// limit it states is checked here first (as the MEX gateway does) and a
// violation is a ValueError; its two fatal conditions become CoreError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/brennic.h"
#include "core/layout_calls.h"
#include "python/src/bindings.h"
#include "python/src/core_guard.h"
#include "random/random.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

// Becomes a Python ValueError carrying message. The callers test before they open a CoreGuard or
// hand anything to the core, so a refused argument leaves the core's data untouched.
void require(bool condition, const std::string& message) {
    if (!condition) throw py::value_error(message);
}

// The bounds are open and lie one beyond the int32 range at each end, because a conversion to
// int32 drops the fraction: 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is
// refused. NaN fails both comparisons and so is refused too.
bool fits_int32(double value) { return value > -2147483649.0 && value < 2147483648.0; }

// What scan_init and scan_update need of a laser and a span.
void check_scan_laser(const Laser& laser, int32_t span) {
    require(laser.scan_size >= 0, "scan_size must be 0 or more");
    require(span >= 0, "span must be 0 or more");
    // The product is formed in 64 bits, since in 32 it could overflow before being compared. With
    // scan_size 65536 and span 32768 it is 2147483648, above the limit of 2147483643, and is
    // refused. Both factors are already known to be non-negative here.
    require(int64_t{laser.scan_size} * span <= int64_t{INT32_MAX} - 4, "scan_size x span is too large");
    require(laser.detection_margin >= 0 && laser.detection_margin < INT32_MAX,
            "detection_margin must be 0 or more");
    // The limits apply to the product, not to the rate: 5.5 Hz gives 1980 degrees per second and
    // passes, while 0.002 Hz gives 0.72 and fails. A NaN rate fails as well, because both
    // comparisons are then false.
    const double degrees_per_second = 360.0 * laser.scan_rate_hz;
    require(degrees_per_second >= 1.0 && degrees_per_second < 2147483648.0,
            "scan_rate_hz must make 360 x scan_rate_hz at least 1 and below 2^31");
    require(fits_int32(laser.distance_no_detection_mm), "distance_no_detection_mm must fit 32 bits");
}

// An integer array as int32 values, refusing floats and values beyond 32 bits.
std::vector<int32_t> int32_values(const py::array& values, const char* name) {
    // The kind is tested on the array as given, before the forced cast below, which would silently
    // cut 1.7 to 1. Only signed ('i') and unsigned ('u') integers pass; a boolean array has kind
    // 'b' and is refused.
    const char kind = values.dtype().kind();
    require(kind == 'i' || kind == 'u', std::string(name) + " must be an array of integers");
    // Gives one contiguous row-major block, so the loop can walk a bare pointer even when the
    // caller passed a slice with strides. The number of dimensions is not checked: a 2-D array is
    // read row after row.
    const auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    std::vector<int32_t> out(static_cast<std::size_t>(wide.size()));
    const int64_t* data = wide.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Each value is tested while still 64 bits wide, because after the narrowing an excess
        // could no longer be seen. Both ends of the int32 range are allowed.
        require(data[i] >= INT32_MIN && data[i] <= INT32_MAX, std::string(name) + " must fit 32 bits");
        out[i] = static_cast<int32_t>(data[i]);
    }
    return out;
}

// Owns one core Map: the constructor sets it up with map_init and the destructor releases it with
// map_free. Copying is deleted because two copies would release the same storage twice. Python
// holds the object, and the bindings below reach the core's struct through map().
class PyMap {
public:
    PyMap(int32_t size_pixels, double size_meters) {
        // 46340 is the largest side whose pixel count fits a signed 32-bit integer: 46340 squared
        // is 2147395600, while 46341 squared is 2147488281, above 2147483647.
        require(size_pixels >= 1 && size_pixels <= 46340, "size_pixels must be from 1 to 46340");
        require(size_meters > 0.0 && std::isfinite(size_meters), "size_meters must be positive and finite");
        const CoreGuard guard;
        map_init(&map_, size_pixels, size_meters);
    }
    ~PyMap() { map_free(&map_); }
    PyMap(const PyMap&) = delete;
    PyMap& operator=(const PyMap&) = delete;

    // The const form serves the search and the read-only properties; the other exists for
    // map_update, which writes to the map.
    const Map& map() const { return map_; }
    Map& map() { return map_; }

    // The 8-bit image as [y, x]: row 0 is the map's y = 0.
    py::array_t<uint8_t> get() const {
        const auto side = static_cast<py::ssize_t>(map_.size_pixels);
        // A new array without strides is contiguous and row-major, so map_get can fill it through
        // a bare pointer. The caller gets a copy of the map, and later updates do not show in it.
        py::array_t<uint8_t> image({side, side});
        map_get(&map_, image.mutable_data());
        return image;
    }
    void set(const py::array& image) {
        // The type must match exactly; nothing is cast, so a float image scaled from 0 to 1 is
        // refused instead of being cut to zeros.
        require(image.dtype().is(py::dtype::of<uint8_t>()), "the image must be a numpy.uint8 array");
        const auto side = static_cast<py::ssize_t>(map_.size_pixels);
        // map_set receives a pointer without a length, so this test is what keeps it within the
        // array. The number of dimensions comes first because shape(1) needs a second one.
        require(image.ndim() == 2 && image.shape(0) == side && image.shape(1) == side,
                "the image must be size_pixels x size_pixels (" + std::to_string(side) + ")");
        // Copies only when the layout demands it, for example for a transposed or sliced view,
        // whose bytes are not in row order.
        const auto pixels = py::array_t<uint8_t, py::array::c_style>::ensure(image);
        map_set(&map_, pixels.data());
    }

private:
    Map map_{};
};

// Owns a core Scan together with its own copy of the laser. Changing the Python Laser afterwards
// does not reach this copy, so the limits checked in the constructor still hold at every update,
// and the search below uses the same parameters that produced the points.
class PyScan {
public:
    PyScan(const Laser& laser, int32_t span) : laser_(laser) {
        check_scan_laser(laser, span);
        const CoreGuard guard;
        init_scan(&scan_, laser_, span);
    }
    ~PyScan() { scan_free(&scan_); }
    PyScan(const PyScan&) = delete;
    PyScan& operator=(const PyScan&) = delete;

    void update(const py::array& distances_mm, double hole_width_mm, double speed_mm_per_s,
                double turn_rate_degrees_per_s) {
        // The converted copy must live until update_scan returns, as the core is given only its
        // data pointer.
        const std::vector<int32_t> d = int32_values(distances_mm, "distances_mm");
        // Without this a short array would be read past its end. A longer one is accepted: for a
        // scan_size of 682, 700 values pass and 681 do not.
        require(d.size() >= static_cast<std::size_t>(laser_.scan_size),
                "distances_mm must hold scan_size (" + std::to_string(laser_.scan_size) + ") values");
        const CoreGuard guard;
        update_scan(&scan_, laser_, d.data(), hole_width_mm, speed_mm_per_s, turn_rate_degrees_per_s);
    }
    // The points of the last update, robot frame: x_mm, y_mm, value.
    py::array_t<double> points() const {
        // Only the first point_count entries of the scan's arrays belong to the last update. With
        // no points the result is an array of shape 0 x 3, not an error.
        const auto n = static_cast<py::ssize_t>(scan_.point_count);
        py::array_t<double> out({n, py::ssize_t{3}});
        auto view = out.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < n; ++i) {
            view(i, 0) = scan_.point_x_mm[i];
            view(i, 1) = scan_.point_y_mm[i];
            view(i, 2) = scan_.point_value[i];
        }
        return out;
    }

    const Scan& scan() const { return scan_; }
    const Laser& laser() const { return laser_; }

private:
    Laser laser_;
    Scan scan_{};
};

// Owns the generator made by random_new until random_free. It cannot be copied, for the same
// reason as PyMap. get() hands out a mutable pointer because drawing numbers advances the state;
// searches given the same Randomizer therefore share one sequence.
class PyRandomizer {
public:
    explicit PyRandomizer(int32_t seed) {
        const CoreGuard guard;
        randomizer_ = random_new(seed);
    }
    ~PyRandomizer() { random_free(randomizer_); }
    PyRandomizer(const PyRandomizer&) = delete;
    PyRandomizer& operator=(const PyRandomizer&) = delete;
    Randomizer* get() { return randomizer_; }

private:
    Randomizer* randomizer_ = nullptr;
};

// Goes through Python's own float repr, which gives the shortest text that reads back to the same
// value: 0.1 stays 0.1, where std::to_string would give 0.100000.
std::string position_repr(const Position& p) {
    return "Position(x_mm=" + py::repr(py::float_(p.x_mm)).cast<std::string>() +
           ", y_mm=" + py::repr(py::float_(p.y_mm)).cast<std::string>() +
           ", theta_degrees=" + py::repr(py::float_(p.theta_degrees)).cast<std::string>() + ")";
}

}  // namespace

// Arguments are matched to registered classes when a call is made, so Map.update can take a Scan
// although Scan is registered after Map. The other two bind functions use Position and Laser in
// their signatures, which is why the module calls this one first.
void bind_core(py::module_& m) {
    py::class_<Position>(m, "Position", "A pose in the map's frame: millimetres and degrees.")
        .def(py::init([](double x, double y, double theta) { return Position{x, y, theta}; }),
             py::arg("x_mm") = 0.0, py::arg("y_mm") = 0.0, py::arg("theta_degrees") = 0.0)
        .def_readwrite("x_mm", &Position::x_mm)
        .def_readwrite("y_mm", &Position::y_mm)
        .def_readwrite("theta_degrees", &Position::theta_degrees)
        .def("__eq__", [](const Position& a, const Position& b) {
            // Exact comparison without a tolerance: two poses that differ in the last bit are
            // unequal, and a pose holding NaN is not equal even to itself.
            return a.x_mm == b.x_mm && a.y_mm == b.y_mm && a.theta_degrees == b.theta_degrees;
        })
        .def("__iter__", [](const Position& p) { return py::iter(py::make_tuple(p.x_mm, p.y_mm, p.theta_degrees)); })
        .def("__repr__", &position_repr);

    // A Laser accepts any values, at creation and when its fields are set. The limits are applied
    // where it is used: by Scan here, and by check_laser when a Localizer or SlamLoop is made.
    py::class_<Laser>(m, "Laser", "The range finder's parameters.")
        .def(py::init([](int32_t scan_size, double scan_rate_hz, double detection_angle_degrees,
                         double distance_no_detection_mm, int32_t detection_margin, double offset_mm) {
                 // The values are assigned by position, so their order must follow the declaration
                 // of Laser's fields; a new or moved field there has to be matched here.
                 return Laser{scan_size, scan_rate_hz, detection_angle_degrees, distance_no_detection_mm,
                              detection_margin, offset_mm};
             }),
             py::arg("scan_size"), py::arg("scan_rate_hz"), py::arg("detection_angle_degrees"),
             py::arg("distance_no_detection_mm"), py::arg("detection_margin") = 0, py::arg("offset_mm") = 0.0)
        .def_readwrite("scan_size", &Laser::scan_size)
        .def_readwrite("scan_rate_hz", &Laser::scan_rate_hz)
        .def_readwrite("detection_angle_degrees", &Laser::detection_angle_degrees)
        .def_readwrite("distance_no_detection_mm", &Laser::distance_no_detection_mm)
        .def_readwrite("detection_margin", &Laser::detection_margin)
        .def_readwrite("offset_mm", &Laser::offset_mm)
        .def("__repr__", [](const Laser& l) {
            return "Laser(scan_size=" + std::to_string(l.scan_size) + ", scan_rate_hz=" +
                   py::repr(py::float_(l.scan_rate_hz)).cast<std::string>() + ", detection_angle_degrees=" +
                   py::repr(py::float_(l.detection_angle_degrees)).cast<std::string>() + ", ...)";
        });

    py::class_<PyMap>(m, "Map", "A square occupancy map of the core (map_init).")
        .def(py::init<int32_t, double>(), py::arg("size_pixels"), py::arg("size_meters"))
        .def_property_readonly("size_pixels", [](const PyMap& p) { return p.map().size_pixels; })
        .def_property_readonly("size_meters", [](const PyMap& p) { return p.map().size_meters; })
        .def_property_readonly("scale_pixels_per_mm", [](const PyMap& p) { return p.map().scale_pixels_per_mm; })
        .def("update",
             [](PyMap& self, const PyScan& scan, const Position& position, int32_t quality, double hole_width_mm) {
                 // Checked ahead of the guard, so a bad quality leaves the map as it was. Both 0
                 // and 256 are allowed.
                 require(quality >= 0 && quality <= 256, "quality must be from 0 to 256");
                 const CoreGuard guard;
                 map_update(&self.map(), &scan.scan(), position, quality, hole_width_mm);
             },
             py::arg("scan"), py::arg("position"), py::arg("quality"), py::arg("hole_width_mm"),
             "Blends the scan, laid at position, into the map (map_update).")
        .def("get", &PyMap::get, "The 8-bit image as a numpy.uint8 array indexed [y, x] (row 0: y = 0).")
        .def("set", &PyMap::set, py::arg("image"), "Loads an image in get()'s layout (map_set).")
        .def("__str__", [](const PyMap& p) {
            // The core writes its text into this stack buffer, and the std::string returned copies
            // it before the buffer is gone.
            char line[TARNWICK_LINE_CAPACITY];
            map_string(line, p.map());
            return std::string(line);
        });

    py::class_<PyScan>(m, "Scan", "One sweep as points in the robot's frame (scan_init).")
        .def(py::init<const Laser&, int32_t>(), py::arg("laser"), py::arg("span") = 1)
        .def("update", &PyScan::update, py::arg("distances_mm"), py::arg("hole_width_mm"),
             py::arg("speed_mm_per_s") = 0.0, py::arg("turn_rate_degrees_per_s") = 0.0,
             "Turns a sweep's integer distances (0: no echo) into points (scan_update).")
        .def_property_readonly("point_count", [](const PyScan& s) { return s.scan().point_count; })
        .def_property_readonly("obstacle_count", [](const PyScan& s) { return s.scan().obstacle_count; })
        .def_property_readonly("laser", &PyScan::laser)
        .def("points", &PyScan::points, "The last update's points: N x 3 (x_mm, y_mm, value).")
        .def("__str__", [](const PyScan& s) {
            char line[TARNWICK_LINE_CAPACITY];
            scan_string(line, s.scan());
            return std::string(line);
        });

    py::class_<PyRandomizer>(m, "Randomizer", "The search's random generator (random_init).")
        .def(py::init<int32_t>(), py::arg("seed"));

    m.def("rmhc_position_search",
          [](const Position& start, const PyMap& map, const PyScan& scan, double deviation_xy_mm,
             double deviation_theta_degrees, int32_t iteration_limit, PyRandomizer& randomizer) {
              // Holds for the whole search, so a fatal condition in it surfaces as CoreError. The
              // laser comes from the scan and not from the caller, so it cannot disagree with the
              // points. The map is passed as const: blending the scan in at the pose found takes a
              // separate Map.update.
              const CoreGuard guard;
              return search_position(start, scan.laser(), &map.map(), &scan.scan(), deviation_xy_mm,
                                     deviation_theta_degrees, iteration_limit, randomizer.get());
          },
          py::arg("start"), py::arg("map"), py::arg("scan"), py::arg("deviation_xy_mm"),
          py::arg("deviation_theta_degrees"), py::arg("iteration_limit"), py::arg("randomizer"),
          "Random-mutation hill climbing from start: the pose where the scan fits the map best.");
}

}  // namespace tarnwick::python
