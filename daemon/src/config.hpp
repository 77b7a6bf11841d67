// The configuration directory and its config file: where the directory is, the config file
// created from the built-in example when there is none, the line syntax of the file and the
// readers that turn its values into numbers, flags and hash lists, the hash-list files
// `allowed` and `ignored`, and the keys that are accepted but not acted on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "std/src/platform_io_error.hpp"

namespace pelmard {

// The system-wide configuration directory, tried first.
inline constexpr std::string_view kSystemConfigDir = "/etc/pelmard";

// Every line of the example configuration, 165 of them, each ending with a line feed.
extern const std::string_view kExampleConfig;

struct ConfigError {
    enum class Kind : std::uint8_t { Io, Syntax, InvalidValue };

    Kind kind = Kind::Io;
    // Io: the path.
    std::filesystem::path path;
    vorlane_std::PlatformIoError error;
    // Syntax: the line number from 1 and the trimmed line.
    std::uint64_t line_number = 0;
    std::string line;
    // InvalidValue.
    std::string section;
    std::string key;
    std::string value;

    static ConfigError io(std::filesystem::path p, vorlane_std::PlatformIoError e) {
        ConfigError c;
        c.kind = Kind::Io;
        c.path = std::move(p);
        c.error = std::move(e);
        return c;
    }
    static ConfigError syntax(std::uint64_t number, std::string text) {
        ConfigError c;
        c.kind = Kind::Syntax;
        c.line_number = number;
        c.line = std::move(text);
        return c;
    }
    static ConfigError invalid_value(std::string section, std::string key, std::string value) {
        ConfigError c;
        c.kind = Kind::InvalidValue;
        c.section = std::move(section);
        c.key = std::move(key);
        c.value = std::move(value);
        return c;
    }

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

std::string to_string(const ConfigError& e);
std::string debug_string(const ConfigError& e);

using vorlane_core::IdentityHash;

// The parsed config file: section name to key to value, compared byte by byte. Keys before the
// first section header stand in the section with the empty name.
class DaemonConfig {
public:
    using Section = std::map<std::string, std::string, std::less<>>;
    std::map<std::string, Section, std::less<>> sections;

    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, ConfigError> get_uint(std::string_view section,
                                                                      std::string_view key) const;
    std::expected<std::optional<std::uint8_t>, ConfigError> get_byte(std::string_view section,
                                                                     std::string_view key) const;
    std::expected<std::optional<bool>, ConfigError> get_bool(std::string_view section,
                                                             std::string_view key) const;
    std::expected<std::optional<std::vector<IdentityHash>>, ConfigError> get_hash_list(
        std::string_view section, std::string_view key) const;
};

// The value rules on their own, for a value text without surrounding white space: the number,
// or nothing when the text is not one.
std::optional<std::uint64_t> parse_config_uint(std::string_view text);
std::optional<bool> parse_config_bool(std::string_view text);

// Exactly 32 hexadecimal digits of either case.
std::optional<IdentityHash> parse_hash(std::string_view text);

// The configuration directory when none is given: `system_dir` when its "config" is a regular
// file, else ".pelmard" relative to the working directory when there is no home, else
// ".config/pelmard" under the home when its "config" is a regular file, else ".pelmard" under
// the home. `home` is the environment's HOME, or none when it is unset.
std::filesystem::path find_config_dir(
    const std::optional<std::string>& home,
    const std::filesystem::path& system_dir = std::filesystem::path(kSystemConfigDir));
// The same with the process's HOME.
std::filesystem::path find_config_dir();

// The shared instance a Galden configuration directory serves: its name and the storage
// directory where it keeps the transport identity its RPC key is derived from.
struct GaldenInstance {
    std::string name;
    std::filesystem::path storage_dir;
};

// The instance of `galden_dir`: its config's `instance_name` and `storage_path`, or "default"
// and the directory "storage" in `galden_dir` for what it does not set (also when it has no
// config file or the file does not read).
GaldenInstance read_galden_instance(const std::filesystem::path& galden_dir);

// The shared-instance name of the Galden configuration in `galden_dir`: its `instance_name`,
// or "default" when it has no config file or the file does not read.
std::string resolve_instance_name(const std::filesystem::path& galden_dir);

// Creates every missing directory of `dir` owner-only. The failure names the directory.
std::expected<void, ConfigError> create_private_dirs(const std::filesystem::path& dir);

// Creates `dir`'s "config" from the example text when that is not a regular file: the
// directories owner-only, the file readable and writable by its owner alone, because the
// config names the program the daemon runs for each message. True when it was created.
std::expected<bool, ConfigError> ensure_config_file(const std::filesystem::path& dir);

// Parses a config file's text.
std::expected<DaemonConfig, ConfigError> parse_config_text(std::string_view text);
// Reads and parses the config file at `path`; a file that cannot be read or is not UTF-8 is Io.
std::expected<DaemonConfig, ConfigError> read_config_file(const std::filesystem::path& path);

// The valid hashes of the file at `path`, one per line, in file order; every other line is
// skipped, and a file that cannot be read gives none.
std::vector<IdentityHash> read_hash_list_file(const std::filesystem::path& path);

struct InertKeyNotice {
    std::string_view section;
    std::string_view key;
    std::string_view note;
};
// The keys present in `config` that are accepted but not acted on, in their fixed order.
std::vector<InertKeyNotice> inert_key_notices(const DaemonConfig& config);

}  // namespace pelmard

VORLANE_DISPLAY_FORMATTER(pelmard::ConfigError);
