// Glue between the system's error and value types and fmt: "{}" prints a value's display
// text (`to_string`, found by argument-dependent lookup), "{:?}" its debug form
// (`debug_string`), which for error enumerations is the variant name.
#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace vorlane_core {

template <class T>
struct DisplayFormatter {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    auto format(const T& v, fmt::format_context& ctx) const {
        std::string s = debug ? std::string(debug_string(v)) : std::string(to_string(v));
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

}  // namespace vorlane_core

#define VORLANE_DISPLAY_FORMATTER(T) \
    template <>                      \
    struct fmt::formatter<T> : vorlane_core::DisplayFormatter<T> {}
