// The in-process MEX host: arrays, memory, printing and errors, written from
// the documented behaviour of each operation.
#include "mex_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

// Runs a MEX module in-process: builds argument arrays, calls mexFunction and answers the calls
// the module makes back. One shared Host holds the arrays, memory blocks, exit functions and
// captured text, and arrays enter it through make() and adopt(). Interface functions that take an
// array pass it through checked() first, so a foreign pointer aborts before it is read.
// MATLAB-level errors travel as MexError exceptions through the module into call(), which frees
// the call's temporary blocks and rethrows. Arrays stay valid until reset(), while blocks end with
// their call unless made persistent.
struct MexHostArray {
    mxClassID class_id = mxDOUBLE_CLASS;
    std::size_t rows = 0;
    std::size_t columns = 0;
    bool complex = false;
    bool sparse = false;
    // Real data, element size by class; held in 8-byte words so that every
    // element type is aligned. Empty for empty arrays, structs and cells.
    std::vector<uint64_t> words;
    std::string characters;                 // char arrays
    std::vector<std::string> field_names;   // structs
    // Borrowed pointers: the field arrays belong to the host like any other, so a struct neither
    // copies nor frees them.
    std::vector<const mxArray*> field_values;  // element-major: element * fields + field
};

namespace mex_host {
namespace {

struct Host {
    std::vector<std::unique_ptr<MexHostArray>> arrays;
    // Mirrors the addresses owned by arrays, so that a pointer can be looked up without being
    // dereferenced.
    std::unordered_set<const MexHostArray*> known;
    std::unordered_map<void*, bool> blocks;  // block -> persistent
    std::vector<void (*)()> at_exit;
    std::string printed;
    std::vector<std::string> warnings;
    // SIZE_MAX stands for no limit and is never counted down.
    std::size_t allocations_left = SIZE_MAX;  // mxMalloc calls that may still succeed
};

// The instance is built on first use, so callers do not depend on the order in which static
// objects are initialised.
Host& host() {
    static Host instance;
    return instance;
}

// A misuse of the interface by the module is a bug, not a MATLAB error.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "mex host: %s\n", what);
    std::abort();
}

const MexHostArray& checked(const mxArray* array) {
    if (array == nullptr || host().known.count(array) == 0) {
        misuse("an array pointer the host did not hand out");
    }
    return *array;
}

// Character arrays, structs and cells fall to the default of 0, so make() gives them no data
// words.
std::size_t element_size(mxClassID class_id) {
    switch (class_id) {
        case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
        case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
        case mxINT16_CLASS: case mxUINT16_CLASS: return 2;
        case mxINT8_CLASS: case mxUINT8_CLASS: case mxLOGICAL_CLASS: return 1;
        default: return 0;
    }
}

// Relies on the enum order: the numeric classes run without a gap from 6 (double) to 15 (uint64),
// which leaves logical (3) and char (4) outside.
bool numeric_class(mxClassID class_id) {
    return class_id >= mxDOUBLE_CLASS && class_id <= mxUINT64_CLASS;
}

// The raw pointer is taken before the move empties the unique_ptr. It stays valid when the vector
// grows, because only the owning pointers move, not the arrays.
mxArray* adopt(std::unique_ptr<MexHostArray> array) {
    mxArray* raw = array.get();
    host().known.insert(raw);
    host().arrays.push_back(std::move(array));
    return raw;
}

mxArray* make(mxClassID class_id, std::size_t rows, std::size_t columns) {
    auto array = std::make_unique<MexHostArray>();
    array->class_id = class_id;
    array->rows = rows;
    array->columns = columns;
    const std::size_t bytes = rows * columns * element_size(class_id);
    // Rounds up to whole words: three int32 values take 12 bytes, and (12 + 7) / 8 gives 2 words.
    // Zero bytes give no words, which is how mxGetData recognises that there is no data.
    array->words.assign((bytes + 7) / 8, 0);
    return adopt(std::move(array));
}

// Copies the bytes out instead of casting the word pointer, which would break the aliasing rules.
// There is no bounds check, so the caller must know that the element exists; mxGetScalar returns
// early for empty arrays.
template <typename T>
T element(const MexHostArray& array, std::size_t index) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(array.words.data()) + index * sizeof(T),
                sizeof(T));
    return value;
}

}  // namespace

// ---- Making arguments ------------------------------------------------------

mxArray* scalar(double value) { return doubles({value}); }

mxArray* doubles(const std::vector<double>& values) {
    mxArray* array = make(mxDOUBLE_CLASS, 1, values.size());
    if (!values.empty()) {  // an empty array has no data address to copy to
        std::memcpy(array->words.data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

mxArray* int32s(const std::vector<int32_t>& values) {
    mxArray* array = make(mxINT32_CLASS, 1, values.size());
    if (!values.empty()) {  // an empty array has no data address to copy to
        std::memcpy(array->words.data(), values.data(), values.size() * sizeof(int32_t));
    }
    return array;
}

mxArray* int64_scalar(int64_t value) {
    mxArray* array = make(mxINT64_CLASS, 1, 1);
    std::memcpy(array->words.data(), &value, sizeof value);
    return array;
}

mxArray* text(const std::string& characters) {
    mxArray* array = make(mxCHAR_CLASS, 1, characters.size());
    // The text lives here and not in words; the column count is its length in bytes.
    array->characters = characters;
    return array;
}

mxArray* logical_scalar(bool value) {
    mxArray* array = make(mxLOGICAL_CLASS, 1, 1);
    array->words[0] = value ? 1 : 0;
    return array;
}

mxArray* cell() { return make(mxCELL_CLASS, 1, 1); }

mxArray* sparse_scalar(double value) {
    mxArray* array = scalar(value);
    // Only the flag differs from a plain scalar: the value stays in the ordinary dense storage.
    array->sparse = true;
    return array;
}

mxArray* complex_scalar(double real, double imaginary) {
    mxArray* array = scalar(real);
    array->complex = true;
    (void)imaginary;  // the imaginary part is never read through this interface
    return array;
}

mxArray* numeric(mxClassID class_id, std::size_t rows, std::size_t columns) {
    if (!numeric_class(class_id)) {
        misuse("numeric() with a class that is not numeric");
    }
    return make(class_id, rows, columns);
}

mxArray* structure(const std::vector<Field>& fields) {
    mxArray* array = make(mxSTRUCT_CLASS, 1, 1);
    for (const Field& field : fields) {
        // Aborts here, where the struct is built, rather than later when the module reads the
        // field.
        checked(field.second);
        array->field_names.push_back(field.first);
        array->field_values.push_back(field.second);
    }
    return array;
}

mxArray* empty_structure(const std::vector<std::string>& names) {
    // With 0 x 0 elements every index is out of range, so mxGetField returns NULL before it would
    // look at the empty field_values.
    mxArray* array = make(mxSTRUCT_CLASS, 0, 0);
    array->field_names = names;
    return array;
}

// ---- Calling the module ----------------------------------------------------

CallResult call(int nlhs, const std::vector<const mxArray*>& arguments) {
    for (const mxArray* argument : arguments) {
        checked(argument);
    }
    // MATLAB gives the module max(nlhs, 1) output slots; one more, never to be
    // written, catches a write beyond them.
    const std::size_t visible = static_cast<std::size_t>(std::max(nlhs, 1));
    // The address of the host itself serves as the mark: it is neither NULL nor an array the host
    // handed out, so storing either of those in the extra slot shows up.
    auto* const guard = reinterpret_cast<mxArray*>(&host());
    // With nlhs 0 there is 1 visible slot and the guard is slots[1]; with nlhs 2 the guard is
    // slots[2].
    std::vector<mxArray*> slots(visible + 1, nullptr);
    slots[visible] = guard;
    std::vector<const mxArray*> prhs(arguments);

    host().printed.clear();
    host().warnings.clear();
    auto release_call_blocks = [] {
        for (auto it = host().blocks.begin(); it != host().blocks.end();) {
            if (!it->second) {
                std::free(it->first);
                // erase returns the next entry; advancing the erased iterator instead would be
                // undefined.
                it = host().blocks.erase(it);
            } else {
                ++it;
            }
        }
    };
    try {
        mexFunction(nlhs, slots.data(), static_cast<int>(prhs.size()), prhs.data());
    } catch (...) {
        // An error must release temporary blocks just as a normal return does. The guard is
        // checked on this path too, so a stray write aborts even when the module also raised an
        // error.
        release_call_blocks();
        if (slots[visible] != guard) {
            misuse("the module wrote an output slot beyond max(nlhs, 1)");
        }
        throw;
    }
    release_call_blocks();
    if (slots[visible] != guard) {
        misuse("the module wrote an output slot beyond max(nlhs, 1)");
    }
    for (std::size_t i = 0; i < visible; ++i) {
        if (slots[i] != nullptr) {
            // A non-NULL output must be an array this host made; one from elsewhere aborts here
            // rather than in the test that reads it.
            checked(slots[i]);
        }
    }
    // Drops the guard so that the caller sees only the visible slots.
    slots.pop_back();
    return CallResult{slots, host().printed, host().warnings};
}

// ---- The host's state ------------------------------------------------------

void clear_mex() {
    std::vector<void (*)()> functions;
    // The list is emptied before any function runs, so one that calls mexAtExit adds to a fresh
    // list for the next clear and does not disturb this loop.
    functions.swap(host().at_exit);
    for (auto it = functions.rbegin(); it != functions.rend(); ++it) {
        (*it)();
    }
    // Runs after the exit functions, which may still use or mxFree their blocks; those they freed
    // have already left the map and are not freed twice.
    for (auto& [block, persistent] : host().blocks) {
        (void)persistent;
        std::free(block);
    }
    host().blocks.clear();
}

void reset() {
    // Comes first because the exit functions may still use arrays, which are released below.
    clear_mex();
    host().known.clear();
    host().arrays.clear();
    host().printed.clear();
    host().allocations_left = SIZE_MAX;
}

std::size_t live_blocks() { return host().blocks.size(); }

std::size_t persistent_blocks() {
    return static_cast<std::size_t>(std::count_if(host().blocks.begin(), host().blocks.end(),
                                                  [](const auto& entry) { return entry.second; }));
}

void fail_allocations_after(std::size_t successes) { host().allocations_left = successes; }

}  // namespace mex_host

using mex_host::checked;

// ---- The MEX interface -----------------------------------------------------

extern "C" {

mxClassID mxGetClassID(const mxArray* array) { return checked(array).class_id; }

bool mxIsNumeric(const mxArray* array) { return mex_host::numeric_class(checked(array).class_id); }

bool mxIsChar(const mxArray* array) { return checked(array).class_id == mxCHAR_CLASS; }

bool mxIsStruct(const mxArray* array) { return checked(array).class_id == mxSTRUCT_CLASS; }

bool mxIsComplex(const mxArray* array) { return checked(array).complex; }

bool mxIsSparse(const mxArray* array) { return checked(array).sparse; }

size_t mxGetM(const mxArray* array) { return checked(array).rows; }

size_t mxGetN(const mxArray* array) { return checked(array).columns; }

size_t mxGetNumberOfElements(const mxArray* array) {
    const MexHostArray& a = checked(array);
    return a.rows * a.columns;
}

int mxGetString(const mxArray* array, char* buffer, mwSize length) {
    const MexHostArray& a = checked(array);
    // Must precede the other cases: there is no room even for the terminator, and length - 1 would
    // wrap around.
    if (length == 0) {
        return 1;
    }
    if (a.class_id != mxCHAR_CLASS) {
        buffer[0] = '\0';
        return 1;
    }
    // One byte is kept for the terminator: with length 4 and the text "range", 3 characters are
    // copied, the buffer holds "ran" and the result is 1.
    const std::size_t copied = std::min(a.characters.size(), static_cast<std::size_t>(length - 1));
    std::memcpy(buffer, a.characters.data(), copied);
    buffer[copied] = '\0';
    return copied == a.characters.size() ? 0 : 1;
}

double mxGetScalar(const mxArray* array) {
    const MexHostArray& a = checked(array);
    // Guards the reads below, since an empty array has no first word or character.
    if (a.rows * a.columns == 0) {
        return 0.0;
    }
    switch (a.class_id) {
        case mxDOUBLE_CLASS: return mex_host::element<double>(a, 0);
        case mxSINGLE_CLASS: return mex_host::element<float>(a, 0);
        case mxINT8_CLASS: return mex_host::element<int8_t>(a, 0);
        case mxUINT8_CLASS: return mex_host::element<uint8_t>(a, 0);
        case mxINT16_CLASS: return mex_host::element<int16_t>(a, 0);
        case mxUINT16_CLASS: return mex_host::element<uint16_t>(a, 0);
        case mxINT32_CLASS: return mex_host::element<int32_t>(a, 0);
        case mxUINT32_CLASS: return mex_host::element<uint32_t>(a, 0);
        // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all
        // exactly.
        case mxINT64_CLASS: return static_cast<double>(mex_host::element<int64_t>(a, 0));
        case mxUINT64_CLASS: return static_cast<double>(mex_host::element<uint64_t>(a, 0));
        case mxLOGICAL_CLASS: return mex_host::element<uint8_t>(a, 0) != 0 ? 1.0 : 0.0;
        // Going through unsigned char keeps codes above 127 positive where char is signed: byte
        // 0xE9 gives 233, not -23.
        case mxCHAR_CLASS: return static_cast<unsigned char>(a.characters[0]);
        default: return 0.0;
    }
}

void* mxGetData(const mxArray* array) {
    const MexHostArray& a = checked(array);
    if (a.words.empty()) {
        return nullptr;
    }
    return const_cast<uint64_t*>(a.words.data());
}

// Only the pointer type changes, no value is converted: for an int32 array the address still
// points at int32 data.
double* mxGetPr(const mxArray* array) { return static_cast<double*>(mxGetData(array)); }

mxArray* mxGetField(const mxArray* array, mwIndex index, const char* name) {
    const MexHostArray& a = checked(array);
    if (a.class_id != mxSTRUCT_CLASS || index >= a.rows * a.columns) {
        return nullptr;
    }
    const std::size_t fields = a.field_names.size();
    for (std::size_t f = 0; f < fields; ++f) {
        if (a.field_names[f] == name) {
            // Values are stored element by element: with 3 fields, field 2 of element 1 is at 1 *
            // 3 + 2 = 5. If a name occurs twice, the first match is returned.
            return const_cast<mxArray*>(a.field_values[index * fields + f]);
        }
    }
    return nullptr;
}

mxArray* mxCreateNumericMatrix(mwSize rows, mwSize columns, mxClassID class_id,
                               mxComplexity complexity) {
    if (!mex_host::numeric_class(class_id)) {
        mex_host::misuse("mxCreateNumericMatrix with a class that is not numeric");
    }
    mxArray* array = mex_host::make(class_id, rows, columns);
    // Records the flag only; no storage is set aside for an imaginary part.
    array->complex = complexity == mxCOMPLEX;
    return array;
}

mxArray* mxCreateDoubleScalar(double value) { return mex_host::scalar(value); }

void* mxMalloc(size_t size) {
    std::size_t& left = mex_host::host().allocations_left;
    void* block = nullptr;
    if (left > 0) {
        // Counts down only when a limit is set: after fail_allocations_after(2), two calls pass
        // this point and the third throws.
        if (left != SIZE_MAX) {
            --left;
        }
        // malloc(0) may return NULL, which would be mistaken below for exhausted memory.
        block = std::malloc(size == 0 ? 1 : size);
    }
    if (block == nullptr) {
        throw mex_host::MexError("mexHost:outOfMemory", "Out of memory");
    }
    // Starts as not persistent, so call() frees it at the end unless mexMakeMemoryPersistent
    // changes the flag.
    mex_host::host().blocks.emplace(block, false);
    return block;
}

void mxFree(void* block) {
    if (block == nullptr) {
        return;
    }
    // Forgetting the block doubles as the ownership check: a second mxFree of the same block finds
    // no entry and aborts instead of freeing twice.
    if (mex_host::host().blocks.erase(block) == 0) {
        mex_host::misuse("mxFree of a block the host did not hand out");
    }
    std::free(block);
}

void mexMakeMemoryPersistent(void* block) {
    auto found = mex_host::host().blocks.find(block);
    if (found == mex_host::host().blocks.end()) {
        mex_host::misuse("mexMakeMemoryPersistent of a block the host did not hand out");
    }
    found->second = true;
}

}  // extern "C"

namespace {

// printf-style formatting into a string of whatever length it needs.
std::string formatted(const char* format, va_list arguments) {
    va_list again;
    // The first vsnprintf uses up arguments, so the second pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    // One byte more than the length, for the terminator that vsnprintf writes: "%d" with 42 gives
    // length 2 and a 3-byte buffer, and pop_back leaves "42". A negative length, meaning a
    // formatting error, counts as 0.
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    return text;
}

}  // namespace

extern "C" {

int mexAtExit(void (*function)(void)) {
    // Registering a function twice makes clear_mex() run it twice.
    mex_host::host().at_exit.push_back(function);
    return 0;
}

int mexPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    mex_host::host().printed += line;
    return static_cast<int>(line.size());
}

void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string message = formatted(format, arguments);
    va_end(arguments);
    (void)message;
    mex_host::host().warnings.push_back(identifier);
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string message = formatted(format, arguments);
    va_end(arguments);
    // Thrown after va_end, which the unwinding would otherwise skip. The exception holds its own
    // copies of the texts, so they outlive the module's buffers.
    throw mex_host::MexError(identifier, message);
}

}  // extern "C"
