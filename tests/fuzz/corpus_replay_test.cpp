// Replays the committed corpus of one fuzz target through its entry point:
// the seeds and every input that once found a fault. The target's own
// checks end the program on a fault (and the sanitizer build adds its
// checks), so each input must come back with 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TARNWICK_FUZZ_CORPUS)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// TARNWICK_FUZZ_SUITE names the target's suite, e.g. GatewayFuzzerCorpus.
TEST(TARNWICK_FUZZ_SUITE, EveryInputRunsClean) {
    const std::vector<std::filesystem::path> files = corpus_files();
    ASSERT_FALSE(files.empty()) << "no corpus in " << TARNWICK_FUZZ_CORPUS;
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

}  // namespace
