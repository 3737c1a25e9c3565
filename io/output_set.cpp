/*
 * Collects a run's outputs in hidden temporary files and moves them to their final names in one
 * short step at the end. add() opens a descriptor per output and wraps it in a buffered stream,
 * and commit() first finishes every descriptor and then renames. abandon() is the way back, called
 * by the destructor and by a failing commit(). Each temporary name is also copied into a fixed
 * global table while a slot is free, because the signal handler cannot reach the sets themselves.
 * An output's partial name and slot are cleared as soon as its rename succeeds, which keeps later
 * cleanup off finished files.
 */
#include "io/output_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <streambuf>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

std::runtime_error write_error(const std::string& path, int error) {
    return std::runtime_error(path + ": cannot write the file (" + std::strerror(error) + ")");
}

// A stream buffer over a file descriptor that keeps the first write error.
class FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd) { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
    int error() const { return error_; }

protected:
    // Called when the 64 KiB array is full: it is drained first, so there is room for c
    // afterwards. After a failed write it reports eof, which makes the stream go bad instead of
    // dropping text silently.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    // Writes out all that is pending, going on after short writes and interrupted calls. The first
    // error sticks: later calls return at once, so a disk that fills up and is then freed cannot
    // leave a hole in the middle of the file.
    bool drain() {
        if (error_ != 0) return false;
        const char* at = pbase();
        while (at < pptr()) {
            const ssize_t written = ::write(fd_, at, static_cast<size_t>(pptr() - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // A write of 0 bytes sets no errno, so EIO stands in for it and error_ stays
                // non-zero.
                error_ = written < 0 ? errno : EIO;
                return false;
            }
            at += written;
        }
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        return true;
    }

    int fd_;
    int error_ = 0;
    std::array<char, 1 << 16> bytes_{};
};

// The temporary files not yet renamed, for the signal handler: fixed slots
// that it can read without allocating.
constexpr size_t kSlots = 64;
// The handler trusts path only while used is true, so path has to be complete before the flag is
// set.
struct Slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
std::array<Slot, kSlots> g_partial;

int claim_slot(const std::string& path) {
    // The terminating zero must fit as well, hence >=. A longer path gets no slot, as when the
    // table is full.
    if (path.size() >= PATH_MAX) return -1;
    for (size_t i = 0; i < kSlots; ++i) {
        if (g_partial[i].used.load()) continue;
        std::memcpy(g_partial[i].path, path.c_str(), path.size() + 1);
        g_partial[i].used.store(true);
        return static_cast<int>(i);
    }
    return -1;  // more than kSlots at once: those are only removed by the destructor
}

// Takes the -1 of an output without a slot, so callers need not test for it.
void release_slot(int slot) {
    if (slot >= 0) g_partial[static_cast<size_t>(slot)].used.store(false);
}

// Runs in signal context, so it keeps to calls that POSIX allows there: unlink, signal and raise.
// With the default action restored, the raised signal ends the process, and the parent sees a
// death by that signal rather than a normal exit.
extern "C" void remove_partial_and_reraise(int signal_number) {
    for (Slot& slot : g_partial) {
        if (slot.used.load()) ::unlink(slot.path);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Holds SIGINT, SIGTERM and SIGHUP back while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    // Puts back the caller's mask rather than unblocking the three signals, so one that was
    // blocked before stays blocked. A signal that arrived meanwhile is delivered here.
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

mode_t new_file_mode() {
    // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask of
    // 022 gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// The order of the members matters: slot is computed from partial, buffer takes fd and stream
// points to buffer, so each must be declared after what it uses.
struct OutputSet::Output {
    std::string path;      // the final name
    std::string key;       // the final name made absolute, to find twins
    std::string partial;   // the temporary file; empty when written directly
    int fd = -1;
    int slot = -1;
    FdBuffer buffer;
    std::ostream stream;

    Output(std::string final_path, std::string canonical, std::string temporary, int descriptor)
        : path(std::move(final_path)), key(std::move(canonical)), partial(std::move(temporary)), fd(descriptor),
          slot(partial.empty() ? -1 : claim_slot(partial)), buffer(fd), stream(&buffer) {}
};

OutputSet::OutputSet() = default;

OutputSet::~OutputSet() {
    // After a commit() that failed, abandon() runs a second time here; it finds closed
    // descriptors, empty names and no folders, and does nothing.
    if (!committed_) abandon();
}

std::ostream& OutputSet::add(const std::string& path) {
    std::error_code ignored;
    const fs::path target(path);
    std::error_code unresolved;
    // Resolves links and dots in the part of the path that exists, so "out/a.csv" and
    // "./out/a.csv" give the same key even before the file is there.
    fs::path resolved = fs::weakly_canonical(fs::absolute(target), unresolved);
    if (unresolved) resolved = fs::absolute(target).lexically_normal();
    const std::string key = resolved.string();
    for (const auto& output : outputs_) {
        if (output->key == key) {
            throw std::runtime_error(path + ": given for two outputs (" + output->path + " and " + path + ")");
        }
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The folders this set creates, deepest first, to remove again if the
    // run fails before anything is in them.
    std::vector<std::string> missing;
    // Walks up until a folder exists: for /data/a/b with only /data present, it notes /data/a/b
    // and then /data/a. This must come before create_directories, after which nothing would be
    // missing.
    for (fs::path f = fs::absolute(folder); !f.empty() && !fs::exists(f, ignored); f = f.parent_path()) {
        missing.push_back(f.string());
        if (f == f.parent_path()) break;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw std::runtime_error(folder.string() + ": cannot create the folder (" + error.message() + ")");
    created_folders_.insert(created_folders_.end(), missing.begin(), missing.end());

    struct stat existing {};
    // Opened without O_CREAT or O_TRUNC, as the target is already there. The empty partial name
    // makes commit() skip its fsync and rename. A directory also comes this way and fails at open.
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw write_error(path, errno);
        outputs_.push_back(std::make_unique<Output>(path, key, "", fd));
        return outputs_.back()->stream;
    }
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + name.
    std::string hidden_name = ".";
    hidden_name += target.filename().string();
    hidden_name += ".partial-XXXXXX";
    // In the same folder as the target, so that the rename stays within one file system and
    // replaces the old file in one step.
    std::string partial = (folder / hidden_name).string();
    // Replaces the X's in partial itself, so partial then holds the real name. The file is created
    // with mode 0600, which the fchmod widens to what an ordinary new file would get.
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) throw write_error(path, errno);
    ::fchmod(fd, new_file_mode());
    outputs_.push_back(std::make_unique<Output>(path, key, partial, fd));
    // The reference stays valid when outputs_ grows, because the vector holds pointers and the
    // Output itself does not move.
    return outputs_.back()->stream;
}

void OutputSet::retire(const std::string& path) { retired_.push_back(path); }

void OutputSet::commit() {
    // First pass: no file is renamed until every output has been flushed, synced and closed, so a
    // full disk shows up while the old files are still in place.
    for (const auto& output : outputs_) {
        output->stream.flush();
        int error = output->buffer.error();
        if (error == 0 && !output->partial.empty() && ::fsync(output->fd) != 0) error = errno;
        if (::close(output->fd) != 0 && error == 0) error = errno;
        // Marked closed even if close failed, so that abandon() does not close a number that may
        // by then belong to another file.
        output->fd = -1;
        // The stream can be bad without a failed write, for instance when the code filling it set
        // the state; no errno exists then.
        if (error == 0 && !output->stream) error = EIO;
        if (error != 0) {
            abandon();
            throw write_error(output->path, error);
        }
    }
    std::set<std::string> folders;
    {
        const SignalsHeld held;
        for (const auto& output : outputs_) {
            if (output->partial.empty()) continue;
            if (::rename(output->partial.c_str(), output->path.c_str()) != 0) {
                // Saved first, because the calls in abandon() may overwrite errno.
                const int error = errno;
                abandon();
                throw write_error(output->path, error);
            }
            release_slot(output->slot);
            output->slot = -1;
            output->partial.clear();
            fs::path folder = fs::path(output->path).parent_path();
            // A bare file name has no parent path and lies in the current folder. The set keeps
            // each folder once, so it is synced once.
            folders.insert(folder.empty() ? "." : folder.string());
        }
        // Only after all renames succeeded. The result is ignored, since a retired file need not
        // exist.
        for (const std::string& path : retired_) ::unlink(path.c_str());
        committed_ = true;
    }
    // The renames themselves reach the disk with their folders.
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

void OutputSet::abandon() noexcept {
    for (const auto& output : outputs_) {
        if (output->fd >= 0) ::close(output->fd);
        output->fd = -1;
        if (!output->partial.empty()) ::unlink(output->partial.c_str());
        release_slot(output->slot);
        output->slot = -1;
        output->partial.clear();
    }
    // Deepest first; rmdir removes only what is empty.
    std::sort(created_folders_.begin(), created_folders_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A folder's path is longer than its parent's, so sorting by length takes children first. The
    // temporary files are already gone, and a folder that holds anything else stays.
    for (const std::string& folder : created_folders_) ::rmdir(folder.c_str());
    created_folders_.clear();
}

void remove_partial_outputs_on_signal() {
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(s, nullptr, &previous);
        // A signal the parent chose to ignore stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;  // e.g. under nohup
        struct sigaction action {};
        action.sa_handler = remove_partial_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(s, &action, nullptr);
    }
}

}  // namespace tarnwick
