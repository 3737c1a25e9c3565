/* The one compile-time switch between the two deliverable layouts.
 *
 * TARNWICK_MACOS_VARIANT 1 selects the macOS layout: the laser parameters in a
 * record of their own, passed by value to scan_update and the search, and the
 * normal generator's tail logarithm taken in double precision. 0 selects the
 * Linux layout. The build defines it for every target; a consumer that builds
 * the sources by hand gets the layout of the platform it compiles for. */
#ifndef TARNWICK_RANDOM_VARIANT_H
#define TARNWICK_RANDOM_VARIANT_H

#ifndef TARNWICK_MACOS_VARIANT
#if defined(__APPLE__)
#define TARNWICK_MACOS_VARIANT 1
#else
#define TARNWICK_MACOS_VARIANT 0
#endif
#endif

#endif /* TARNWICK_RANDOM_VARIANT_H */
