// Every call into the core from Python runs inside a CoreGuard: the core's
// fatal conditions (a failed allocation, a ray without error gradient) then
// throw CoreError, which pybind11 turns into tarnwick.CoreError, instead of
// ending the interpreter. The previous handler comes back afterwards.
#ifndef TARNWICK_PYTHON_CORE_GUARD_H
#define TARNWICK_PYTHON_CORE_GUARD_H

#include <stdexcept>
#include <string>

#include "common/fatal.h"

namespace tarnwick::python {

class CoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CoreGuard {
public:
    CoreGuard() : previous_(tarnwick_set_fatal_handler(&raise)) {}
    ~CoreGuard() { tarnwick_set_fatal_handler(previous_); }
    CoreGuard(const CoreGuard&) = delete;
    CoreGuard& operator=(const CoreGuard&) = delete;

private:
    [[noreturn]] static void raise(TarnwickFatal, const char* message) {
        std::string text(message);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        throw CoreError(text);
    }
    TarnwickFatalHandler previous_;
};

}  // namespace tarnwick::python

#endif  // TARNWICK_PYTHON_CORE_GUARD_H
