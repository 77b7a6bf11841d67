// A configuration read as the Galden INI dialect from any bytes: the reader either gives a
// record or a non-empty reason, never a crash; the same text always reads the same way; what it
// reads has its names and modes completed and passes through the loader's own steps.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/ini_config/ini_config.hpp"
#include "std/src/ini_config/ini_reader.hpp"

using namespace vorlane_std;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = parse_ini_config(text);
    auto again = parse_ini_config(text);
    if (!first) {
        check(!first.error().empty());
        check(!again && again.error() == first.error());
        return 0;
    }
    check(again && *again == *first);
    Config config = std::move(*first);
    for (const auto& [name, iface] : config.interfaces) {
        check(iface.name == name);
        check(!iface.discoverable || iface.mode.has_value());
        check(iface.type != "BackboneInterface" && iface.type != "BackboneClientInterface");
        check(!iface.ifac_size || *iface.ifac_size >= 1);
        check(!iface.announce_cap || (*iface.announce_cap > 0 && *iface.announce_cap <= 100));
    }
    check(config.galden.mgmt_announce_interval_secs >= MGMT_ANNOUNCE_FLOOR_SECS);
    const Config once = config;
    apply_default_interface_modes(config.interfaces);
    check(config == once);
    (void)check_config_limits(config);
    return 0;
}
