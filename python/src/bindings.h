// The two halves of the tarnwick Python module.
#ifndef TARNWICK_PYTHON_BINDINGS_H
#define TARNWICK_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

namespace tarnwick::python {

// Position, Laser, Map, Scan, Randomizer and the search.
void bind_core(pybind11::module_& m);
// The log readers, the SLAM loop, the output writers and the evaluation.
void bind_slam(pybind11::module_& m);
// Localisation on a stored map.
void bind_localization(pybind11::module_& m);

}  // namespace tarnwick::python

#endif  // TARNWICK_PYTHON_BINDINGS_H
