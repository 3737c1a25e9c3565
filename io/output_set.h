// The files one run writes, replaced all together or not at all. Each
// output goes to a temporary file beside its final name; commit() flushes,
// syncs and closes every one of them, checking each step, and only when all
// are complete renames them into place, with the stopping signals held back
// for those few renames. A run that fails or is stopped before then leaves
// the previous complete set (or none), never a mixed or a cut one: the set
// abandoned by an exception is removed by the destructor, and the one of a
// run stopped by SIGINT, SIGTERM or SIGHUP by remove_partial_outputs_on_signal.
//
// An output that names something other than a regular file (/dev/null,
// /dev/stdout, a pipe) is written to directly: there is nothing to rename.
#ifndef TARNWICK_IO_OUTPUT_SET_H
#define TARNWICK_IO_OUTPUT_SET_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick {

class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // The stream of a new output to path, whose folder is created when
    // missing. Throws std::runtime_error naming the file when it cannot be
    // started, or when another output of the set goes to the same file.
    std::ostream& add(const std::string& path);

    // A file that belongs to the set but that this run does not write: it
    // is removed at commit, so that none of an older run is left beside the
    // new ones.
    void retire(const std::string& path);

    // Completes every output and renames them into place; once. Throws
    // std::runtime_error naming the file whose write or close failed; no
    // output is renamed then, and the temporary files are removed.
    void commit();

private:
    struct Output;
    void abandon() noexcept;

    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<std::string> retired_;
    std::vector<std::string> created_folders_;  // removed again if still empty
    bool committed_ = false;
};

// Installs handlers of SIGINT, SIGTERM and SIGHUP that remove the temporary
// files of every set not yet committed, then end the process as the signal
// would have. Call once, early in main.
void remove_partial_outputs_on_signal();

}  // namespace tarnwick

#endif  // TARNWICK_IO_OUTPUT_SET_H
