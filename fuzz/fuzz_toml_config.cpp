// A configuration read from any text: the reader either gives a record or an error whose
// display can be made, never both, never a crash; the same text always reads the same way;
// what it reads passes through the loader's own steps.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/ini_config/ini_config.hpp"

using namespace vorlane_std;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = Config::from_toml_text(text);
    if (!first) {
        const TomlError& e = first.error();
        check(!e.message.empty());
        check(e.document == text);
        if (e.position) {
            const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            check(e.position->line >= 1 && e.position->line <= lines + 1);
            check(e.position->column >= 1);
        }
        check(!to_string(e).empty());
        auto again = Config::from_toml_text(text);
        check(!again && to_string(again.error()) == to_string(e));
        return 0;
    }
    auto again = Config::from_toml_text(text);
    check(again && *again == *first);
    Config config = std::move(*first);
    apply_default_interface_modes(config.interfaces);
    (void)check_config_limits(config);
    (void)retain_supported_interfaces(config.interfaces);
    return 0;
}
