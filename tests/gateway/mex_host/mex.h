/* The MEX and array interface of the in-process test host.
 *
 * The gateway (gateway/mex_tarnwick.cpp) is compiled against this header for
 * the GoogleTest programs and fuzz targets, and against the real host's
 * mex.h for the Octave and MATLAB modules. It declares only the operations
 * the gateway calls, each with the behaviour a real host documents for it;
 * mex_host.h adds the test side (making arguments, calling mexFunction,
 * resetting the host).
 *
 * Every array is owned by the host and lives until mex_host::reset(). A
 * pointer the host did not hand out, passed to any operation here, aborts
 * the process: that is a bug in the caller, never a MATLAB-level error. */
#ifndef TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_H
#define TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MexHostArray mxArray; /* opaque */
typedef size_t mwSize;               /* dimensions */
typedef size_t mwIndex;              /* element indices */

/* Class identifiers, numbered as in the MEX interface (14 int64, 9 uint8). */
typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* The module's entry point, defined by the gateway. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* ---- Reading arrays ------------------------------------------------------ */

/* The class of the array. */
mxClassID mxGetClassID(const mxArray* array);

/* True for the ten numeric classes (double, single, the eight integers). */
bool mxIsNumeric(const mxArray* array);
bool mxIsChar(const mxArray* array);
bool mxIsStruct(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);

/* Rows, columns and rows x columns (for a struct: its number of elements). */
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
size_t mxGetNumberOfElements(const mxArray* array);

/* Copies the text of a character array into buffer as a terminated 8-bit
 * string of at most length - 1 characters. Returns 0 when the whole text
 * fitted, 1 when it was cut or the array holds no characters (the buffer then
 * holds the empty string). */
int mxGetString(const mxArray* array, char* buffer, mwSize length);

/* The first element's real part as a double, whatever the numeric class;
 * 1 or 0 for a logical, the character code for a char; 0 for an empty
 * array, a struct or a cell. */
double mxGetScalar(const mxArray* array);

/* The address of the first real data element, whatever the class; NULL for
 * an empty array, a struct or a cell. */
double* mxGetPr(const mxArray* array);
void* mxGetData(const mxArray* array);

/* The array held in field name of struct element index; NULL when the array
 * is not a struct, has no such element or no such field. */
mxArray* mxGetField(const mxArray* array, mwIndex index, const char* name);

/* ---- Making arrays ------------------------------------------------------- */

/* A new rows x columns numeric matrix of the class, every element 0. */
mxArray* mxCreateNumericMatrix(mwSize rows, mwSize columns, mxClassID class_id,
                               mxComplexity complexity);

/* A new 1x1 double holding value. */
mxArray* mxCreateDoubleScalar(double value);

/* ---- Memory -------------------------------------------------------------- */

/* A block of size bytes. It is released when the current mexFunction call
 * ends unless it is made persistent first. When the host has no memory left
 * the call ends with a host error, as a real host does: never NULL. */
void* mxMalloc(size_t size);

/* Releases a block from mxMalloc, persistent or not; NULL does nothing. */
void mxFree(void* block);

/* Keeps a block from mxMalloc beyond the end of the call, until mxFree or
 * until the host clears the module (mex_host::clear_mex). */
void mexMakeMemoryPersistent(void* block);

/* Registers function to run when the module is cleared; returns 0. */
int mexAtExit(void (*function)(void));

/* ---- Text and errors ----------------------------------------------------- */

/* Formats like printf into the host's command window (mex_host::printed). */
int mexPrintf(const char* format, ...);

/* A MATLAB-level warning: identifier and the formatted message, kept for the
 * test (mex_host::CallResult::warnings); the call goes on. */
void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...);

/* Ends the current mexFunction call with a MATLAB-level error: identifier and
 * the formatted message. The host throws mex_host::MexError, which unwinds
 * through mexFunction as a real host's error would. Never returns. */
#ifdef __cplusplus
[[noreturn]]
#endif
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_TESTS_GATEWAY_MEX_HOST_MEX_H */
