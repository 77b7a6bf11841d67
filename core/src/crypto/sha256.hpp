// SHA-256 through OpenSSL with the digest fetched once and a reused per-thread context: the
// one-shot library call re-fetches the algorithm on every use and runs at a third of the rate.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>

#include "core/src/bytes.hpp"

namespace vorlane_core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
// The first 16 bytes of sha256(data).
Hash16 truncated_hash(ByteView data);
// SHA-256 of the concatenation of `parts`, in order, without building the concatenation.
Sha256Digest sha256_concat(std::initializer_list<ByteView> parts);
Sha256Digest sha256_concat(std::span<const ByteView> parts);

// Incremental SHA-256. Copyable, so a state after a common prefix can be reused.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(ByteView data);
    // Writes the digest; the state must be reset before further use.
    Sha256Digest finish();
    void reset();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace vorlane_core::crypto
