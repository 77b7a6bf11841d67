// A node in a process of its own, for the tests that need one on the far side of a process
// boundary.
//
//   node_process [--config DIR]   builds the node from DIR/config (DIR defaults to the Galden
//                                 configuration directory), writing a default configuration
//                                 there first when there is none; storage in DIR/storage. It
//                                 runs until SIGINT or SIGTERM, then stops and exits 0. A
//                                 failed build or start prints the error and exits 1.
//   node_process --help | --version
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "std/src/driver/builder.hpp"
#include "std/src/event_log/logging.hpp"
#include "std/src/ini_config/ini_config.hpp"

namespace fs = std::filesystem;
using namespace vorlane_std;

namespace {

constexpr std::string_view kDefaultConfig =
    "# Written by node_process: a node that serves the shared instance and runs no interfaces.\n"
    "[galden]\n"
    "  share_instance = Yes\n";

constexpr std::string_view kUsage =
    "Usage: node_process [--config DIR] [--help] [--version]\n"
    "\n"
    "Runs a node until SIGINT or SIGTERM.\n"
    "\n"
    "  --config DIR  the configuration directory (default: the Galden configuration directory);\n"
    "                a default configuration is written there when it holds none\n"
    "  --help        prints this text\n"
    "  --version     prints the version\n";

struct Options {
    std::optional<fs::path> config_dir;
    bool help = false;
    bool version = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--config" && i + 1 < argc) {
            o.config_dir = argv[++i];
        } else if (arg.starts_with("--config=")) {
            o.config_dir = std::string(arg.substr(9));
        } else {
            std::fprintf(stderr, "node_process: unexpected argument '%s'\n\n%s", argv[i],
                         kUsage.data());
            return std::nullopt;
        }
    }
    return o;
}

// Writes the default configuration unless the directory has one.
bool ensure_config(const fs::path& file) {
    std::error_code ec;
    if (fs::exists(file, ec)) return true;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << kDefaultConfig;
    out.close();
    if (!out) {
        std::fprintf(stderr, "node_process: cannot write %s\n", file.c_str());
        return false;
    }
    std::printf("Wrote a default configuration to %s\n", file.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return 2;
    if (options->help) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("node_process %s\n", PELMARD_VERSION);
        return 0;
    }

    const fs::path dir = options->config_dir ? *options->config_dir : default_config_dir();
    const fs::path config_file = dir / "config";
    if (!ensure_config(config_file)) return 1;

    // Every thread the node starts inherits the mask, so the signals wait for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    init_logging("info");

    driver::GaldenNodeBuilder builder = driver::GaldenNodeBuilder{}.storage_path(dir / "storage");
    builder.config_path = config_file;
    // A stand-in for a stack daemon: the configuration decides whether it forwards.
    builder.enable_transport = std::nullopt;
    auto node = std::move(builder).build();
    if (!node) {
        std::fprintf(stderr, "node_process: %s\n", to_string(node.error()).c_str());
        return 1;
    }
    if (auto started = node->start(); !started) {
        std::fprintf(stderr, "node_process: %s\n", to_string(started.error()).c_str());
        return 1;
    }

    int signal = 0;
    while (sigwait(&stop_signals, &signal) != 0) {
    }
    if (auto stopped = node->stop(); !stopped) {
        std::fprintf(stderr, "node_process: %s\n", to_string(stopped.error()).c_str());
        return 1;
    }
    return 0;
}
