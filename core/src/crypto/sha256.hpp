// SHA-256 through the library's plain SHA-256 calls, the fastest form it offers for short
// inputs: no provider dispatch and no context to fetch, reset or allocate. The state lives
// inline in `Sha256`, so hashing never touches the heap and a state is copied as a struct.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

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

    void update(ByteView data);
    // Writes the digest; the state must be reset before further use.
    Sha256Digest finish();
    void reset();

private:
    // The library's state struct, kept opaque here so its header stays out of this one; the
    // implementation checks that it fits.
    static constexpr std::size_t kStateSize = 112;
    alignas(8) std::array<std::byte, kStateSize> state_;
};

}  // namespace vorlane_core::crypto
