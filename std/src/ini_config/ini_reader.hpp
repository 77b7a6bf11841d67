// The reader of the Galden INI dialect: [galden] and [logging] sections, interface sections in
// double brackets and the sub-interface sections of a multi-port radio in triple brackets.
//
// It is forgiving about content and strict about shape. An unknown key, a key in a section that
// is not read or a value that does not parse is logged or ignored and the read goes on; only a
// line that is neither a header nor `key = value`, a header nested deeper than three and a bad
// `mgmt_announce_interval_secs` end the read. Values are never written to the log: a misspelt
// passphrase key must not put the access-code secret there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/src/ini_config/config.hpp"

namespace vorlane_std {

// The whole text of a configuration file in the Galden INI dialect, as a `Config`; the error is
// the reason, as text. Reads no file; logs under the configuration target.
std::expected<Config, std::string> parse_ini_config(std::string_view text);

// "config line {}: {}".
std::string config_line_error(std::uint64_t line, std::string message);

// The raw text after a key line's "=": cut at the first "#" outside quotes, trimmed, and
// stripped of one pair of matching quotes around the whole of it.
std::string clean_ini_value(std::string_view raw);

// True for "1", "on", "yes" and "true" in any ASCII case, white space around them allowed;
// false for everything else.
bool parse_ini_bool(std::string_view text);

// The trimmed text as a non-zero unsigned 64-bit integer; nothing when it is not one or is 0.
std::optional<std::uint64_t> parse_nonzero_u64(std::string_view text);

// The text split at every ",", each item trimmed, empty items dropped.
std::vector<std::string> parse_ini_list(std::string_view text);

// Sets the field a key line of an interface section names from its cleaned value; an unknown
// key is logged (without its value) and changes nothing.
void apply_interface_key(InterfaceConfig& iface, std::string_view key, std::string_view value);

// The same for a key line of a sub-interface section.
void apply_subinterface_key(SubinterfaceConfig& sub, std::string_view key, std::string_view value);

// Turns the backbone type names into the TCP interface types, a numeric `port` into both the
// listen and the target port.
void map_backbone_types(InterfaceConfig& iface);

}  // namespace vorlane_std
