// Byte buffers, views and the fixed-size hash types that name things on the wire.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorlane_core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutByteView = std::span<std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Bytes to_bytes(ByteView v) {
    return Bytes(v.begin(), v.end());
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t n = 0;
    for (auto p : parts)
        n += p.size();
    Bytes out;
    out.reserve(n);
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes concat(std::span<const Bytes> parts) {
    std::size_t n = 0;
    for (const auto& p : parts)
        n += p.size();
    Bytes out;
    out.reserve(n);
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes each byte as two lowercase hexadecimal digits, no separators, appended to `sink`.
void fmt_hex(ByteView bytes, std::string& sink);
std::string to_hex(ByteView bytes);
// Parses an even-length hexadecimal text; absent on any other character or odd length.
std::optional<Bytes> from_hex(std::string_view text);
// A new text holding only the characters of `text` below U+0080 (bytes below 0x80), in order.
std::string retain_ascii(std::string_view text);

namespace detail {
// Equality and byte-wise order of two N-byte runs. The array operators call the library's
// memcmp for these; with the length in sight the compiler compares in registers instead, and
// they run in every table lookup and key sort.
template <std::size_t N>
bool same_bytes(const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, N) == 0;
}

inline std::uint64_t big_endian_word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// Byte-wise order is the order of the big-endian 64-bit words.
template <std::size_t N>
std::strong_ordering order_bytes(const std::uint8_t* a, const std::uint8_t* b) {
    if constexpr (N % 8 == 0) {
        for (std::size_t i = 0; i < N; i += 8) {
            const std::uint64_t x = big_endian_word(a + i);
            const std::uint64_t y = big_endian_word(b + i);
            if (x != y) return x <=> y;
        }
        return std::strong_ordering::equal;
    } else {
        return std::memcmp(a, b, N) <=> 0;
    }
}
}  // namespace detail

// A fixed-size byte value with a type of its own, so a link id can't be passed where a
// destination hash is expected. `Tag::name` is the name its debug form prints.
template <std::size_t N, class Tag>
struct FixedBytes {
    static constexpr std::size_t size = N;
    std::array<std::uint8_t, N> bytes{};

    constexpr FixedBytes() = default;
    constexpr explicit FixedBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}

    // Takes the first N bytes; absent when `v` is shorter.
    static std::optional<FixedBytes> from_prefix(ByteView v) {
        if (v.size() < N) return std::nullopt;
        FixedBytes out;
        std::memcpy(out.bytes.data(), v.data(), N);
        return out;
    }
    // Exactly N bytes, else absent.
    static std::optional<FixedBytes> from_slice(ByteView v) {
        if (v.size() != N) return std::nullopt;
        return from_prefix(v);
    }

    ByteView view() const { return {bytes.data(), N}; }
    const std::uint8_t* data() const { return bytes.data(); }
    std::uint8_t* data() { return bytes.data(); }
    std::string hex() const { return to_hex(view()); }
    // "Name(hex)", the debug form.
    std::string debug_string() const { return fmt::format("{}({})", Tag::name, hex()); }

    friend constexpr bool operator==(const FixedBytes& a, const FixedBytes& b) {
        if
            consteval {
                return a.bytes == b.bytes;
            }
        return detail::same_bytes<N>(a.bytes.data(), b.bytes.data());
    }
    // Byte-wise order.
    friend constexpr std::strong_ordering operator<=>(const FixedBytes& a, const FixedBytes& b) {
        if
            consteval {
                return a.bytes <=> b.bytes;
            }
        return detail::order_bytes<N>(a.bytes.data(), b.bytes.data());
    }
};

struct DestinationHashTag {
    static constexpr std::string_view name = "DestinationHash";
};
struct LinkIdTag {
    static constexpr std::string_view name = "LinkId";
};
struct IdentityHashTag {
    static constexpr std::string_view name = "IdentityHash";
};

using DestinationHash = FixedBytes<16, DestinationHashTag>;

// The 16-byte name of a link. Both ends and every relay compute it from the link request.
struct LinkId : FixedBytes<16, LinkIdTag> {
    using FixedBytes::FixedBytes;
    constexpr LinkId() = default;
    constexpr LinkId(const FixedBytes& b) : FixedBytes(b) {}

    // The first 16 bytes of SHA-256 over the request's hashable part cut to 82 bytes (flags
    // nibble, destination, context, the two public keys): hop count, transport id and the
    // signalling bytes never enter it. Input too short for a header hashes as empty.
    static LinkId from_link_request(ByteView raw);
};
// The hash of an identity's public keys; a transport id is the hash of a transport identity.
using IdentityHash = FixedBytes<16, IdentityHashTag>;
using TransportId = IdentityHash;

using Hash32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;

namespace detail {
// Finaliser of a well-known 64-bit mixer: a bijection in which every input bit reaches every
// output bit.
constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

// A random value drawn once per process.
std::uint64_t draw_process_salt();
inline std::uint64_t process_salt() {
    static const std::uint64_t salt = draw_process_salt();
    return salt;
}

std::uint64_t salted_mix_words(std::uint64_t x, const std::uint8_t* p, std::size_t n);

// Mixes every byte of a key with a per-process salt, so keys a peer picks can't be aimed at
// one bucket. Each 8-byte word goes through the mixer after being folded into the running
// state: folding a word into the output of the previous mix (rather than combining the words
// linearly first) means a chosen second word can't cancel a chosen first word without knowing
// the salt, so a peer can't build colliding keys. Always inlined: every table lookup starts
// here, a frame's handling hashes several keys, and a call costs as much as the mixing; with
// the length known at the call only the 16-byte branch is left.
[[gnu::always_inline]] inline std::uint64_t salted_mix(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t x =
        process_salt() ^ (static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL);
    if (n == 16) {
        // Every table key: the general loop, unrolled.
        std::uint64_t w0, w1;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        return mix64(mix64(x ^ w0) ^ w1);
    }
    return salted_mix_words(x, p, n);
}
}  // namespace detail

struct ByteArrayHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& a) const {
        return detail::salted_mix(a.data(), N);
    }
    template <std::size_t N, class Tag>
    std::size_t operator()(const FixedBytes<N, Tag>& a) const {
        return detail::salted_mix(a.data(), N);
    }
};

}  // namespace vorlane_core

template <std::size_t N, class Tag>
struct std::hash<vorlane_core::FixedBytes<N, Tag>> {
    std::size_t operator()(const vorlane_core::FixedBytes<N, Tag>& v) const {
        return vorlane_core::detail::salted_mix(v.data(), N);
    }
};
template <>
struct std::hash<vorlane_core::LinkId>
    : std::hash<vorlane_core::FixedBytes<16, vorlane_core::LinkIdTag>> {};

// "{}" prints the hex digits alone; "{:?}" prints the debug form "Name(hex)".
template <std::size_t N, class Tag>
struct fmt::formatter<vorlane_core::FixedBytes<N, Tag>> {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    auto format(const vorlane_core::FixedBytes<N, Tag>& v, fmt::format_context& ctx) const {
        std::string s = debug ? v.debug_string() : v.hex();
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<vorlane_core::LinkId>
    : fmt::formatter<vorlane_core::FixedBytes<16, vorlane_core::LinkIdTag>> {};
