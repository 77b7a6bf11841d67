// Which addresses a discovered record may make this node connect to.
//
// A record names any host and port its announcer likes, and every transport instance that
// hears it would dial them: without a check, anyone on the network could point this node at
// its own loopback services or at machines on its private networks. So unless the operator
// allows it (`autoconnect_private_addresses`), loopback, unspecified, multicast, link-local,
// private and shared-address-space ranges, and this host's own addresses, are refused: an
// address literal before anything is attached, every address a name resolves to before the
// first connect.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "std/src/autoconnect/autoconnect.hpp"

namespace vorlane_std::autoconnect {

// Why `address` may not be auto-connected ("a loopback address", …), or none. `own` are this
// host's addresses.
std::optional<std::string_view> refused_address_reason(const asio::ip::address& address,
                                                       std::span<const asio::ip::address> own);

// This host's interface addresses (getifaddrs); empty when they cannot be listed.
std::vector<asio::ip::address> host_addresses();

// The check shared by the attach and the client tasks it starts: the operator's choice, this
// host's addresses (listed once), and the endpoints whose refusal was already logged.
class TargetPolicy {
public:
    // `own` none: listed with host_addresses() on first use.
    explicit TargetPolicy(bool allow_private,
                          std::optional<std::vector<asio::ip::address>> own = std::nullopt)
        : allow_private_(allow_private), own_(std::move(own)) {}

    bool allow_private() const { return allow_private_; }
    // The reason `address` is refused, none when it may be connected.
    std::optional<std::string> check(const asio::ip::address& address);
    // True once per endpoint key (bounded: a forgotten key may be logged again).
    bool first_refusal(const EndpointKey& key);

private:
    bool allow_private_;
    std::mutex mu_;
    std::optional<std::vector<asio::ip::address>> own_;
    BoundedKeySet logged_;
};

}  // namespace vorlane_std::autoconnect
