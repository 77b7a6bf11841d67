// The value tree of RPC requests and replies, in the pickle value model.
//
// Containers own their elements; a `Dict`, `Set` or `FrozenSet` keeps its keys sorted and
// unique under one total order over all values: first the kind (in the order of
// `RpcValueKind`), then the value. Numbers of different kinds never match (`Int` 1 is not
// `Bool` true or `Float` 1.0), a `Str` never matches a `Bytes`, and floats follow IEEE 754
// totalOrder, so every NaN has its place and -0.0 sorts before 0.0.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "core/src/msgpack.hpp"
#include "std/src/rpc/error.hpp"

namespace vorlane_std::rpc {

using vorlane_core::ByteView;

enum class RpcValueKind : std::uint8_t {
    None,
    Bool,
    Int,
    BigInt,
    Float,
    Bytes,
    Str,
    List,
    Tuple,
    Set,
    FrozenSet,
    Dict,
};

// An integer outside the signed 64-bit range: sign and magnitude, the magnitude's bytes
// little-endian (the order pickle stores them in) with no zero byte at the top.
struct RpcBigInt {
    bool negative = false;
    vorlane_core::Bytes magnitude;

    friend bool operator==(const RpcBigInt&, const RpcBigInt&) = default;
};

class RpcValue {
public:
    using Items = std::vector<RpcValue>;
    using Entry = std::pair<RpcValue, RpcValue>;
    using Entries = std::vector<Entry>;

    // None.
    RpcValue() = default;

    static RpcValue none() { return {}; }
    static RpcValue boolean(bool b) { return RpcValue(Storage(std::in_place_index<1>, b)); }
    static RpcValue integer(std::int64_t i) { return RpcValue(Storage(std::in_place_index<2>, i)); }
    // An `Int` when the number fits in 64 signed bits, else a `BigInt` with its magnitude
    // trimmed of zero bytes at the top.
    static RpcValue big_int(bool negative, vorlane_core::Bytes magnitude_le);
    static RpcValue floating(double f) { return RpcValue(Storage(std::in_place_index<4>, f)); }
    static RpcValue bytes(ByteView b) {
        return RpcValue(Storage(std::in_place_index<5>, b.begin(), b.end()));
    }
    static RpcValue bytes(vorlane_core::Bytes&& b) {
        return RpcValue(Storage(std::in_place_index<5>, std::move(b)));
    }
    // `text` must be UTF-8.
    static RpcValue str(std::string text) {
        return RpcValue(Storage(std::in_place_index<6>, std::move(text)));
    }
    static RpcValue list(Items items) { return RpcValue(Storage(ListV{std::move(items)})); }
    static RpcValue tuple(Items items) { return RpcValue(Storage(TupleV{std::move(items)})); }
    // Sorted, duplicates dropped.
    static RpcValue set(Items keys);
    static RpcValue frozen_set(Items keys);
    // Sorted by key; when a key repeats, the later pair wins.
    static RpcValue dict(Entries pairs);

    RpcValueKind kind() const { return static_cast<RpcValueKind>(v_.index()); }
    bool is_none() const { return kind() == RpcValueKind::None; }

    // Each accessor gives the content when the value is of that kind, else null.
    const bool* as_bool() const { return std::get_if<1>(&v_); }
    const std::int64_t* as_int() const { return std::get_if<2>(&v_); }
    const RpcBigInt* as_big_int() const { return std::get_if<3>(&v_); }
    const double* as_float() const { return std::get_if<4>(&v_); }
    const vorlane_core::Bytes* as_bytes() const { return std::get_if<5>(&v_); }
    const std::string* as_str() const { return std::get_if<6>(&v_); }
    // The elements of a `List`, `Tuple`, `Set` or `FrozenSet`.
    const Items* items() const;
    const Entries* entries() const;

    // The value under the `Str` key `key` of a `Dict`; null when absent or not a `Dict`.
    const RpcValue* find(std::string_view key) const;

    // Whether the value may serve as a key: None, Bool, Int, BigInt, Float, Bytes, Str, and
    // Tuple and FrozenSet made of keys.
    bool is_hashable() const;

    // MessagePack to value: integers of either family become `Int` (an unsigned one above
    // 2^63 - 1 wraps to negative), float 32 widens, str must be UTF-8, maps become `Dict`
    // with the later of repeated keys, ext is refused; map keys may be str, bin, boolean or an
    // integer that fits `Int`. The first failure anywhere in the tree is the result.
    static std::expected<RpcValue, RpcError> from_msgpack_value(
        const vorlane_core::msgpack::Value& value);
    // Value to MessagePack: `Float` as float 64, `List` and `Tuple` as arrays, `Dict` as a map
    // in key order with `Bytes`, `Str`, `Bool` or `Int` keys. `BigInt`, `Set` and `FrozenSet`
    // have no MessagePack form.
    std::expected<vorlane_core::msgpack::Value, RpcError> to_msgpack_value() const;
    std::expected<vorlane_core::Bytes, RpcError> to_msgpack_bytes() const;

    friend std::strong_ordering operator<=>(const RpcValue& a, const RpcValue& b);
    friend bool operator==(const RpcValue& a, const RpcValue& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }

private:
    struct ListV {
        Items items;
    };
    struct TupleV {
        Items items;
    };
    struct SetV {
        Items items;
    };
    struct FrozenSetV {
        Items items;
    };
    struct DictV {
        Entries entries;
    };
    using Storage =
        std::variant<std::monostate, bool, std::int64_t, RpcBigInt, double, vorlane_core::Bytes,
                     std::string, ListV, TupleV, SetV, FrozenSetV, DictV>;

    explicit RpcValue(Storage v) : v_(std::move(v)) {}

    Storage v_;
};

// How deep MessagePack containers may nest in a message, the outermost counting as one.
inline constexpr std::uint32_t kMsgpackMaxDepth = 1024;

// One MessagePack value from the start of `message` (bytes after it are ignored), turned into
// a value with `RpcValue::from_msgpack_value`.
std::expected<RpcValue, RpcError> decode_msgpack_value(ByteView message);

// A readable form for log lines and error texts: None, Bool(true), Int(5), BigInt(-0x1f...),
// Float(1.5), Bytes(0a0b), Str("get"), List([...]), Tuple([...]), Set({...}),
// FrozenSet({...}), Dict({k: v, ...}).
std::string debug_string(const RpcValue& v);
inline std::string to_string(const RpcValue& v) {
    return debug_string(v);
}

}  // namespace vorlane_std::rpc

VORLANE_DISPLAY_FORMATTER(vorlane_std::rpc::RpcValue);
