// The test side of the in-process MEX host: arguments in, mexFunction called
// as MATLAB calls it, outputs, printed text and errors out.
//
// The host keeps every array it makes (for a test or for the gateway) until
// reset(), so a test may hold array pointers across calls. Blocks from
// mxMalloc that were not made persistent are released when their call ends;
// persistent ones live until clear_mex(), which also runs the module's
// mexAtExit functions, as `clear mex` does in MATLAB. Not thread-safe: one
// host per process, used from one thread.
#ifndef TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_HOST_H
#define TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_HOST_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mex.h"

namespace mex_host {

// A MATLAB-level error raised by the module through mexErrMsgIdAndTxt, or by
// the host itself (identifier "mexHost:outOfMemory" when mxMalloc fails).
class MexError : public std::runtime_error {
public:
    MexError(std::string identifier, const std::string& message)
        : std::runtime_error(message), identifier_(std::move(identifier)) {}
    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

// ---- Making arguments ------------------------------------------------------

mxArray* scalar(double value);                                // 1x1 double
mxArray* doubles(const std::vector<double>& values);          // 1xn double
mxArray* int32s(const std::vector<int32_t>& values);          // 1xn int32
mxArray* int64_scalar(int64_t value);                         // 1x1 int64
mxArray* text(const std::string& characters);                 // 1xn char
mxArray* logical_scalar(bool value);                          // 1x1 logical
mxArray* cell();                                              // 1x1 cell
mxArray* sparse_scalar(double value);                         // 1x1 sparse double
mxArray* complex_scalar(double real, double imaginary);       // 1x1 complex double
// A rows x columns numeric array of the class with every element 0.
mxArray* numeric(mxClassID class_id, std::size_t rows, std::size_t columns);

// A 1x1 struct with the fields in this order.
using Field = std::pair<std::string, const mxArray*>;
mxArray* structure(const std::vector<Field>& fields);
// A struct array with the fields' names and no element (0x0).
mxArray* empty_structure(const std::vector<std::string>& names);

// ---- Calling the module ----------------------------------------------------

struct CallResult {
    // The output slots a caller asking for nlhs outputs can see: max(nlhs, 1)
    // of them, each NULL unless the module assigned it.
    std::vector<mxArray*> outputs;
    std::string printed;  // what the call wrote with mexPrintf
    // The identifiers of the warnings the call gave, in order.
    std::vector<std::string> warnings;
};

// Calls mexFunction with nlhs outputs and the arguments, as MATLAB does; the
// first argument is usually text("<command>"). Throws MexError when the call
// raises an error; aborts when the module writes an output slot beyond
// max(nlhs, 1).
CallResult call(int nlhs, const std::vector<const mxArray*>& arguments);

// ---- The host's state ------------------------------------------------------

// Runs the module's mexAtExit functions (most recent first), forgets them and
// releases every persistent block that is left: `clear mex`.
void clear_mex();

// clear_mex(), then releases every array: a fresh host.
void reset();

// mxMalloc blocks that are alive, and how many of them are persistent.
std::size_t live_blocks();
std::size_t persistent_blocks();

// After `successes` more mxMalloc calls succeed, every later one fails as if
// the host's memory were gone; reset() ends that.
void fail_allocations_after(std::size_t successes);

}  // namespace mex_host

#endif  // TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_HOST_H
