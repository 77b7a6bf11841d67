// HMAC-SHA256 (RFC 2104, 64-byte block) with reusable keyed states, and the legacy HMAC-MD5
// that older peers of the shared-instance handshake answer with.
#pragma once

#include <memory>

#include "core/src/crypto/sha256.hpp"

namespace vorlane_core::crypto {

// Tag of `data` under `key` (any length; keys over 64 bytes are hashed first).
Sha256Digest hmac_sha256(ByteView key, ByteView data);
// True when `tag` is exactly 32 bytes and equals hmac_sha256(key, data); compares in
// constant time.
bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag);

using Md5HmacTag = std::array<std::uint8_t, 16>;
// HMAC-MD5 (RFC 2104 over RFC 1321) of `data` under `key`.
Md5HmacTag hmac_md5(ByteView key, ByteView data);

// Whether `a` and `b` hold the same bytes, in a time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

// A keyed HMAC-SHA256: the inner and outer hash states after the 0x36 and 0x5C pads are
// computed once, so each tag under the same key costs only the hashing of the data. The
// states stand for the key, so they are wiped when the object goes.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256& other);
    HmacSha256& operator=(const HmacSha256& other);
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;

    // Running form: absorb data, then take the tag. finish() leaves the state ready for a
    // new message under the same key.
    void update(ByteView data);
    Sha256Digest finish();

    // One tag over the concatenation of `parts`, independent of the running state.
    Sha256Digest mac(std::span<const ByteView> parts) const;
    Sha256Digest mac(std::initializer_list<ByteView> parts) const {
        return mac(std::span<const ByteView>(parts.begin(), parts.size()));
    }

private:
    struct State;
    // Frees the states wiped, on every path that lets one go.
    struct Wipe {
        void operator()(State* state) const;
    };
    std::unique_ptr<State, Wipe> state_;
};

// The running state of a token stream and of the shared-instance handshake.
HmacSha256 hmac_sha256_init(const std::array<std::uint8_t, 32>& key);

}  // namespace vorlane_core::crypto
