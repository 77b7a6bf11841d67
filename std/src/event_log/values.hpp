// How field values become event-log text: the characters a value may keep, the substitute for
// the others, and the clean-up of values that were logged in their display form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std {

// Why a value could not be written as it stands; the word names its first offending character.
enum class ValueProblem : std::uint8_t { Whitespace, Equals, NonPrintable };
std::string_view problem_word(ValueProblem p);

// The problem of the first character that is not printable ASCII (33 to 126) or is "=";
// nullopt when every character may stand in a line as it is.
std::optional<ValueProblem> first_value_problem(std::string_view text);

// `text` with every offending character (a whole UTF-8 sequence counts as one character; a
// byte that starts no valid sequence counts as one too) replaced by one "_".
std::string sanitize_event_value(std::string_view text);

// A free text (a file path, an interface name) that is to arrive in the event log clean: it
// renders as `sanitize_event_value` gives it, so logging it raises no field violation.
struct SanitizedValue {
    std::string_view text;
};
std::string render(const SanitizedValue& v);

// A value logged in its display form, as the event log keeps it: trimmed of white space and,
// when at least two characters long and quoted at both ends, without that one pair of quotes.
std::string_view display_form_text(std::string_view text);

// An event field holding `value`'s fmt display text ("{}") in display form.
template <class T>
vorlane_core::log::Field kv_display(std::string_view name, const T& value) {
    std::string text = fmt::format("{}", value);
    return vorlane_core::log::Field{name, std::string(display_form_text(text))};
}

// An environment variable that is set and holds valid UTF-8 text; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

}  // namespace vorlane_std

template <>
struct fmt::formatter<vorlane_std::SanitizedValue> : fmt::formatter<std::string_view> {
    auto format(const vorlane_std::SanitizedValue& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vorlane_std::sanitize_event_value(v.text),
                                                        ctx);
    }
};
