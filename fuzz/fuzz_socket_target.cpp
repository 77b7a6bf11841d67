// A connect target ("host:port") from any bytes: it either splits into a host that lies inside
// the text and a port that reads back as the text after the last colon, or is refused as invalid
// input, never a crash; the host then goes through the address-literal reader.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/address.hpp>

#include "fuzz/fuzz_check.hpp"
#include "std/src/socket_hook.hpp"

using vorlane_std::PlatformIoError;
using vorlane_std::socket_hook::split_target;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = split_target(text);
    if (!split) {
        check(split.error().kind == PlatformIoError::Kind::InvalidInput);
        check(!split.error().message.empty());
        return 0;
    }
    const auto colon = text.rfind(':');
    check(colon != std::string_view::npos);
    check(!split->host.empty() && split->host.find('\0') == std::string_view::npos);
    check(split->host.data() >= text.data() &&
          split->host.data() + split->host.size() <= text.data() + colon);
    std::uint32_t port = 0;
    const auto port_text = text.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    check(ec == std::errc() && end == port_text.data() + port_text.size() && port == split->port);

    std::error_code error;
    (void)asio::ip::make_address(std::string(split->host), error);
    return 0;
}
