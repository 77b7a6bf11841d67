// A child process for the storage tests.
//
//   storage_child run DIR FIRST    takes the crash test's steps FIRST, FIRST+1, ... in the
//                                  storage at DIR until killed (storage_steps.hpp)
//   storage_child hold DIR         opens the storage at DIR, prints "open" (or "failed: ..."),
//                                  and holds it until its standard input closes
//   storage_child report           reports unreadable entries "/d/same" twice, then "/d/n1"
//                                  to "/d/n33", printing every log line it gets
//   storage_child store DIR        opens the message store at DIR, printing every log line it
//                                  gets, then "end N" with the number of messages indexed
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/storage/storage.hpp"
#include "std/tests/storage_steps.hpp"

using namespace vorlane_core;
using namespace vorlane_std;

namespace {

int hold(const char* dir) {
    SecureRandom rng;
    auto opened =
        FileStorage::open({dir, TableCapacities::default_profile(), std::nullopt, {}}, rng);
    if (opened)
        std::fputs("open\n", stdout);
    else
        std::fprintf(stdout, "failed: %s\n", to_string(opened.error()).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return opened ? 0 : 1;
}

void print_log_lines() {
    struct Print : log::TextSink {
        void write(std::string_view, log::Level, std::string_view message) override {
            std::fprintf(stdout, "%.*s\n", static_cast<int>(message.size()), message.data());
        }
    };
    log::set_text_sink(std::make_shared<Print>());
    log::target(kStorageTarget).set_level(log::Level::Trace);
    log::target(kPropagationStoreTarget).set_level(log::Level::Trace);
}

int open_store(const char* dir) {
    print_log_lines();
    auto store = FilePropagationStore::open(dir, 1000);
    std::fprintf(stdout, "end %zu\n", store ? store->size() : SIZE_MAX);
    std::fflush(stdout);
    return 0;
}

int report() {
    print_log_lines();
    report_unreadable_storage_entry("/d", "same");
    report_unreadable_storage_entry("/d", "same");
    for (int i = 1; i <= 33; ++i)
        report_unreadable_storage_entry("/d", "n" + std::to_string(i));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc == 4)
        return test::run_steps(argv[2],
                               static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (mode == "hold" && argc == 3) return hold(argv[2]);
    if (mode == "report" && argc == 2) return report();
    if (mode == "store" && argc == 3) return open_store(argv[2]);
    std::fputs("usage: storage_child run DIR FIRST | hold DIR | report | store DIR\n", stderr);
    return 64;
}
