// Progress of a long run on standard error: a bar that redraws itself on a
// terminal, plain lines at every tenth of the work otherwise (logs, pipes).
#ifndef TARNWICK_TOOLS_PROGRESS_H
#define TARNWICK_TOOLS_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace tarnwick {

class Progress {
public:
    // The bar when stream is a terminal; quiet prints nothing at all.
    Progress(std::size_t total, std::FILE* stream, bool quiet = false);
    void update(std::size_t done);
    // Ends the bar's line.
    void finish();

private:
    std::size_t total_;
    std::FILE* stream_;
    bool quiet_;
    bool terminal_;
    std::size_t last_tenth_ = 0;
    std::size_t last_drawn_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TOOLS_PROGRESS_H
