// A child process for the logging tests: it reads commands on standard input, one per line,
// and answers each with "ok" on standard output once it is done.
//   init LEVEL               init_logging
//   init_file LEVEL PATH     init_logging_to_file
//   events N [KIND]          N event records (default kind TEST_EVENT), fields iface, seq
//   no_kind                  an event record without a kind
//   log TARGET LEVEL TEXT    a text line
//   exit                     returns from main (end of input does too)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/src/log.hpp"
#include "std/src/event_log/logging.hpp"

using namespace vorlane_core;

namespace {

constexpr const char* kTarget = "vorlane_std::test";

void emit_events(long n, const std::string& kind) {
    for (long i = 0; i < n; ++i)
        VORLANE_EVENT(kTarget, kind, log::kv("iface", "tcp 0"), log::kv("seq", i));
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "exit") return 0;
        if (cmd == "init") {
            std::string level;
            in >> level;
            vorlane_std::init_logging(level);
        } else if (cmd == "init_file") {
            std::string level, path;
            in >> level >> path;
            vorlane_std::init_logging_to_file(level, path);
        } else if (cmd == "events") {
            long n = 0;
            std::string kind;
            in >> n;
            if (!(in >> kind)) kind = "TEST_EVENT";
            emit_events(n, kind);
        } else if (cmd == "no_kind") {
            log::target(kTarget).event("", {log::kv("iface", "tcp 0")});
        } else if (cmd == "log") {
            std::string target, level, text;
            in >> target >> level;
            std::getline(in >> std::ws, text);
            auto l = log::level_from_name(level);
            auto& t = log::target(target);
            if (l && t.enabled(*l)) t.write(*l, text);
        } else {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
            return 2;
        }
        std::fputs("ok\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}
