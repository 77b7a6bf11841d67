// Internal to the crypto wrappers: the library's plain SHA-256 calls. On the same SHA
// instructions they cost about two thirds of the EVP digest path (no provider dispatch, no
// context to fetch or reset), and their state is a plain struct: copying it is a struct copy,
// where copying an EVP context allocates. The calls are deprecated in 3.0 but kept through the
// 3.x series; include this header before any other OpenSSL header of a translation unit so the
// suppression takes effect, and never from a public header.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <cstdlib>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto::detail {

// The low-level calls fail only on a null argument.
inline void sha_check(int ok) {
    if (ok != 1) std::abort();
}

inline void sha256_update(SHA256_CTX& c, ByteView data) {
    sha_check(SHA256_Update(&c, data.data(), data.size()));
}

inline Sha256Digest sha256_final(SHA256_CTX& c) {
    Sha256Digest out;
    sha_check(SHA256_Final(out.data(), &c));
    return out;
}

}  // namespace vorlane_core::crypto::detail
