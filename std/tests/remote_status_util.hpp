// Reading remote-status answers in tests: the MessagePack reply decoded whole, a map's field by
// its string key, and the interface names the statistics list.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/msgpack.hpp"

namespace vorlane_std::test {

// One complete MessagePack value, nothing after it.
inline vorlane_core::msgpack::Value decode_reply(const vorlane_core::Bytes& data) {
    std::size_t pos = 0;
    auto value = vorlane_core::msgpack::read_value(data, pos, 64);
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(pos, data.size());
    return value ? *value : vorlane_core::msgpack::Value{};
}

inline const vorlane_core::msgpack::Value* reply_field(const vorlane_core::msgpack::Value& map,
                                                       std::string_view key) {
    namespace mp = vorlane_core::msgpack;
    if (const auto* entries = std::get_if<mp::Value::Map>(&map.v))
        for (const auto& e : *entries)
            if (const auto* k = std::get_if<mp::Str>(&e.key.v); k && k->bytes == key)
                return &e.value;
    return nullptr;
}

inline std::vector<std::string> interface_names(const vorlane_core::msgpack::Value& stats) {
    namespace mp = vorlane_core::msgpack;
    std::vector<std::string> names;
    const auto* list = reply_field(stats, "interfaces");
    if (!list || !std::holds_alternative<mp::Value::Array>(list->v)) return names;
    for (const auto& row : std::get<mp::Value::Array>(list->v))
        if (const auto* name = reply_field(row, "name"))
            if (const auto* s = std::get_if<mp::Str>(&name->v)) names.push_back(s->bytes);
    return names;
}

// The request data of each acceptance case: whether the answer carries the link count.
struct StatusRequestCase {
    const char* name;
    std::optional<vorlane_core::Bytes> data;
    bool link_count;
};

inline std::vector<StatusRequestCase> status_request_cases() {
    using B = vorlane_core::Bytes;
    return {
        {"no data", std::nullopt, false},
        {"[true]", B{0x91, 0xC3}, true},
        {"[true, 2]", B{0x92, 0xC3, 0x02}, true},
        {"[false]", B{0x91, 0xC2}, false},
        {"[1]", B{0x91, 0x01}, false},
        {"[]", B{0x90}, false},
        {"true", B{0xC3}, false},
        {"{true: true}", B{0x81, 0xC3, 0xC3}, false},
    };
}

}  // namespace vorlane_std::test
