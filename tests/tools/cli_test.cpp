// The `tarnwick` program itself, run as a user runs it: exit statuses, the
// error prefix on stderr, option conflicts, and simulate, slam and evaluate
// end to end. TARNWICK_CLI names the program of this record layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/temp_dir.h"

// Runs the built program as a child process and judges it by its exit status, its two captured
// streams and the files it leaves. run_tool is the one way in: with_paths first turns the
// placeholder words of the case table into real paths, and figure reads numbers back out of a
// printed report. A ToolRun holds the text of the streams, because the next run in the same
// directory overwrites the files they were captured in. Sweep logs and trajectories pass from one
// command to the next through a TempDir. environ is handed on so that the child inherits the
// test's environment.
extern char** environ;

namespace {

using tarnwick::testing::TempDir;

const std::string kSampleLog = std::string(TARNWICK_SOURCE_DIR) + "/data/sample.log";
const std::string kSampleTruth = std::string(TARNWICK_SOURCE_DIR) + "/data/sample_truth.csv";

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string
// and fails no test by itself, so callers check the exit status first.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ToolRun {
    int status = -1;  // the exit status; -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// Runs the tool with arguments, its stdout and stderr into files of dir.
ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& arguments) {
    // The names are the same for every run in dir, and O_TRUNC below empties what the run before
    // left.
    const std::string out_file = dir.path() + "/stdout.txt";
    const std::string err_file = dir.path() + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions are carried out in the child before the program starts, so descriptors 1 and 2
    // change there and the test's own output stays where it was.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv needs writable strings, so the words are copied here, with the program's path as the
    // first one.
    std::vector<std::string> words{TARNWICK_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken only once words is complete: a later insertion could move the strings
    // and leave argv dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    // posix_spawn returns the error number itself, 0 on success, and takes the path as given,
    // without a search through PATH.
    const int spawned = posix_spawn(&pid, TARNWICK_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded,
        // and the caller gets status -1 with both texts empty.
        ADD_FAILURE() << "cannot start " << TARNWICK_CLI;
        return run;
    }
    int wait_status = 0;
    // The output files are complete only once the program has ended, so they are read after the
    // wait.
    waitpid(pid, &wait_status, 0);
    // A program killed by a signal leaves status at -1, which no case expects, so a crash cannot
    // pass for an error exit.
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

std::string describe(const std::vector<std::string>& arguments) {
    std::string line = "tarnwick";
    for (const std::string& a : arguments) line += " " + a;
    return line;
}

// Words standing for files the test makes: replaced by their paths.
std::vector<std::string> with_paths(const TempDir& dir, std::vector<std::string> arguments) {
    // The table is built before any TempDir exists, hence the placeholders. arguments is a copy,
    // so the table keeps them for the next run.
    for (std::string& a : arguments) {
        if (a == "@sample") a = kSampleLog;
        if (a == "@truth") a = kSampleTruth;
        // Dropping four characters keeps the slash: "@dir/a.log" becomes the directory's path
        // followed by "/a.log".
        if (a.rfind("@dir/", 0) == 0) a = dir.path() + a.substr(4);
    }
    return arguments;
}

// A log whose second sweep line is cut short.
constexpr const char* kBadLog =
    "tarnwick-log 1\nscan_size 3\nscan_rate_hz 10\ndetection_angle_degrees 180\n"
    "distance_no_detection_mm 4000\ndetection_margin 0\noffset_mm 0\n"
    "0.0 0 0 0 1000 1000 1000\n0.1 0 0 0 1000 1000\n";

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    // It is searched for anywhere after the error prefix; a literal dot has to be escaped, as in
    // "none\\.log".
    const char* message;  // a regular expression the error line must match; empty: no error
};

// 2: the command line itself is wrong. Nothing runs, nothing is written.
// 1: the command ran and could not finish. 0: success, --help included.
const Case kCases[] = {
    {"no command", {}, 2, "A subcommand is required"},
    {"unknown option", {"slam", "@sample", "--out", "@dir/out", "--bogus"}, 2, "--bogus"},
    {"missing --out", {"slam", "@sample"}, 2, "--out is required"},
    {"missing log", {"slam", "--out", "@dir/out"}, 2, "LOG is required"},
    {"log that does not exist", {"slam", "@dir/none.log", "--out", "@dir/out"}, 2, "none\\.log"},
    {"a word for a number", {"slam", "@sample", "--out", "@dir/out", "--quality", "high"}, 2, "--quality"},
    {"--auto-size with --start-x-mm", {"slam", "@sample", "--out", "@dir/out", "--auto-size", "--start-x-mm", "5"},
     2, "--auto-size"},
    {"--auto-size with --start-y-mm", {"slam", "@sample", "--out", "@dir/out", "--start-y-mm", "5", "--auto-size"},
     2, "--auto-size"},
    {"--world without --path", {"simulate", "--out", "@dir/a.log", "--truth", "@dir/a.csv", "--world", "@sample"},
     2, "--world requires --path"},
    {"evaluate with one file", {"evaluate", "@truth"}, 2, "TRUTH or --relations is required"},
    {"a malformed log", {"slam", "@dir/bad.log", "--out", "@dir/out"}, 1, "bad\\.log:9: "},
    {"a setting the loop refuses", {"slam", "@sample", "--out", "@dir/out", "--quality", "300"}, 1,
     "quality 300"},
    {"a log where a trajectory belongs", {"evaluate", "@sample", "@truth"}, 1, "sample\\.log:[0-9]+: "},
    {"an output below a file", {"simulate", "--out", "@dir/bad.log/a.log", "--truth", "@dir/a.csv"}, 1,
     "bad\\.log"},
    {"--help", {"--help"}, 0, ""},
    {"slam --help", {"slam", "--help"}, 0, ""},
};

TEST(Cli, ExitStatusAndErrorLine) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.arguments));
        TempDir dir;
        dir.write("bad.log", kBadLog);
        const ToolRun run = run_tool(dir, with_paths(dir, c.arguments));
        EXPECT_EQ(run.status, c.status);
        // The rows with status 0 are help requests, so success here means a usage text on stdout;
        // a row for a command that really runs would need other checks.
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_NE(run.out.find("Usage:"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("Exit status: 0 success, 1 failure, 2 usage error."), std::string::npos)
                << run.out;
            continue;
        }
        // One error line, prefixed; a usage error adds where to find help.
        std::istringstream lines(run.err);
        std::string first, second, rest;
        std::getline(lines, first);
        std::getline(lines, second);
        // With '\0' as the delimiter this takes all the remaining lines at once, so any third line
        // shows up in rest.
        std::getline(lines, rest, '\0');
        EXPECT_TRUE(std::regex_search(first, std::regex("^tarnwick: error: .*" + std::string(c.message))))
            << run.err;
        EXPECT_EQ(second, c.status == 2 ? "Run with --help for more information." : "") << run.err;
        EXPECT_EQ(rest, "") << run.err;
        if (c.status == 2) {
            // A usage error has to be found before the command starts: nothing on stdout, and no
            // output directory made.
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out"));
        }
    }
}

// The first two thirds of the bundled tour, from the simulator's defaults
// but for fewer beams and sweeps, so that a test runs it in a moment.
std::vector<std::string> small_simulation(const TempDir& dir, const std::string& name, const std::string& seed) {
    // name keeps several runs in one directory apart: "a" gives a.log and a.csv.
    return {"simulate", "--out", dir.path() + "/" + name + ".log", "--truth", dir.path() + "/" + name + ".csv",
            "--seed", seed, "--beams", "90", "--log-every", "12"};
}

TEST(Cli, SimulateWritesTheSameLogForTheSameSeed) {
    TempDir dir;
    // These are ASSERTs because two failed runs would leave nothing to read, and two empty strings
    // compare equal.
    ASSERT_EQ(run_tool(dir, small_simulation(dir, "a", "3")).status, 0);
    ASSERT_EQ(run_tool(dir, small_simulation(dir, "b", "3")).status, 0);
    ASSERT_EQ(run_tool(dir, small_simulation(dir, "c", "4")).status, 0);
    const std::string a = read_file(dir.path() + "/a.log");
    EXPECT_EQ(a.rfind("tarnwick-log 1\nscan_size 90\n", 0), 0u) << a.substr(0, 60);
    EXPECT_EQ(a, read_file(dir.path() + "/b.log"));
    EXPECT_EQ(read_file(dir.path() + "/a.csv"), read_file(dir.path() + "/b.csv"));
    // Without a run that differs, a program that ignored --seed would pass as well.
    EXPECT_NE(a, read_file(dir.path() + "/c.log"));
}

// The figure a line "<label>   <number> ..." of evaluate's report gives.
double figure(const std::string& report, const std::string& label) {
    std::smatch match;
    // Group 1 ties the label to the start of a line, so the number is group 2. The label goes into
    // the pattern unescaped and must hold no characters special to a regular expression.
    if (!std::regex_search(report, match, std::regex("(^|\n)" + label + " +([-0-9.]+)"))) {
        ADD_FAILURE() << "no \"" << label << "\" in:\n" << report;
        return -1;
    }
    return std::stod(match[2].str());
}

TEST(Cli, SimulateSlamEvaluate) {
    TempDir dir;
    ASSERT_EQ(run_tool(dir, small_simulation(dir, "tour", "1")).status, 0);
    const ToolRun slam = run_tool(dir, {"slam", dir.path() + "/tour.log", "--out", dir.path() + "/out", "--quiet"});
    ASSERT_EQ(slam.status, 0) << slam.err;
    // The count follows from --log-every 12 and the simulator's defaults, and the matched poses
    // below repeat it; a change to either moves both.
    EXPECT_NE(slam.out.find("sweeps       131\n"), std::string::npos) << slam.out;
    for (const char* file : {"map.pgm", "map.yaml", "map.png", "trajectory.csv", "odometry.csv"}) {
        // file_size throws when the file is missing, which also fails the test.
        EXPECT_GT(std::filesystem::file_size(dir.path() + "/out/" + file), 0u) << file;
    }

    const std::string truth = dir.path() + "/tour.csv";
    // The estimate comes first and the truth second. Both runs use the same truth, so their errors
    // can be compared.
    const ToolRun estimate = run_tool(dir, {"evaluate", dir.path() + "/out/trajectory.csv", truth});
    const ToolRun odometry = run_tool(dir, {"evaluate", dir.path() + "/out/odometry.csv", truth});
    ASSERT_EQ(estimate.status, 0) << estimate.err;
    ASSERT_EQ(odometry.status, 0) << odometry.err;
    EXPECT_NE(estimate.out.find("matched poses     131 of 131 (truth: 131)"), std::string::npos) << estimate.out;
    // The scan matching corrects most of what odometry gets wrong.
    EXPECT_LT(figure(estimate.out, "ATE RMSE"), figure(odometry.out, "ATE RMSE") / 2) << estimate.out << odometry.out;
}

// The back end's settings are options too, and reach it: no match scores
// 2, so with that bar the sample's loops are all turned down.
TEST(Cli, TheBackEndsOptionsReachIt) {
    TempDir dir;
    const auto accepted = [&dir](const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {"slam", kSampleLog, "--out", dir.path() + "/out", "--quiet"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ToolRun run = run_tool(dir, arguments);
        EXPECT_EQ(run.status, 0) << describe(arguments) << "\n" << run.err;
        std::smatch match;
        const bool found = std::regex_search(run.out, match, std::regex("loops +([0-9]+) accepted of ([0-9]+)"));
        EXPECT_TRUE(found) << run.out;
        return found ? std::stoi(match[1]) : -1;
    };
    EXPECT_GT(accepted({}), 0);
    EXPECT_EQ(accepted({"--loop-min-score", "2"}), 0);
}

TEST(Cli, EvaluateOfTheTruthAgainstItself) {
    TempDir dir;
    const ToolRun aligned = run_tool(dir, {"evaluate", kSampleTruth, kSampleTruth});
    ASSERT_EQ(aligned.status, 0) << aligned.err;
    EXPECT_EQ(figure(aligned.out, "ATE RMSE"), 0.0);
    EXPECT_EQ(figure(aligned.out, "ATE max"), 0.0);
    EXPECT_EQ(figure(aligned.out, "RPE translation"), 0.0);
    EXPECT_NE(aligned.out.find("matched poses     391 of 391 (truth: 391)"), std::string::npos) << aligned.out;
    EXPECT_NE(aligned.out.find("alignment"), std::string::npos);
    // The same input without alignment must drop the word from the report, which shows that the
    // check above depends on the option.
    const ToolRun plain = run_tool(dir, {"evaluate", kSampleTruth, kSampleTruth, "--no-align"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("alignment"), std::string::npos) << plain.out;
}

}  // namespace
