/*
 * Builds one event's log line from a record. Fields are collected with problem values replaced by
 * sanitised copies, and the kind comes from the record or from an "event" field. The fields are
 * then sorted and deduplicated by name, and the line and any EVENT_FIELD_VIOLATION lines are
 * written into a reusable EventLines. field() relies on that sorted order for its binary search.
 */
#include "std/src/event_log/line.hpp"

#include <algorithm>

namespace vorlane_std {

namespace {

// Interface names often hold spaces ("tcp 0"); they are cleaned without a violation line.
bool is_interface_field(std::string_view name) {
    return name == "iface" || name == "iface_in" || name == "in_iface" || name == "iface_out" ||
           name == "out_iface";
}

}  // namespace

std::optional<std::string_view> EventLines::field(std::string_view name) const {
    auto it = std::lower_bound(fields.begin(), fields.end(), name,
                               [](const EventField& f, std::string_view n) { return f.name < n; });
    if (it == fields.end() || it->name != name) return std::nullopt;
    return it->value;
}

std::optional<EventLines> build_event_lines(const vorlane_core::log::EventRecord& record,
                                            std::string_view node_label, std::uint64_t t) {
    EventLines out;
    if (!build_event_lines(record, node_label, t, out)) return std::nullopt;
    return out;
}

bool build_event_lines(const vorlane_core::log::EventRecord& record, std::string_view node_label,
                       std::uint64_t t, EventLines& out) {
    // Every output part is cleared first because callers reuse one EventLines per thread.
    out.fields.clear();
    out.sanitized.clear();
    out.violations.clear();
    out.line.clear();
    std::optional<std::string_view> kind;
    if (!record.kind.empty()) kind = record.kind;
    struct Problem {
        std::string_view field;
        ValueProblem problem;
    };
    std::vector<Problem> problems;
    for (const auto& f : record.fields) {
        // An "event" field sets the kind; a later one overrides both the record's kind and any
        // earlier one, and it never appears among the fields.
        if (f.name == "event") {
            kind = f.value;
            continue;
        }
        std::string_view value = f.value;
        if (auto problem = first_value_problem(value)) {
            // Room for every field before the first one: fields keep views into these.
            if (out.sanitized.empty()) out.sanitized.reserve(record.fields.size());
            value = out.sanitized.emplace_back(sanitize_event_value(value));
            if (!is_interface_field(f.name)) problems.push_back({f.name, *problem});
        }
        out.fields.push_back({f.name, value});
    }
    // Without a kind the record is not an event-log record; out is left partly filled.
    if (!kind) return false;
    out.kind = *kind;

    // Insertion sort keeps equal names in recording order, so the last of them is the one
    // that stays; the lists are a handful of fields long.
    auto& fs = out.fields;
    for (std::size_t i = 1; i < fs.size(); ++i)
        for (std::size_t j = i; j > 0 && fs[j].name < fs[j - 1].name; --j)
            std::swap(fs[j], fs[j - 1]);
    // Keeps only the last of each run of equal names: for a, b, b the first b is skipped because
    // its successor matches, leaving a and the second b.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fs.size(); ++i) {
        if (i + 1 < fs.size() && fs[i + 1].name == fs[i].name) continue;
        fs[kept++] = fs[i];
    }
    fs.resize(kept);

    const auto t_text = fmt::format_int(t);
    out.line.append(out.kind).append(" node=").append(node_label);
    for (const auto& f : fs) {
        // A recorded "node" field is dropped, since the line's node is always node_label, written
        // first.
        if (f.name == "node") continue;
        out.line.append(" ").append(f.name).append("=").append(f.value);
    }
    out.line.append(" t=").append(t_text.data(), t_text.size());

    if (!problems.empty()) {
        // The caller text is formed once, and only when a violation needs it.
        const std::string caller = event_caller(record.where);
        for (const auto& p : problems)
            out.violations.push_back(fmt::format(
                "EVENT_FIELD_VIOLATION event={} field={} value_problem={} caller={} t={}", out.kind,
                p.field, problem_word(p.problem), caller, t));
    }
    return true;
}

std::string event_caller(const std::source_location& where) {
    std::string_view file = where.file_name() ? where.file_name() : "";
    if (file.empty() || where.line() == 0) return "?";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    return fmt::format("{}:{}", file, where.line());
}

std::string_view event_node_label() {
    // Made once and never freed: the writer thread may read it while the process exits.
    static const std::string* label = [] {
        auto v = env_text("VORLANE_EVENT_NODE");
        return new std::string(v ? sanitize_event_value(*v) : std::string("local"));
    }();
    return *label;
}

}  // namespace vorlane_std
