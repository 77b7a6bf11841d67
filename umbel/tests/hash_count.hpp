// How many SHA-256 digests the process has started: every digest of the tree, HMAC and HKDF
// included, begins with the library's SHA256_Init, which this test program links through a
// counting wrapper (-Wl,--wrap=SHA256_Init). Lets a test show that some path hashes nothing.
//
// SHA256_Final is wrapped too (-Wl,--wrap=SHA256_Final), so that a test can make every digest
// the tree finishes come out as one it chose: the only way to put a stamp's digest exactly on a
// cost's target.
#pragma once

#include <array>
#include <cstdint>

namespace vorlane_umbel::test {

std::uint64_t sha256_inits();

// While one is alive, every SHA-256 digest finished on this thread is `digest`.
class ForcedDigest {
public:
    explicit ForcedDigest(const std::array<std::uint8_t, 32>& digest);
    ~ForcedDigest();
    ForcedDigest(const ForcedDigest&) = delete;
    ForcedDigest& operator=(const ForcedDigest&) = delete;
};

}  // namespace vorlane_umbel::test
