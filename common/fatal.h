/* The core's one fatal funnel, and the allocators that use it.
 *
 * The core cannot continue from two conditions: a failed allocation and a ray
 * without error gradient. Both end here. By default the funnel writes the
 * message to standard error and ends the process with status 1; a host that
 * embeds the core (the MATLAB/Octave gateway) installs its own handler, which
 * must not return to the core: it raises the host's error instead (for
 * example by throwing a C++ exception that the host catches at its boundary).
 * A handler that does return falls back to the default behaviour. */
#ifndef TARNWICK_CORE_FATAL_H
#define TARNWICK_CORE_FATAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TarnwickFatal {
    TARNWICK_FATAL_OUT_OF_MEMORY = 1,
    TARNWICK_FATAL_NO_ERROR_GRADIENT = 2
} TarnwickFatal;

/* Receives the kind of condition and the full message line, newline included. */
typedef void (*TarnwickFatalHandler)(TarnwickFatal kind, const char* message);

/* Installs handler (NULL restores the default) and returns the previous one.
 * Not thread-safe: install it once, before the core is used. */
TarnwickFatalHandler tarnwick_set_fatal_handler(TarnwickFatalHandler handler);

/* Installs handler for the calling thread only (NULL removes it) and returns
 * the thread's previous one. A thread's own handler comes before the
 * process-wide one; the checked calls of core/brennic_status.h install one
 * for the length of each call, so that a condition ends that call, not the
 * process. */
TarnwickFatalHandler tarnwick_set_thread_fatal_handler(TarnwickFatalHandler handler);

/* Reports a fatal condition; never returns. */
#ifdef __cplusplus
[[noreturn]]
#endif
void tarnwick_fatal(TarnwickFatal kind, const char* message);

/* size bytes from the process heap; never returns NULL. On failure reports
 * "Unable to allocate %lu bytes\n" with the requested count. A request of 0
 * bytes yields a valid, unique block. */
void* safe_malloc(size_t size);

/* safe_malloc of n x 4 bytes, n widened with its sign first: a negative n is
 * an impossible request and fails. */
int32_t* int_alloc(int32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CORE_FATAL_H */
