/*
 * Turns a growing count of finished sweeps into a redrawn bar or occasional lines. The caller
 * reports counts in rising order, up to the total and not beyond, then calls finish once.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <string>

namespace tarnwick {

Progress::Progress(std::size_t total, std::FILE* stream, bool quiet)
    : total_(total), stream_(stream), quiet_(quiet), terminal_(isatty(fileno(stream)) == 1),
      started_(std::chrono::steady_clock::now()) {}

void Progress::update(std::size_t done) {
    if (quiet_ || total_ == 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (terminal_) {
        // Redraw at most 200 times over the run.
        if (done != total_ && done - last_drawn_ < total_ / 200 + 1) return;
        last_drawn_ = done;
        constexpr std::size_t kWidth = 40;
        const std::size_t filled = done * kWidth / total_;
        const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, ' ');
        std::fprintf(stream_, "\r[%s] %zu/%zu sweeps  %.1f s", bar.c_str(), done, total_, seconds);
        std::fflush(stream_);
        return;
    }
    // Rounds down: 10 of 25 gives 4, printed as 40%. Remembering the last tenth prints it only
    // once.
    const std::size_t tenth = done * 10 / total_;
    if (tenth > last_tenth_) {
        last_tenth_ = tenth;
        std::fprintf(stream_, "%zu/%zu sweeps (%zu%%), %.1f s\n", done, total_, tenth * 10, seconds);
        std::fflush(stream_);
    }
}

void Progress::finish() {
    if (!quiet_ && terminal_ && total_ > 0) std::fprintf(stream_, "\n");
}

}  // namespace tarnwick
