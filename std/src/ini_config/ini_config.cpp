/*
 * Finds, reads and checks a Galden configuration file. Config::parse reads the file as UTF-8 text
 * of at most 4 MiB and picks TOML or the INI dialect from the file's extension and its text. It
 * then gives discoverable interfaces without a mode a default one and runs check_config_limits,
 * returning the first problem as a message for the operator. default_config_dir decides where the
 * file is looked for. The remaining free functions answer single questions about settings already
 * read.
 */
#include "std/src/ini_config/ini_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/ini_config/ini_reader.hpp"
#include "std/src/ini_config/text.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std {

namespace fs = std::filesystem;

namespace {

bool holds_regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return fs::is_regular_file(p, ec);  // follows symbolic links
}

// The home directory from the password database, when it names an absolute one.
std::optional<fs::path> password_database_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no hint, and 4096 bytes is the starting size then.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small, so it doubles (4096, 8192, …) and stops growing at 1
    // MiB. After that, an ERANGE result fails the check below.
    while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // A failed lookup, a missing entry, or a relative or absent directory all yield none.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

// `HOME`, else the password database. Never a relative stand-in: a configuration found in the
// working directory could name the program a pipe interface runs.
std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset, so the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return fs::path(home);
    return password_database_home();
}

// The most configuration text read. Its size on disk says nothing for a device or a FIFO
// (/dev/zero would be read until memory runs out), so the reading itself stops here.
constexpr std::size_t kConfigTextCeiling = std::size_t{4} << 20;

// The whole file, or the reason it can't be had as UTF-8 text.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path, kConfigTextCeiling);
    if (!bytes) return std::unexpected(to_string(bytes.error()));
    // A result longer than the ceiling is refused with its own message rather than parsed.
    if (bytes->size() > kConfigTextCeiling)
        return std::unexpected(
            std::string("File too large (a configuration file holds at most 4 MiB)"));
    std::string text(bytes->begin(), bytes->end());
    // valid_utf8_prefix gives the length of the valid start. Any shorter length means invalid
    // bytes somewhere, so the whole file is refused.
    if (valid_utf8_prefix(text) != text.size())
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The text after the last "." of the file name.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    // rfind takes the last dot, so "galden.conf.toml" gives "toml". A name ending in "." gives an
    // empty string.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot + 1);
}

// Nothing when `value` is a finite number of at least zero; the converters downstream turn
// these into integers, where a NaN or an infinity has no value.
std::expected<void, std::string> check_share(std::string_view where, std::string_view key,
                                             std::optional<double> value) {
    // An absent value passes. NaN fails isfinite and -1 fails the sign test, while 25.5 passes.
    if (!value || (std::isfinite(*value) && *value >= 0)) return {};
    return std::unexpected(fmt::format("{}: {} = {} is not a finite, non-negative number", where,
                                       key, float_text(*value)));
}

}  // namespace

fs::path default_config_dir(const fs::path& system_dir) {
    // The order is system_dir when it holds a regular "config", then ~/.config/galden when that
    // does, else ~/.galden whether or not it exists. With no home, system_dir is returned even
    // without a config.
    if (holds_regular_file(system_dir / "config")) return system_dir;
    const auto home = home_dir();
    if (!home) return system_dir;
    fs::path user_dir = *home / ".config" / "galden";
    if (holds_regular_file(user_dir / "config")) return user_dir;
    return *home / ".galden";
}

std::expected<void, std::string> check_mgmt_announce_floor(std::uint64_t secs) {
    if (secs >= MGMT_ANNOUNCE_FLOOR_SECS) return {};
    return std::unexpected(
        fmt::format("mgmt_announce_interval_secs = {} is below the floor of {} s", secs,
                    MGMT_ANNOUNCE_FLOOR_SECS));
}

std::expected<void, std::string> check_config_limits(const Config& config) {
    if (auto r = check_mgmt_announce_floor(config.galden.mgmt_announce_interval_secs); !r) return r;
    if (config.galden.flush_interval_secs < FLUSH_INTERVAL_FLOOR_SECS)
        return std::unexpected(fmt::format("flush_interval_secs = {} is below the floor of {} s",
                                           config.galden.flush_interval_secs,
                                           FLUSH_INTERVAL_FLOOR_SECS));
    // Interfaces are checked in the map's key order and the first failure is returned, so only the
    // alphabetically first bad interface is named.
    for (const auto& [name, iface] : config.interfaces) {
        const std::string where = fmt::format("interface '{}'", name);
        // Zero and anything above IFAC_SIZE_MAX are rejected, and an absent size passes.
        if (iface.ifac_size && (*iface.ifac_size < 1 || *iface.ifac_size > IFAC_SIZE_MAX))
            return std::unexpected(fmt::format("{}: ifac_size {} is out of range (1-{})", where,
                                               *iface.ifac_size, IFAC_SIZE_MAX));
        std::optional<double> cap;
        // announce_cap is a float; it is widened to double so one check serves all three.
        if (iface.announce_cap) cap = *iface.announce_cap;
        for (auto r : {check_share(where, "announce_cap", cap),
                       check_share(where, "airtime_limit_short", iface.airtime_limit_short),
                       check_share(where, "airtime_limit_long", iface.airtime_limit_long)})
            if (!r) return r;
        for (const SubinterfaceConfig& sub : iface.subinterfaces) {
            const std::string sub_where = fmt::format("{} subinterface '{}'", where, sub.name);
            for (auto r : {check_share(sub_where, "airtime_limit_short", sub.airtime_limit_short),
                           check_share(sub_where, "airtime_limit_long", sub.airtime_limit_long)})
                if (!r) return r;
        }
    }
    return {};
}

std::map<std::string, InterfaceConfig> retain_supported_interfaces(
    const std::map<std::string, InterfaceConfig>& interfaces) {
    std::map<std::string, InterfaceConfig> kept;
    for (const auto& [name, iface] : interfaces) {
        // The match is exact and case-sensitive. The input map is left unchanged, and the kept
        // entries are copies.
        if (std::ranges::find(SUPPORTED_INTERFACE_TYPES, iface.type) !=
            SUPPORTED_INTERFACE_TYPES.end()) {
            kept.emplace(name, iface);
        } else {
            VORLANE_LOG(kIniConfigTarget, Warn, "Skipping unsupported interface type '{}' for '{}'",
                        iface.type, name);
        }
    }
    return kept;
}

void apply_default_interface_modes(std::map<std::string, InterfaceConfig>& interfaces) {
    for (auto& [name, iface] : interfaces) {
        // Only discoverable interfaces that lack a mode are touched, so an explicit mode is never
        // replaced.
        if (!iface.discoverable || iface.mode) continue;
        const bool radio = iface.type == "ErmoInterface" || iface.type == "ErmoMultiInterface";
        // The two radio kinds become access points, and any other kind, such as
        // TCPServerInterface, becomes a gateway.
        iface.mode = radio ? "access_point" : "gateway";
        VORLANE_LOG(kIniConfigTarget, Info,
                    "Discovery enabled on interface {} without gateway or AP mode. "
                    "Auto-configured to {} mode.",
                    name, radio ? "AP" : "gateway");
    }
}

bool is_hops_and_loss(std::string_view text) {
    constexpr std::string_view kName = "hops_and_loss";
    if (text.size() != kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        char c = text[i];
        // Only ASCII capitals are folded, so "Hops_And_Loss" matches, while a different length
        // such as "hops" fails at once.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

std::expected<Config, std::string> Config::parse(const fs::path& path) {
    return parse(path, &parse_ini_config);
}

std::expected<Config, std::string> Config::parse(const fs::path& path, const IniReader& read_ini) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read config: {}", text.error()));
    const std::string shown = path.string();

    Config config;
    // A ".toml" name is read only as TOML, with no INI fallback. The comparison is case-sensitive,
    // so ".TOML" goes through the guesses below.
    if (extension_of(path) == "toml") {
        auto toml = Config::from_toml_text(*text);
        if (!toml)
            return std::unexpected(
                fmt::format("Failed to parse TOML config {}: {}", shown, toml.error()));
        config = std::move(*toml);
    } else if (text->find("[[") != std::string::npos) {
        // An INI interface header; also inside a comment, a value or a TOML array-of-tables
        // header, which is why such a text is never tried as TOML.
        auto ini = read_ini(*text);
        if (!ini)
            return std::unexpected(
                fmt::format("Failed to parse INI config {}: {}", shown, ini.error()));
        config = std::move(*ini);
    } else if (auto toml = Config::from_toml_text(*text)) {
        config = std::move(*toml);
    } else {
        auto ini = read_ini(*text);
        if (!ini)
            return std::unexpected(fmt::format(
                "Failed to parse config {}: not valid Galden INI ({}) and not valid TOML ({})",
                shown, ini.error(), toml.error()));
        config = std::move(*ini);
    }

    apply_default_interface_modes(config.interfaces);
    if (auto limits = check_config_limits(config); !limits)
        return std::unexpected(fmt::format("Invalid config {}: {}", shown, limits.error()));
    return config;
}

bool InterfaceConfig::accepts_inbound() const {
    // An explicit ingress_control wins over every kind-based rule below.
    if (ingress_control) return *ingress_control;
    if (type.starts_with("I2P") && connectable.value_or(false)) return true;
    if (type == "TCPClientInterface" || type == "BackboneClientInterface" || type == "UDPInterface")
        return false;
    // For example, "I2PInterface" without connectable gives false and "TCPServerInterface" gives
    // true. A type shorter than three characters cannot start with "I2P", so it gives true.
    if (type.size() < 3) return true;
    return !type.starts_with("I2P");
}

std::size_t default_ifac_size(std::string_view type) {
    static constexpr std::array<std::string_view, 6> kShortCodeTypes = {
        "PipeInterface",   "KISSInterface",     "ErmoInterface",
        "SerialInterface", "AX25KISSInterface", "ErmoMultiInterface",
    };
    // Matching is exact, so "kissinterface" is not a short-code kind and gets 16.
    return std::ranges::find(kShortCodeTypes, type) != kShortCodeTypes.end() ? 8 : 16;
}

}  // namespace vorlane_std
