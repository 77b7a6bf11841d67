// tessad: serves a Galden shared instance (with its RPC service) from a configuration
// directory, running the interfaces configured there, until SIGINT or SIGTERM.
//
//   tessad [--config DIR] [-v]... [-q]...   DIR defaults to the Galden configuration directory;
//                                            a default configuration (the shared instance, no
//                                            interfaces) is written there when it has none
//   tessad --help | --version
//
// Exit status: 0 after a stop signal, 1 when the node cannot be built or started, 2 for a bad
// command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/src/log.hpp"
#include "std/src/allocator.hpp"
#include "std/src/descriptor_limit.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/event_log/log_level.hpp"
#include "std/src/event_log/logging.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/ini_config/ini_config.hpp"

namespace fs = std::filesystem;
using namespace vorlane_std;

namespace {

constexpr std::string_view kDefaultConfig =
    "# Written by tessad: serve the shared instance, with no interfaces yet. Add them under\n"
    "# [interfaces].\n"
    "[galden]\n"
    "  share_instance = Yes\n";

void say(const std::string& text) {
    std::fputs(fmt::format("tessad: {}\n", text).c_str(), stderr);
}

// Creates every missing directory of `dir` owner-only.
bool make_private_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            say(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
            return false;
        }
    }
    return true;
}

// Writes the default configuration, owner-only, unless the directory has one. False when that
// fails.
bool ensure_config(const fs::path& dir, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return true;
    if (!make_private_dirs(dir)) return false;
    const fs::path tmp = dir / "config.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, kDefaultConfig.data(), kDefaultConfig.size()) ==
                 static_cast<ssize_t>(kDefaultConfig.size()) &&
             ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
    }
    // Never over a configuration that appeared meanwhile.
    ok = ok && ::link(tmp.c_str(), file.c_str()) == 0;
    const int saved = errno;
    ::unlink(tmp.c_str());
    if (!ok && saved != EEXIST) {
        say(fmt::format("{}: {}", file.string(), std::strerror(saved)));
        return false;
    }
    if (ok) {
        std::printf("Wrote a default configuration to %s\n", file.c_str());
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked from the start, so a stop signal never ends the process half-way through writing
    // its configuration; every thread the node starts inherits the mask, and the signals wait
    // for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    CLI::App app{"Serves a Galden shared instance until SIGINT or SIGTERM", "tessad"};
    app.set_version_flag("--version", fmt::format("tessad {}", TESSAD_VERSION), "Print version");
    std::string config_dir;
    CLI::Option* config_option =
        app.add_option("--config", config_dir,
                       "Configuration directory (default: the Galden configuration directory); "
                       "a default configuration is written there when it has none")
            ->type_name("DIR");
    const std::string verbose_help = "Log more: one level per -v";
    const std::string quiet_help = "Log less: one level per -q";
    CLI::Option* verbose = app.add_flag("-v,--verbose", verbose_help);
    CLI::Option* quiet = app.add_flag("-q,--quiet", quiet_help);
    try {
        app.parse(argc, argv);
        if (config_option->count() > 1)
            throw CLI::ArgumentMismatch("--config: may be given only once",
                                        CLI::ExitCodes::ArgumentMismatch);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    const fs::path dir = config_option->count() > 0 ? fs::path(config_dir) : default_config_dir();
    const fs::path config_file = dir / "config";
    if (!ensure_config(dir, config_file)) return 1;
    // Read here only for the log level and the storage path; the build reads it again and
    // reports what is wrong with it.
    const auto config = Config::parse(config_file);

    const std::uint64_t level = adjusted_log_level(config ? config->galden.loglevel.value_or(4) : 4,
                                                   verbose->count(), quiet->count());
    init_logging(log_filter_name(level));
    // Every connection a server accepts holds a descriptor: the soft limit a shell hands down
    // is for programs that cannot take more. Logged under the module's path, so that "tessad: "
    // stays the mark of an operator message.
    log_descriptor_limit("tessad::main", raise_descriptor_limit());
    // Refused by an allocator other than the C library's (a sanitizer's, say), which has
    // ways of its own.
    if (!keep_large_blocks_in_heap())
        VORLANE_LOG("tessad::main", Debug, "tessad: the allocator takes no thresholds");

    driver::GaldenNodeBuilder builder;
    if (!config || !config->galden.storage_path)
        builder = std::move(builder).storage_path(dir / "storage");
    builder.config_path = config_file;
    // A stack daemon forwards when its configuration says so, and always serves the instance.
    builder.enable_transport = std::nullopt;
    builder.shared_instance = true;
    // Nothing here reads the node's events: queued, they would only fill the channels.
    builder.event_channels = false;
    auto node = std::move(builder).build();
    if (!node) {
        say(to_string(node.error()));
        return 1;
    }
    if (auto started = node->start(); !started) {
        say(to_string(started.error()));
        return 1;
    }

    int signal = 0;
    while (sigwait(&stop_signals, &signal) != 0) {
    }
    if (auto stopped = node->stop(); !stopped) {
        say(to_string(stopped.error()));
        return 1;
    }
    return 0;
}
