// How many threads the searches run on: the one place above the core where
// the TARNWICK_THREADS environment variable is read.
#ifndef TARNWICK_SLAM_THREAD_SETTING_H
#define TARNWICK_SLAM_THREAD_SETTING_H

#include <cstdint>

namespace tarnwick {

// requested when it is 1 or more; otherwise (0, the default: "choose for
// me") TARNWICK_THREADS when it holds a whole number of 1 or more; otherwise
// one thread per hardware thread. The count never changes a result, only how
// fast it comes.
int32_t resolve_thread_count(int32_t requested);

// The same rule with the variable's value given (nullptr when it is unset).
int32_t resolve_thread_count(int32_t requested, const char* environment_value);

}  // namespace tarnwick

#endif  // TARNWICK_SLAM_THREAD_SETTING_H
