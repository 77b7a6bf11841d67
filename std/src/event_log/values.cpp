/*
 * Decides which bytes a field value may keep in an event line: printable ASCII other than "=". It
 * names the first offending byte's class, replaces offenders with "_", and strips display-form
 * quoting.
 */
#include "std/src/event_log/values.hpp"

#include <algorithm>
#include <cstdlib>

#include "std/src/utf8.hpp"

namespace vorlane_std {

namespace {

bool offends(unsigned char c) {
    return c < 33 || c > 126 || c == '=';
}

}  // namespace

std::string_view problem_word(ValueProblem p) {
    switch (p) {
        case ValueProblem::Whitespace:
            return "whitespace";
        case ValueProblem::Equals:
            return "equals";
        case ValueProblem::NonPrintable:
            return "non_printable";
    }
    return "non_printable";
}

std::optional<ValueProblem> first_value_problem(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!offends(c)) continue;
        if (c == '=') return ValueProblem::Equals;
        // Only these five count as whitespace; vertical tab and every other control byte fall
        // through to NonPrintable.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            return ValueProblem::Whitespace;
        return ValueProblem::NonPrintable;
    }
    return std::nullopt;
}

std::string sanitize_event_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (!offends(c)) {
            out.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        out.push_back('_');
        // One "_" stands for a whole UTF-8 sequence, so "a é" becomes "a__". The max makes at
        // least one byte consumed even if the length comes back 0, so the loop always advances.
        at += std::max<std::size_t>(1, utf8_sequence_length(text.substr(at)));
    }
    return out;
}

std::string render(const SanitizedValue& v) {
    return sanitize_event_value(v.text);
}

std::string_view display_form_text(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and one holding invalid UTF-8 both give nullopt, so callers cannot tell
    // the two apart.
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace vorlane_std
