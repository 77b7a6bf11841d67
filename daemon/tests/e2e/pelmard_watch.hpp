// What the system shows of a running pelmard, for the end-to-end runs that measure it: the CPU
// time of the process and of its preparation thread, and the warning lines of its log.
#pragma once

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/process/daemon_process.hpp"

namespace pelmard::test::e2e {

// The user and system time of a /proc stat file, in seconds; none when it cannot be read.
inline std::optional<double> cpu_seconds(const fs::path& stat) {
    const std::string text = read_file(stat.string());
    // The name in parentheses may hold spaces; the fields after it start with the state (3).
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    // utime and stime, fields 14 and 15.
    if (fields.size() < 13) return std::nullopt;
    const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / ticks;
}

struct Cpu {
    double process = 0;
    std::optional<double> prep;
};

inline Cpu cpu_of(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    Cpu c{cpu_seconds(proc / "stat").value_or(0), std::nullopt};
    for (const auto& task : fs::directory_iterator(proc / "task"))
        if (read_file((task.path() / "comm").string()).starts_with("pelmard-prep"))
            c.prep = cpu_seconds(task.path() / "stat");
    return c;
}

// A log line's text with the ids and hashes in it (runs of eight or more hex digits) blanked, so
// that lines of one kind count as one text.
inline std::string blanked(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t j = i;
        while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j])))
            ++j;
        if (j - i >= 8) {
            out += "…";
            i = j;
        } else if (j > i) {
            out.append(line.substr(i, j - i));
            i = j;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// pelmard's log up to its last whole line.
inline std::string whole_lines_of(const fs::path& log) {
    std::string text = read_file(log.string());
    const auto last = text.rfind('\n');
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

struct Warnings {
    std::size_t total = 0;
    std::map<std::string, std::size_t> by_text;
};

// The warning lines of a stretch of pelmard's log, by their text after the level.
inline Warnings warnings_in(std::string_view log) {
    Warnings w;
    for (const auto& line : vorlane_std::test::split_lines(log)) {
        const auto at = line.find("WARN ");
        if (at == std::string::npos) continue;
        ++w.total;
        ++w.by_text[blanked(std::string_view(line).substr(at + 5))];
    }
    return w;
}

// Lines of `log` holding `text`.
inline std::size_t lines_with(std::string_view log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : vorlane_std::test::split_lines(log))
        n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace pelmard::test::e2e
