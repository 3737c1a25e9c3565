// Sets of outputs: all of them replaced or none, whether the run completes,
// fails on a full disk, throws, or is stopped while it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "io/output_set.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A folder holding an older run's complete set of three files.
struct OldSet {
    TempDir dir;
    const std::vector<std::string> names = {"map.pgm", "map.yaml", "trajectory.csv"};
    OldSet() {
        for (const std::string& name : names) dir.write(name, "old " + name);
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    // Writes a new set into the outputs, a large one so that it is written
    // out while still incomplete.
    void write_new(OutputSet& outputs) const {
        for (const std::string& name : names) outputs.add(path(name)) << std::string(1 << 20, 'n') << name;
    }
    void expect_old() const {
        for (const std::string& name : names) EXPECT_EQ(contents(path(name)), "old " + name) << name;
    }
};

TEST(OutputSet, ReplacesTheWholeSetOnlyAtCommit) {
    const OldSet old;
    OutputSet outputs;
    old.write_new(outputs);
    old.expect_old();
    outputs.commit();
    for (const std::string& name : old.names) {
        EXPECT_EQ(contents(old.path(name)), std::string(1 << 20, 'n') + name);
    }
    EXPECT_EQ(names_in(old.dir.path()), std::set<std::string>(old.names.begin(), old.names.end()));
}

TEST(OutputSet, AnAbandonedSetLeavesTheOldOneAndNoTemporaryFile) {
    const OldSet old;
    {
        OutputSet outputs;
        old.write_new(outputs);
    }  // as when the run throws before its commit
    old.expect_old();
    EXPECT_EQ(names_in(old.dir.path()), std::set<std::string>(old.names.begin(), old.names.end()));
}

TEST(OutputSet, AWriteErrorOfAnyOutputNamesItAndRenamesNone) {
    for (size_t full = 0; full < 3; ++full) {
        const OldSet old;
        const std::string on_full_disk = old.path(old.names[full]);
        fs::remove(on_full_disk);
        fs::create_symlink("/dev/full", on_full_disk);
        OutputSet outputs;
        old.write_new(outputs);
        try {
            outputs.commit();
            ADD_FAILURE() << "committed";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(on_full_disk + ": cannot write the file"), std::string::npos)
                << error.what();
        }
        for (size_t i = 0; i < old.names.size(); ++i) {
            if (i != full) {
                EXPECT_EQ(contents(old.path(old.names[i])), "old " + old.names[i]);
            }
        }
        EXPECT_EQ(names_in(old.dir.path()), std::set<std::string>(old.names.begin(), old.names.end()));
    }
}

TEST(OutputSet, RefusesTwoOutputsToOneFile) {
    TempDir dir;
    OutputSet outputs;
    outputs.add(dir.path() + "/log");
    EXPECT_THROW(outputs.add(dir.path() + "/./log"), std::runtime_error);
}

TEST(OutputSet, AFailedSetRemovesTheFoldersItCreated) {
    TempDir dir;
    const std::string folder = dir.path() + "/new/sub";
    {
        OutputSet outputs;
        outputs.add(folder + "/map.pgm") << "data";
        outputs.add(dir.path() + "/new/other/map.yaml") << "data";
        EXPECT_TRUE(fs::is_directory(folder));
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/new"));
}

TEST(OutputSet, ARetiredFileOfTheSetGoesAtCommit) {
    const OldSet old;
    OutputSet outputs;
    outputs.add(old.path("map.pgm")) << "new";
    outputs.add(old.path("map.yaml")) << "new";
    outputs.retire(old.path("trajectory.csv"));
    outputs.commit();
    EXPECT_EQ(names_in(old.dir.path()), (std::set<std::string>{"map.pgm", "map.yaml"}));
}

// A run stopped in its write stage, by a signal it cannot catch and by one
// the tool handles: the old set stays whole either way; the handled signal
// also takes the temporary files with it, and still ends the process.
TEST(OutputSet, ARunStoppedWhileWritingLeavesTheOldSet) {
    for (const int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        const OldSet old;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            remove_partial_outputs_on_signal();
            OutputSet outputs;
            old.write_new(outputs);
            for (const std::string& name : old.names) outputs.add(old.path(name + ".more")) << "x";
            ::raise(signal_number);
            ::_exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        old.expect_old();
        const std::set<std::string> names = names_in(old.dir.path());
        for (const std::string& name : names) {
            const bool of_old_set = std::find(old.names.begin(), old.names.end(), name) != old.names.end();
            if (signal_number == SIGKILL) {
                EXPECT_TRUE(of_old_set || name.find(".partial-") != std::string::npos) << name;
            } else {
                EXPECT_TRUE(of_old_set) << name;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick
