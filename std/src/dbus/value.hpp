// D-Bus values as plain data: what a message carries, decoded from the wire into a small tree
// and encoded back, so that code above the bus layer never touches libdbus's iterators.
//
// A `Value` holds one complete D-Bus type. Byte arrays ("ay") are kept as one byte vector
// rather than as an array of byte values, since they are by far the most common array here
// (characteristic values, manufacturer data). Arrays and dictionaries remember their element
// signature, so that an empty one still has a type. A Unix fd is owned (closed when the last
// copy of the value goes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"

namespace vorlane_std::dbus {

using vorlane_core::Bytes;

struct ObjectPath {
    std::string path;
    friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};
struct Signature {
    std::string text;
    friend bool operator==(const Signature&, const Signature&) = default;
};

// An owned file descriptor; copies share it, the last one closes it.
class UnixFd {
public:
    UnixFd() = default;
    // Takes ownership of `fd` (a negative one is none).
    explicit UnixFd(int fd);
    int get() const { return fd_ ? *fd_ : -1; }
    // Hands the descriptor over: this value (and its copies) no longer close it. -1 if none.
    int release();
    friend bool operator==(const UnixFd& a, const UnixFd& b) { return a.get() == b.get(); }

private:
    std::shared_ptr<int> fd_;
};

struct Value;
struct DictEntry;

struct ArrayValue {
    std::string element_signature;
    std::vector<Value> items;
};
struct StructValue {
    std::vector<Value> fields;
};
struct DictValue {
    std::string key_signature;
    std::string value_signature;
    std::vector<DictEntry> entries;
};
struct VariantValue {
    std::shared_ptr<const Value> inner;
};

struct Value {
    using Storage =
        std::variant<std::uint8_t, bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                     std::int64_t, std::uint64_t, double, std::string, ObjectPath, Signature,
                     UnixFd, Bytes, ArrayValue, StructValue, DictValue, VariantValue>;
    Storage v;

    // Defined below, where every alternative is complete.
    Value();
    template <class T>
    requires std::is_constructible_v<Storage, T&&> Value(T&& t);
    Value(const char* s);
};

struct DictEntry {
    Value key;
    Value value;
};

inline Value::Value() : v(std::uint8_t{0}) {}
template <class T>
requires std::is_constructible_v<Value::Storage, T&&> Value::Value(T&& t) : v(std::forward<T>(t)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}

// The D-Bus signature of one value ("s", "a{sv}", "ay", ...).
std::string signature_of(const Value& value);

// A variant holding `inner`.
Value variant(Value inner);
// "as" from texts.
Value string_array(const std::vector<std::string>& texts);
// "a{sv}" from names and values (each wrapped as a variant).
Value property_dict(std::vector<std::pair<std::string, Value>> entries);

// The value inside any number of variant layers.
const Value& unwrap(const Value& value);
// Typed view of a value, through variant layers; null when it holds another type.
template <class T>
const T* get_if(const Value& value) {
    return std::get_if<T>(&unwrap(value).v);
}
// The entry of a dictionary keyed by the text `key`; null when absent or not a string-keyed
// dictionary.
const Value* dict_find(const Value& dict, std::string_view key);

// A readable rendering for logs and test failures ("{'a': <1>}"-like, not parseable).
std::string to_text(const Value& value);

}  // namespace vorlane_std::dbus
