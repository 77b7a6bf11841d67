// Event-log lines from arbitrary field values: every value in a line is printable ASCII
// without "=", sanitising is idempotent and keeps one character per code point of valid text,
// and the line lists each field name once, in order.
#include <cstdlib>
#include <string>
#include <vector>

#include "std/src/event_log/line.hpp"
#include "std/src/event_log/values.hpp"
#include "std/src/utf8.hpp"

using namespace vorlane_core;
using namespace vorlane_std;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kNames[] = {"event",  "node", "iface", "dst",
                                                  "reason", "a",    "b",     "ph"};
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // Values separated by 0xFF; the first byte of each picks its name.
    std::vector<log::Field> fields;
    while (!input.empty()) {
        auto end = input.find('\xFF');
        std::string_view part = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (part.empty()) continue;
        fields.push_back(log::Field{kNames[static_cast<unsigned char>(part[0]) % 8],
                                    std::string(part.substr(1))});
    }
    for (const auto& f : fields) {
        const std::string clean = sanitize_event_value(f.value);
        if (first_value_problem(clean) || sanitize_event_value(clean) != clean) std::abort();
        if (first_value_problem(f.value).has_value() == (clean == f.value)) std::abort();
        if (is_valid_utf8(f.value)) {
            std::size_t code_points = 0;
            for (char c : f.value)
                code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            if (clean.size() != code_points) std::abort();
        }
        const std::string_view shown = display_form_text(f.value);
        if (shown.data() < f.value.data() ||
            shown.data() + shown.size() > f.value.data() + f.value.size())
            std::abort();
    }

    const log::EventRecord record{"fuzz", "KIND", fields, std::source_location::current()};
    auto lines = build_event_lines(record, "local", 42);
    if (!lines) std::abort();
    for (std::size_t i = 0; i < lines->fields.size(); ++i) {
        if (first_value_problem(lines->fields[i].value)) std::abort();
        if (i > 0 && !(lines->fields[i - 1].name < lines->fields[i].name)) std::abort();
    }
    if (!lines->line.ends_with(" t=42") || lines->violations.size() > fields.size()) std::abort();
    return 0;
}
