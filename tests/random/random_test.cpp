// The Randomizer of random/random.h: a flat block holding the normal tables
// and the SHR3 state, its seeds, its draws and its copies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "random/random.h"
#include "random/ziggurat.h"

namespace {

// A Randomizer in test-owned raw memory, as a host allocator would hold one.
struct Block {
    std::vector<unsigned char> bytes;
    explicit Block(unsigned char fill = 0) : bytes(random_size(), fill) {}
    Randomizer* get() { return reinterpret_cast<Randomizer*>(bytes.data()); }
};

bool same_bytes(const Randomizer* a, const Randomizer* b) {
    return std::memcmp(a, b, random_size()) == 0;
}

TEST(Randomizer, IsOneFlatBlockOf1540Bytes) {
    EXPECT_EQ(random_size(), 1540u);
    EXPECT_EQ(random_size(), sizeof(Randomizer));
}

TEST(Randomizer, InitStoresTheSeedPatternAndFillsTheNormalTables) {
    uint32_t k[R4_NOR_LAYERS];
    float f[R4_NOR_LAYERS];
    float w[R4_NOR_LAYERS];
    r4_nor_setup(k, f, w);

    const struct {
        int32_t seed;
        uint32_t stored;
    } cases[] = {
        {1, 1u},
        {0, 0u},
        {-1, 4294967295u},
        {std::numeric_limits<int32_t>::min(), 2147483648u},
        {std::numeric_limits<int32_t>::max(), 2147483647u},
    };
    for (const auto& c : cases) {
        Block block(0xab);  // whatever the block held before is overwritten
        random_init(block.get(), c.seed);
        EXPECT_EQ(block.get()->seed, c.stored) << "seed " << c.seed;
        EXPECT_EQ(std::memcmp(block.get()->thresholds, k, sizeof k), 0) << "seed " << c.seed;
        EXPECT_EQ(std::memcmp(block.get()->densities, f, sizeof f), 0) << "seed " << c.seed;
        EXPECT_EQ(std::memcmp(block.get()->widths, w, sizeof w), 0) << "seed " << c.seed;
    }
}

TEST(Randomizer, FirstDrawsFromSeedOne) {
    Block block;
    Randomizer* randomizer = block.get();
    random_init(randomizer, 1);
    EXPECT_NEAR(random_normal(randomizer, 0.0, 1.0), 0.000141245, 5e-10);
    EXPECT_EQ(randomizer->seed, 270369u);
    EXPECT_NEAR(random_normal(randomizer, 0.0, 1.0), 0.0354746, 5e-8);
    EXPECT_NEAR(random_normal(randomizer, 0.0, 1.0), -1.18861, 5e-6);
}

TEST(Randomizer, DrawIsTheWidenedVariateTimesDeviationPlusMean) {
    // Means and deviations whose sum rounds, so that a fused or reordered
    // expression would show in the last bit.
    const struct {
        double mean;
        double deviation;
    } cases[] = {{0.0, 1.0}, {1000.0, 20.0}, {-12345.678, 0.1}, {0.1, 3.0e-7}, {1.0e9, 1.0e-3}, {2.5, -4.0}};
    for (const auto& c : cases) {
        Block block;
        random_init(block.get(), 42);
        uint32_t state = 42;
        for (int i = 0; i < 2000; ++i) {
            const double z = r4_nor(&state, block.get()->thresholds, block.get()->densities, block.get()->widths);
            const double product = z * c.deviation;
            const double expected = product + c.mean;
            ASSERT_EQ(random_normal(block.get(), c.mean, c.deviation), expected)
                << "mean " << c.mean << ", deviation " << c.deviation << ", draw " << i;
        }
        EXPECT_EQ(block.get()->seed, state);
    }
}

TEST(Randomizer, ZeroDeviationReturnsTheMeanAndStillAdvances) {
    Block block;
    Randomizer* randomizer = block.get();
    random_init(randomizer, 1);
    EXPECT_EQ(random_normal(randomizer, 7.25, 0.0), 7.25);
    EXPECT_EQ(randomizer->seed, 270369u);
    EXPECT_NEAR(random_normal(randomizer, 0.0, 1.0), 0.0354746, 5e-8) << "the sequence went on";
}

TEST(Randomizer, SeedZeroReturnsTheMeanForEveryFiniteDeviation) {
    Block block;
    Randomizer* randomizer = block.get();
    random_init(randomizer, 0);
    const double deviations[] = {1.0, -5.0, 1.0e300, 0.0};
    for (const double deviation : deviations) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(random_normal(randomizer, -3.5, deviation), -3.5) << "deviation " << deviation;
        }
    }
    EXPECT_EQ(randomizer->seed, 0u);
}

TEST(Randomizer, SameSeedSameSequenceAndReinitRestarts) {
    Block a;
    Block b;
    random_init(a.get(), -123456);
    random_init(b.get(), -123456);
    std::vector<double> first;
    for (int i = 0; i < 1000; ++i) {
        first.push_back(random_normal(a.get(), 0.0, 1.0));
        ASSERT_EQ(random_normal(b.get(), 0.0, 1.0), first.back()) << "draw " << i;
    }
    random_init(a.get(), -123456);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(random_normal(a.get(), 0.0, 1.0), first[i]) << "draw " << i << " after reinit";
    }
}

TEST(Randomizer, HeapBlocksBehaveLikeInitialisedOnes) {
    Block reference;
    random_init(reference.get(), 2024);
    Randomizer* made = random_new(2024);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(same_bytes(made, reference.get()));

    // Copy in mid-sequence: all 1540 bytes, then the same sequence from both.
    for (int i = 0; i < 37; ++i) {
        random_normal(made, 0.0, 1.0);
    }
    Randomizer* copy = random_copy(made);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, made);
    EXPECT_TRUE(same_bytes(copy, made));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(random_normal(copy, 10.0, 2.0), random_normal(made, 10.0, 2.0)) << "draw " << i;
    }

    // The copy is independent: drawing from it leaves the source alone.
    const uint32_t source_state = made->seed;
    random_normal(copy, 0.0, 1.0);
    EXPECT_EQ(made->seed, source_state);
    EXPECT_NE(copy->seed, source_state);

    random_free(copy);
    random_free(made);
}

#if !defined(__SANITIZE_ADDRESS__)
void* volatile heap_sink = nullptr;

// Leaves the heap unable to give another 1540 bytes: caps the address space
// a little above what the process holds, then takes blocks until none comes.
// Only ever run inside a death test's child.
void exhaust_heap() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        std::fputs("cannot read /proc/self/statm\n", stderr);
        std::_Exit(2);
    }
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8u << 20);
    const rlimit capped{limit, limit};
    if (setrlimit(RLIMIT_AS, &capped) != 0) {
        std::_Exit(2);
    }
    // Chain the blocks, so that no allocation is unused and none can be elided.
    void* chain = nullptr;
    while (void* block = std::malloc(1540)) {
        *static_cast<void**>(block) = chain;
        chain = block;
    }
    heap_sink = chain;
}
#endif

TEST(RandomizerDeathTest, ExhaustedHeapGoesThroughTheFatalFunnel) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves shadow memory that an address-space cap breaks";
#else
    EXPECT_EXIT(
        {
            exhaust_heap();
            random_new(1);
        },
        ::testing::ExitedWithCode(1), "^Unable to allocate 1540 bytes\n$");

    Randomizer* source = random_new(1);
    EXPECT_EXIT(
        {
            exhaust_heap();
            random_copy(source);
        },
        ::testing::ExitedWithCode(1), "^Unable to allocate 1540 bytes\n$");
    random_free(source);
#endif
}

}  // namespace
