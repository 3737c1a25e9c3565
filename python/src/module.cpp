// tarnwick._tarnwick: the compiled half of the tarnwick package.
#include <pybind11/pybind11.h>

#include "io/text_fields.h"
#include "python/src/bindings.h"
#include "python/src/core_guard.h"
#include "slam/slam_session.h"

namespace py = pybind11;

PYBIND11_MODULE(_tarnwick, m) {
    m.doc() = "Tarnwick's SLAM core and SLAM library (see the tarnwick package)";
    // Errors: the core's fatal conditions, and bad input files with their
    // file and line; settings the loop cannot work with are ValueError.
    py::register_exception<tarnwick::python::CoreError>(m, "CoreError", PyExc_RuntimeError);
    py::register_exception<tarnwick::InputError>(m, "InputError", PyExc_ValueError);
    // Adding sweeps to a run whose loops are closed.
    py::register_exception<tarnwick::SessionFinished>(m, "RunFinished", PyExc_RuntimeError);
    tarnwick::python::bind_core(m);
    tarnwick::python::bind_slam(m);
    tarnwick::python::bind_localization(m);
}
