/* Tarnwick's SLAM core: records, constants and the C-ABI functions.
 *
 * One sweep flows through it like this:
 *
 *   distances (int32 mm) --scan_update--> Scan (points, robot frame)
 *   start pose --rmhc_position_search--> best pose (scored by distance_scan_to_map)
 *   Map (16-bit pixels) <--map_update-- scan at the best pose
 *   Map --map_get--> 8-bit image
 *
 * Records are plain structs that the caller allocates and an init function
 * fills in place; the arrays inside them come from the process heap and
 * belong to the record. No function validates its arguments or returns an
 * error code: each states the limits its caller must respect. The only
 * failures are the two fatal conditions of common/fatal.h.
 *
 * Units are part of names: _mm millimetres, _degrees degrees, _hz per second.
 * TARNWICK_MACOS_VARIANT (common/variant.h) selects the macOS layout, in
 * which the laser parameters travel as a record of their own. */
#ifndef TARNWICK_CORE_BRENNIC_H
#define TARNWICK_CORE_BRENNIC_H

#include <stddef.h>
#include <stdint.h>

#include "common/fatal.h"
#include "random/random.h"
#include "common/variant.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel and point values: 16-bit in the map, 32-bit in the scan. */
enum {
    OBSTACLE_VALUE = 0,
    FREE_VALUE = 65500,
    UNEXPLORED_VALUE = 32750 /* every pixel of a new map; never in a scan */
};

/* Capacities of the buffers the description functions write into,
 * terminator included. map_string's line fits whenever size_meters is below
 * 10^40 (a longer one is cut); scan_string writes at most its 54 bytes
 * (two counts of at most 11 characters and 31 fixed ones); laser_string's
 * line, whose four fixed-point numbers may each run to 315 characters,
 * always fits its own capacity. */
enum {
    TARNWICK_LINE_CAPACITY = 100,
    TARNWICK_SCAN_LINE_CAPACITY = 54,
    TARNWICK_LASER_LINE_CAPACITY = 1536
};

/* Limits the callers respect. The largest map side keeps every pixel index
 * (size_pixels^2 - 1) within 31 bits; the quality is an obstacle weight in
 * 256ths. */
enum { TARNWICK_MAX_MAP_PIXELS = 46340, TARNWICK_MAX_QUALITY = 256 };

/* A pose in the map's world frame: millimetres and degrees. */
typedef struct Position {
    double x_mm;
    double y_mm;
    double theta_degrees;
} Position;

/* A square occupancy grid. Pixel (x, y) is pixels[y * size_pixels + x]; the
 * world point (X, Y) mm lies at column roundup(X * scale), row
 * roundup(Y * scale), so the world origin is the centre of pixel (0, 0). */
typedef struct Map {
    uint16_t* pixels;           /* size_pixels^2 values, row by row; owned */
    int32_t size_pixels;        /* 1 to TARNWICK_MAX_MAP_PIXELS */
    double size_meters;         /* positive and finite */
    double scale_pixels_per_mm; /* size_pixels / (size_meters * 1000) */
} Map;

/* The range finder's parameters. */
typedef struct Laser {
    int32_t scan_size;               /* beams per sweep */
    double scan_rate_hz;             /* sweeps per second */
    double detection_angle_degrees;  /* angle from first to last sample direction */
    double distance_no_detection_mm; /* where a beam without echo puts free space */
    int32_t detection_margin;        /* beams left out at both ends; 0 or more */
    double offset_mm;                /* stored and displayed only */
} Laser;

/* One sweep as points in the robot's frame. Capacity P = scan_size * span
 * for the point arrays and P + 4 for the obstacle arrays, fixed at creation. */
typedef struct Scan {
    double* point_x_mm;  /* P elements */
    double* point_y_mm;  /* P elements */
    int32_t* point_value; /* OBSTACLE_VALUE or FREE_VALUE per point */
    int32_t point_count; /* points written by the last update */
    int32_t span;        /* points generated per beam */
#if !TARNWICK_MACOS_VARIANT
    Laser laser;
#endif
    float* obstacle_x_mm;   /* P + 4 elements: obstacle points in single precision */
    float* obstacle_y_mm;   /* P + 4 elements */
    int32_t obstacle_count; /* obstacle points written by the last update */
} Scan;

/* ---- Map ---------------------------------------------------------------- */

/* Fills map with size_pixels^2 pixels of UNEXPLORED_VALUE. size_pixels 1 to
 * TARNWICK_MAX_MAP_PIXELS; size_meters positive and finite. */
void map_init(Map* map, int32_t size_pixels, double size_meters);

/* Releases the pixel array; the record is unusable until map_init again. */
void map_free(Map* map);

/* "size = %d x %d pixels | = %f meters" into line, which holds at least
 * TARNWICK_LINE_CAPACITY characters. */
void map_string(char* line, Map map);

/* The 8-bit image: data[i] = pixels[i] >> 8, size_pixels^2 bytes. */
void map_get(const Map* map, uint8_t* data);

/* The inverse: pixels[i] = data[i] * 256 (the low byte becomes 0). */
void map_set(Map* map, const uint8_t* data);

/* Blends every ray of scan, laid at position, into the pixels: toward free
 * space along the ray and, around each obstacle point, toward the obstacle
 * value over an error gradient half the hole width deep. quality is the
 * obstacle weight in 256ths (0 to TARNWICK_MAX_QUALITY); free points weigh
 * quality / 4.
 * A ray whose gradient has no width is fatal (increase hole_width_mm). */
void map_update(Map* map, const Scan* scan, Position position, int32_t quality,
                double hole_width_mm);

/* ---- Scan --------------------------------------------------------------- */

#if TARNWICK_MACOS_VARIANT
/* Allocates the arrays for scan_size * span points (a 32-bit product that
 * must not be negative) and sets both counts to 0. */
void scan_init(Scan* scan, int32_t scan_size, int32_t span);

/* "scan_size=%d | scan_rate=%3.3f hz | ..." into line, which holds at least
 * TARNWICK_LASER_LINE_CAPACITY characters. */
void laser_string(char* line, Laser laser);
#else
/* Allocates the arrays for scan_size * span points (a 32-bit product that
 * must not be negative), stores the laser parameters unchanged and sets
 * both counts to 0. */
void scan_init(Scan* scan, int32_t span, int32_t scan_size, double scan_rate_hz,
               double detection_angle_degrees, double distance_no_detection_mm,
               int32_t detection_margin, double offset_mm);
#endif

/* Releases the five arrays; not the record. */
void scan_free(Scan* scan);

/* "%d obstacle points | %d free points" into line, which holds at least
 * TARNWICK_SCAN_LINE_CAPACITY characters. */
void scan_string(char* line, Scan scan);

/* Turns one sweep into motion-corrected points, replacing the last sweep's.
 * distances_mm holds at least scan_size - detection_margin entries; a 0 is a
 * beam without echo (free space at distance_no_detection_mm), a distance
 * above half the hole width an obstacle, anything else no point. 360 *
 * scan_rate_hz must be at least 1 and below 2^31. */
#if TARNWICK_MACOS_VARIANT
void scan_update(Scan* scan, const int32_t* distances_mm, double hole_width_mm,
                 double speed_mm_per_s, double turn_rate_degrees_per_s, Laser laser);
#else
void scan_update(Scan* scan, const int32_t* distances_mm, double hole_width_mm,
                 double speed_mm_per_s, double turn_rate_degrees_per_s);
#endif

/* ---- Position search ---------------------------------------------------- */

/* The mean pixel under the scan's obstacle points laid at position, times
 * 1024 and truncated: lower is a better fit. -1 when no obstacle point falls
 * on the map (an empty scan, a free-only scan, an off-map or non-finite pose). */
int32_t distance_scan_to_map(const Map* map, const Scan* scan, Position position);

/* Random-mutation hill climbing from start: candidates drawn from normal
 * distributions around a centre, kept when strictly better, the deviations
 * halved at each narrowing; ends after iteration_limit failures without an
 * improvement. An iteration_limit of 0 or less returns start without a draw.
 * Reads map and scan, advances randomizer by three draws per pass. */
#if TARNWICK_MACOS_VARIANT
Position rmhc_position_search(Position start, Laser laser, const Map* map, const Scan* scan,
                              double deviation_xy_mm, double deviation_theta_degrees,
                              int32_t iteration_limit, Randomizer* randomizer);
#else
Position rmhc_position_search(Position start, const Map* map, const Scan* scan,
                              double deviation_xy_mm, double deviation_theta_degrees,
                              int32_t iteration_limit, Randomizer* randomizer);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CORE_BRENNIC_H */
