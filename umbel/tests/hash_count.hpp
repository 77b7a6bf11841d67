// How many SHA-256 digests the process has started: every digest of the tree, HMAC and HKDF
// included, begins with the library's SHA256_Init, which this test program links through a
// counting wrapper (-Wl,--wrap=SHA256_Init). Lets a test show that some path hashes nothing.
#pragma once

#include <cstdint>

namespace vorlane_umbel::test {

std::uint64_t sha256_inits();

}  // namespace vorlane_umbel::test
