// The daemon's config file from any bytes: it parses or names a line; every value read through
// every reader gives a value or an invalid-value error naming it; the settings built from it
// keep their bounds; the hash-list reading of the same text keeps only valid hashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/src/config.hpp"
#include "daemon/src/settings.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pelmard;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = parse_config_text(text);
    if (!config) {
        check(config.error().kind == ConfigError::Kind::Syntax);
        check(config.error().line_number >= 1);
        check(!to_string(config.error()).empty());
        return 0;
    }
    for (const auto& [section, keys] : config->sections) {
        for (const auto& [key, value] : keys) {
            check(config->get(section, key) == value);
            if (auto n = config->get_uint(section, key); !n)
                check(n.error() == ConfigError::invalid_value(section, key, value));
            if (auto b = config->get_byte(section, key); b && *b)
                check(config->get_uint(section, key).value().value() <= 255);
            if (auto f = config->get_bool(section, key); !f)
                check(f.error().kind == ConfigError::Kind::InvalidValue);
            if (auto l = config->get_hash_list(section, key); l && *l)
                check((*l)->size() <= value.size() / 32);
        }
    }
    if (auto settings = build_settings(Args{}, *config); settings) {
        check(settings->announce_interval_secs > 0);
        check(settings->max_inbound_syncs >= 1);
        check(settings->stamp_cost >= 1);
    } else {
        check(settings.error().kind == ConfigError::Kind::InvalidValue);
    }
    return 0;
}
