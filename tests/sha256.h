// SHA-256 of a byte stream (FIPS 180-4), small and plain: the tests compare
// whole plates by their sums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane::testing {

class sha256 {
public:
    sha256();
    void add(const unsigned char* bytes, std::size_t count);
    // The sum in lower-case hex; the object is spent afterwards.
    std::string hex();

private:
    void compress(const unsigned char* block);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};
    std::size_t pending_count_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace vorlane::testing
