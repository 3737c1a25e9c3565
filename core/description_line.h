/* The one-line descriptions of the records (map_string, laser_string):
 * bounded writes into the caller's buffer. Private to the core. */
#ifndef TARNWICK_CORE_DESCRIPTION_LINE_H
#define TARNWICK_CORE_DESCRIPTION_LINE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace tarnwick {

/* Writes one formatted line into the caller's buffer of capacity bytes,
 * terminator included; a longer line is cut. */
__attribute__((format(printf, 3, 4))) inline void write_line(char* line, size_t capacity,
                                                      const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, capacity, format, arguments);
    va_end(arguments);
}

}  // namespace tarnwick

#endif /* TARNWICK_CORE_DESCRIPTION_LINE_H */
