/* The position search on several threads, with exact early rejection, and a
 * handle for the threads it runs on.
 *
 * rmhc_position_search_threaded returns the same pose and leaves the
 * Randomizer in the same state as rmhc_position_search (core/brennic.h), bit
 * for bit, whatever the number of threads. It draws the candidates of a batch
 * ahead (between two narrowings the centre and the deviations are fixed, so
 * the draws do not depend on which candidates win), scores them in parallel
 * and replays them in order through the acceptance and narrowing rules; where
 * a narrowing or the end falls inside a batch, the Randomizer goes back to
 * its state after that candidate and the rest of the batch is dropped. A
 * candidate's scoring stops as soon as its partial pixel sum proves that it
 * cannot beat the best distance known when its batch began.
 *
 * The threads belong to a TarnwickThreads handle that the caller creates and
 * frees: the core keeps no threads and reads no setting of its own. The same
 * handle serves any search over any map and scan (pose tracking, loop
 * closure, localisation on a fixed map), one search at a time.
 *
 * Unlike the core's other functions these allocate (the batch, a compact copy
 * of the scan's obstacle points) and may start threads. */
#ifndef TARNWICK_CORE_THREADED_SEARCH_H
#define TARNWICK_CORE_THREADED_SEARCH_H

#include <stdint.h>

#include "core/brennic.h"
#include "random/random.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnwickThreads TarnwickThreads;

/* A handle for thread_count threads in all, the caller's own included (1
 * starts none); 0 or less asks for one per hardware thread. Fewer when the
 * system refuses to start more or has no memory to start them, and NULL (the
 * caller's thread alone, a valid handle for every function here) when there
 * is no memory for the handle itself. Free it with
 * tarnwick_threads_free. */
TarnwickThreads* tarnwick_threads_new(int32_t thread_count);
void tarnwick_threads_free(TarnwickThreads* threads); /* NULL: nothing */

/* The threads a search on this handle runs on, the caller's included. */
int32_t tarnwick_threads_count(const TarnwickThreads* threads);

/* One per hardware thread, as the standard library reports them; 1 when it
 * cannot tell. */
int32_t tarnwick_hardware_threads(void);

/* rmhc_position_search with the same arguments, on the handle's threads (NULL:
 * on the caller's thread alone). Same result and same Randomizer state. */
Position rmhc_position_search_threaded(Position start, const Map* map, const Scan* scan,
                                       double deviation_xy_mm, double deviation_theta_degrees,
                                       int32_t iteration_limit, Randomizer* randomizer,
                                       TarnwickThreads* threads);

/* distances[i] = distance_scan_to_map(map, scan, poses[i]) for every i below
 * pose_count, on the handle's threads (NULL: the caller's alone): the scoring
 * of a grid of poses, as in a global localisation. */
void distances_scan_to_map(const Map* map, const Scan* scan, const Position* poses,
                           int32_t pose_count, int32_t* distances, TarnwickThreads* threads);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CORE_THREADED_SEARCH_H */
