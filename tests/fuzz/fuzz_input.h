// Turns the fuzzer's bytes into the values the targets need. Every read
// succeeds: an exhausted input reads as zeros, so any byte string decodes.
// Numbers come mostly from a table of values that sit on the limits
// (rounding and truncation boundaries, the 32- and 64-bit edges, NaN and the
// infinities), sometimes from raw bytes.
#ifndef TARNWICK_TESTS_FUZZ_FUZZ_INPUT_H
#define TARNWICK_TESTS_FUZZ_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace fuzz {

inline constexpr double kEdgeValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.9, -0.9, 2.7, -2.7, 3.0, 100.0, 255.9, 256.0, 257.0,
    600.0, 4000.7, 46340.0, 46341.0, 65535.0, 65536.0,
    2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0, -2147483648.5, -2147483649.0,
    4294967296.0, 9007199254740993.0, 9223372036854775807.0, 1.0e19, -1.0e19,
    1.0e300, -1.0e300, 1.0e-300, 5.0e-324, -5.0e-324,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity()};

class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    std::size_t remaining() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }

    // A number from 0 to n - 1 (n from 1 to 65536), from one or two bytes.
    uint32_t below(uint32_t n) {
        const uint32_t raw = n <= 256 ? byte() : (uint32_t{byte()} << 8) | byte();
        return raw % n;
    }

    // True in about `percent` of the reads.
    bool chance(uint32_t percent) { return below(100) < percent; }

    template <typename T>
    T raw() {
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char& b : bytes) {
            b = byte();
        }
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    // Any double: an edge value, a small whole or half number, or raw bits.
    double number() {
        const uint8_t kind = byte();
        if (kind < 128) {
            return kEdgeValues[kind % std::size(kEdgeValues)];
        }
        if (kind < 224) {
            return (static_cast<double>(below(4001)) - 2000.0) * (kind & 1 ? 0.5 : 1.0);
        }
        return raw<double>();
    }

    // A whole number from lowest to highest, or now and then an edge value
    // (which may lie outside: the callee is meant to reject it).
    double whole(int32_t lowest, int32_t highest, uint32_t edge_percent = 10) {
        if (chance(edge_percent)) {
            return number();
        }
        const uint32_t span = static_cast<uint32_t>(int64_t{highest} - lowest + 1);
        return static_cast<double>(int64_t{lowest} + below(span));
    }

    // Up to max_length bytes of text.
    std::string text(std::size_t max_length) {
        std::string characters(below(static_cast<uint32_t>(max_length) + 1), '\0');
        for (char& c : characters) {
            c = static_cast<char>(byte());
        }
        return characters;
    }

    // The rest of the input.
    std::string rest() {
        std::string characters(reinterpret_cast<const char*>(data_), size_);
        data_ += size_;
        size_ = 0;
        return characters;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
};

// FNV-1a over a block of memory, eight bytes a step: a cheap fingerprint of
// a record's contents.
inline uint64_t fingerprint(const void* block, std::size_t bytes, uint64_t hash = 14695981039346656037ull) {
    const auto* p = static_cast<const unsigned char*>(block);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        hash = (hash ^ word) * 1099511628211ull;
    }
    for (; i < bytes; ++i) {
        hash = (hash ^ p[i]) * 1099511628211ull;
    }
    return hash;
}

}  // namespace fuzz

#endif  // TARNWICK_TESTS_FUZZ_FUZZ_INPUT_H
