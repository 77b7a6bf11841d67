// The addresses of a kernel network device (an interface section's `device` key), from the
// host's interface list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::driver {

// One address of a device as the host lists it.
struct DeviceAddress {
    std::string device;
    asio::ip::address address;
    std::optional<asio::ip::address> broadcast;
    // The device's index, when the host knows it.
    std::optional<std::uint32_t> index;
};

// Every address of every device, in the host's order.
std::expected<std::vector<DeviceAddress>, PlatformIoError> host_device_addresses();

// The addresses of `device`; none is an error naming the device.
std::expected<std::vector<DeviceAddress>, PlatformIoError> device_addresses(
    std::string_view device);

// The broadcast address of the device's first IPv4 address that has one.
std::expected<asio::ip::address_v4, PlatformIoError> device_broadcast_v4(std::string_view device);

// Where to bind on `device`: its first IPv6 address when `prefer_ipv6` or when it has no IPv4
// one (a link-local one scoped to the device's index), else its first IPv4 address.
std::expected<asio::ip::tcp::endpoint, PlatformIoError> device_bind_address(std::string_view device,
                                                                            std::uint16_t port,
                                                                            bool prefer_ipv6);

// The same choice over a given list (what device_bind_address reads from the host).
std::expected<asio::ip::tcp::endpoint, PlatformIoError> choose_bind_address(
    std::string_view device, const std::vector<DeviceAddress>& addresses, std::uint16_t port,
    bool prefer_ipv6);

}  // namespace vorlane_std::driver
