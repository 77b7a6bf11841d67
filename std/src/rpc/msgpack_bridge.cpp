// Between `RpcValue` and the core's MessagePack value tree.
#include <limits>

#include <fmt/format.h>

#include "std/src/rpc/utf8.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

namespace mp = vorlane_core::msgpack;

namespace {

using Result = std::expected<RpcValue, RpcError>;

// The largest unsigned key accepted, 2^63 - 1; `key_from_msgpack` refuses 2^63 and above rather
// than reinterpreting them.
constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<RpcError> invalid_msgpack(std::string text) {
    return std::unexpected(RpcError::invalid_message(std::move(text)));
}

// Map keys are limited to text, bytes, bool and integers; nil, float, array, map and ext keys all
// fail. Text must be valid UTF-8.
Result key_from_msgpack(const mp::Value& key) {
    if (auto* s = std::get_if<mp::Str>(&key.v)) {
        if (!valid_utf8(vorlane_core::as_bytes(s->bytes)))
            return invalid_msgpack("non-utf8 msgpack key");
        return RpcValue::str(s->bytes);
    }
    if (auto* b = std::get_if<vorlane_core::Bytes>(&key.v)) return RpcValue::bytes(*b);
    if (auto* b = std::get_if<bool>(&key.v)) return RpcValue::boolean(*b);
    if (auto* i = std::get_if<std::int64_t>(&key.v)) return RpcValue::integer(*i);
    // Unlike a value, an unsigned key above `kInt64Max` is refused: a value of 2^64 - 1 becomes
    // -1, while the same key is an error.
    if (auto* u = std::get_if<std::uint64_t>(&key.v)) {
        if (*u > kInt64Max) return invalid_msgpack("msgpack integer key out of range");
        return RpcValue::integer(static_cast<std::int64_t>(*u));
    }
    return invalid_msgpack("unsupported msgpack map key");
}

// The reverse limit: only Bytes, Str, Bool and Int keys have a MessagePack form; a Float, None or
// container key fails with the key in debug form.
std::expected<mp::Value, RpcError> key_to_msgpack(const RpcValue& key) {
    switch (key.kind()) {
        case RpcValueKind::Bytes:
            return mp::Value{*key.as_bytes()};
        case RpcValueKind::Str:
            return mp::Value{mp::Str{*key.as_str()}};
        case RpcValueKind::Bool:
            return mp::Value{*key.as_bool()};
        case RpcValueKind::Int:
            return mp::Value{*key.as_int()};
        default:
            return invalid_msgpack(fmt::format("unsupported msgpack map key: {:?}", key));
    }
}

}  // namespace

// Recursion follows the tree's nesting; `decode_msgpack_value` gives the reader
// `kMsgpackMaxDepth`.
Result RpcValue::from_msgpack_value(const mp::Value& value) {
    struct Convert {
        Result operator()(mp::Nil) const { return RpcValue::none(); }
        Result operator()(bool b) const { return RpcValue::boolean(b); }
        Result operator()(std::int64_t i) const { return RpcValue::integer(i); }
        // The 64-bit pattern taken as signed, as a peer that only knows signed integers would.
        Result operator()(std::uint64_t u) const {
            // For example 0xFFFFFFFFFFFFFFFF becomes -1, and 2^63 becomes the int64 minimum.
            return RpcValue::integer(static_cast<std::int64_t>(u));
        }
        // A float is widened to double.
        Result operator()(float f) const { return RpcValue::floating(f); }
        Result operator()(double d) const { return RpcValue::floating(d); }
        Result operator()(const mp::Str& s) const {
            if (!valid_utf8(vorlane_core::as_bytes(s.bytes)))
                return invalid_msgpack("non-utf8 msgpack string");
            return RpcValue::str(s.bytes);
        }
        Result operator()(const vorlane_core::Bytes& b) const { return RpcValue::bytes(b); }
        // The first element that fails ends the whole conversion with its error.
        Result operator()(const mp::Value::Array& a) const {
            Items items;
            items.reserve(a.size());
            for (const auto& element : a) {
                auto v = from_msgpack_value(element);
                if (!v) return v;
                items.push_back(std::move(*v));
            }
            return RpcValue::list(std::move(items));
        }
        Result operator()(const mp::Value::Map& m) const {
            Entries pairs;
            pairs.reserve(m.size());
            // Pairs keep the map's order, and this loop does not check keys for duplicates.
            for (const auto& [k, v] : m) {
                auto key = key_from_msgpack(k);
                if (!key) return key;
                auto val = from_msgpack_value(v);
                if (!val) return val;
                pairs.emplace_back(std::move(*key), std::move(*val));
            }
            return RpcValue::dict(std::move(pairs));
        }
        // Ext values have no RpcValue form.
        Result operator()(const mp::Ext&) const {
            return invalid_msgpack("unexpected msgpack ext type");
        }
    };
    return std::visit(Convert{}, value.v);
}

std::expected<mp::Value, RpcError> RpcValue::to_msgpack_value() const {
    switch (kind()) {
        case RpcValueKind::None:
            return mp::Value{mp::Nil{}};
        case RpcValueKind::Bool:
            return mp::Value{*as_bool()};
        case RpcValueKind::Int:
            return mp::Value{*as_int()};
        case RpcValueKind::Float:
            return mp::Value{*as_float()};
        case RpcValueKind::Bytes:
            return mp::Value{*as_bytes()};
        case RpcValueKind::Str:
            return mp::Value{mp::Str{*as_str()}};
        case RpcValueKind::List:
        // List and Tuple both become arrays, so a tuple comes back from `from_msgpack_value` as a
        // list.
        case RpcValueKind::Tuple: {
            mp::Value::Array array;
            array.reserve(items()->size());
            for (const auto& item : *items()) {
                auto v = item.to_msgpack_value();
                if (!v) return v;
                array.push_back(std::move(*v));
            }
            return mp::Value{std::move(array)};
        }
        case RpcValueKind::Dict: {
            mp::Value::Map map;
            map.reserve(entries()->size());
            // Each key goes through `key_to_msgpack`, so a dict keyed by a float, None or
            // container fails here.
            for (const auto& [k, v] : *entries()) {
                auto key = key_to_msgpack(k);
                if (!key) return key;
                auto val = v.to_msgpack_value();
                if (!val) return val;
                map.emplace_back(std::move(*key), std::move(*val));
            }
            return mp::Value{std::move(map)};
        }
        // BigInt, Set and FrozenSet have no MessagePack form here and fall through to the error
        // below.
        case RpcValueKind::BigInt:
        case RpcValueKind::Set:
        case RpcValueKind::FrozenSet:
            break;
    }
    return invalid_msgpack(fmt::format("cannot msgpack-encode response value: {:?}", *this));
}

std::expected<vorlane_core::Bytes, RpcError> RpcValue::to_msgpack_bytes() const {
    // The whole tree is built first, so a value that cannot be encoded fails before any byte is
    // written.
    auto tree = to_msgpack_value();
    if (!tree) return std::unexpected(tree.error());
    // The writer has no failure of its own: every length it meets fits its widest form.
    vorlane_core::Bytes out;
    mp::write_value(out, *tree);
    return out;
}

// Reads one value from the start of `message`; a reader error becomes InvalidMessage with its text
// after "msgpack decode: ".
std::expected<RpcValue, RpcError> decode_msgpack_value(ByteView message) {
    std::size_t pos = 0;
    auto tree = mp::read_value(message, pos, kMsgpackMaxDepth);
    if (!tree) return invalid_msgpack(fmt::format("msgpack decode: {}", tree.error()));
    return RpcValue::from_msgpack_value(*tree);
}

}  // namespace vorlane_std::rpc
