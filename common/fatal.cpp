// The fatal funnel and the allocators built on it.
#include "common/fatal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

TarnwickFatalHandler fatal_handler = nullptr;
thread_local TarnwickFatalHandler thread_fatal_handler = nullptr;

}  // namespace

extern "C" TarnwickFatalHandler tarnwick_set_fatal_handler(TarnwickFatalHandler handler) {
    TarnwickFatalHandler previous = fatal_handler;
    fatal_handler = handler;
    return previous;
}

extern "C" TarnwickFatalHandler tarnwick_set_thread_fatal_handler(TarnwickFatalHandler handler) {
    TarnwickFatalHandler previous = thread_fatal_handler;
    thread_fatal_handler = handler;
    return previous;
}

extern "C" void tarnwick_fatal(TarnwickFatal kind, const char* message) {
    if (thread_fatal_handler != nullptr) {
        thread_fatal_handler(kind, message);  // the thread's own handler comes first
    }
    if (fatal_handler != nullptr) {
        fatal_handler(kind, message);  // a host handler leaves by its own error path
    }
    std::fputs(message, stderr);
    std::exit(1);
}

extern "C" void* safe_malloc(size_t size) {
    // malloc(0) may legitimately return NULL; ask for one byte so that an
    // empty array is still a valid block and never looks like a failure.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        char message[64];
        std::snprintf(message, sizeof message, "Unable to allocate %" PRIu64 " bytes\n",
                      static_cast<uint64_t>(size));
        tarnwick_fatal(TARNWICK_FATAL_OUT_OF_MEMORY, message);
    }
    return block;
}

extern "C" int32_t* int_alloc(int32_t n) {
    // Widen with the sign first, so a negative count becomes an impossible request.
    const int64_t bytes = static_cast<int64_t>(n) * 4;
    return static_cast<int32_t*>(safe_malloc(static_cast<size_t>(bytes)));
}
