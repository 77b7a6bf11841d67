// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/sha256_low.hpp"

#include <cstring>
#include <new>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto {

using detail::sha256_final;
using detail::sha256_update;
using detail::sha_check;

Sha256Digest sha256(ByteView data) {
    SHA256_CTX c;
    sha_check(SHA256_Init(&c));
    sha256_update(c, data);
    return sha256_final(c);
}

Hash16 truncated_hash(ByteView data) {
    auto full = sha256(data);
    Hash16 out;
    // Keeps the first 16 of the 32 digest bytes.
    std::copy_n(full.begin(), 16, out.begin());
    return out;
}

Sha256Digest sha256_concat(std::span<const ByteView> parts) {
    SHA256_CTX c;
    sha_check(SHA256_Init(&c));
    for (ByteView p : parts)
        sha256_update(c, p);
    return sha256_final(c);
}

Sha256Digest sha256_concat(std::initializer_list<ByteView> parts) {
    return sha256_concat(std::span<const ByteView>(parts.begin(), parts.size()));
}

// Guarantees that the aligned 112-byte buffer inside Sha256 can hold the library's struct.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8,
              "Sha256 keeps the library's state inline");

namespace {
SHA256_CTX& ctx(std::array<std::byte, 112>& state) {
    // std::launder is needed because the struct was created by placement new inside the byte
    // array.
    return *std::launder(reinterpret_cast<SHA256_CTX*>(state.data()));
}
}  // namespace

Sha256::Sha256() {
    reset();
}

void Sha256::reset() {
    // Placement new starts the struct's lifetime in the buffer before Init writes it. Calling
    // reset after finish makes the object reusable.
    new (state_.data()) SHA256_CTX;
    sha_check(SHA256_Init(&ctx(state_)));
}

void Sha256::update(ByteView data) {
    sha256_update(ctx(state_), data);
}

Sha256Digest Sha256::finish() {
    return sha256_final(ctx(state_));
}

}  // namespace vorlane_core::crypto
