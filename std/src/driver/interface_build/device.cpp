/*
 * Reads the host's interface addresses from getifaddrs and answers per-device questions from them.
 * host_device_addresses lists every IPv4 and IPv6 address together with its device name, broadcast
 * address and interface index. device_addresses and device_broadcast_v4 filter that list by device
 * name. device_bind_address hands the full list to choose_bind_address, which works only on its
 * arguments, so it can be called with a prepared list.
 */
#include "std/src/driver/interface_build/device.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorlane_std::driver {

namespace {

// A null sockaddr or a non-IP family gives none. s_addr is in network order, and ntohl converts it
// for the address_v4 constructor, which takes a host-order integer.
std::optional<asio::ip::address> address_of(const ::sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const ::sockaddr_in*>(sa);
        return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const ::sockaddr_in6*>(sa);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

PlatformIoError no_addresses(std::string_view device) {
    return PlatformIoError::other(fmt::format(
        "No addresses available on specified kernel interface \"{}\" to bind to", device));
}

// Tests for fe80::/10: the first byte is 0xFE and the top two bits of the second byte are 10.
bool link_local(const asio::ip::address_v6& a) {
    const auto b = a.to_bytes();
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

}  // namespace

std::expected<std::vector<DeviceAddress>, PlatformIoError> host_device_addresses() {
    ::ifaddrs* list = nullptr;
    // On failure there is no list to free, and the OS error comes from errno.
    if (::getifaddrs(&list) != 0) return std::unexpected(PlatformIoError::from_errno(errno));
    std::vector<DeviceAddress> out;
    for (const ::ifaddrs* i = list; i; i = i->ifa_next) {
        auto address = address_of(i->ifa_addr);
        // Entries with no address or a non-IP address are skipped.
        if (!address || !i->ifa_name) continue;
        // Each address gets its own entry, so a device with both an IPv4 and an IPv6 address
        // appears twice.
        DeviceAddress d{i->ifa_name, *address, std::nullopt, std::nullopt};
        if ((i->ifa_flags & IFF_BROADCAST) != 0) d.broadcast = address_of(i->ifa_broadaddr);
        // if_nametoindex returns 0 on failure, and then the index stays unset.
        if (const unsigned index = ::if_nametoindex(i->ifa_name); index != 0) d.index = index;
        out.push_back(std::move(d));
    }
    ::freeifaddrs(list);
    return out;
}

std::expected<std::vector<DeviceAddress>, PlatformIoError> device_addresses(
    std::string_view device) {
    auto all = host_device_addresses();
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<DeviceAddress> mine;
    for (auto& a : *all)
        if (a.device == device) mine.push_back(std::move(a));
    // A device that is unknown or has no IP addresses gives the same error.
    if (mine.empty()) return std::unexpected(no_addresses(device));
    return mine;
}

std::expected<asio::ip::address_v4, PlatformIoError> device_broadcast_v4(std::string_view device) {
    auto mine = device_addresses(device);
    if (mine)
        for (const auto& a : *mine)
            if (a.address.is_v4() && a.broadcast && a.broadcast->is_v4())
                return a.broadcast->to_v4();
    // OS failures pass through unchanged. A missing device and a device without an IPv4 broadcast
    // both get the broadcast-specific message.
    if (!mine && mine.error().kind == PlatformIoError::Kind::Os)
        return std::unexpected(std::move(mine.error()));
    return std::unexpected(PlatformIoError::other(
        fmt::format("No IPv4 broadcast address available on kernel interface \"{}\"", device)));
}

std::expected<asio::ip::tcp::endpoint, PlatformIoError> device_bind_address(std::string_view device,
                                                                            std::uint16_t port,
                                                                            bool prefer_ipv6) {
    auto all = host_device_addresses();
    if (!all) return std::unexpected(std::move(all.error()));
    return choose_bind_address(device, *all, port, prefer_ipv6);
}

std::expected<asio::ip::tcp::endpoint, PlatformIoError> choose_bind_address(
    std::string_view device, const std::vector<DeviceAddress>& addresses, std::uint16_t port,
    bool prefer_ipv6) {
    // Only the first IPv4 and the first IPv6 address of the device, in list order, are considered.
    const DeviceAddress* v4 = nullptr;
    const DeviceAddress* v6 = nullptr;
    for (const auto& a : addresses) {
        if (a.device != device) continue;
        if (a.address.is_v4() && !v4) v4 = &a;
        if (a.address.is_v6() && !v6) v6 = &a;
    }
    // For a device that has both families, IPv6 wins only when prefer_ipv6 is set; a device with
    // only IPv6 uses it either way.
    if (v6 && (prefer_ipv6 || !v4)) {
        asio::ip::address_v6 address = v6->address.to_v6();
        // A link-local address means nothing without the link it is on.
        address.scope_id(link_local(address) && v6->index ? *v6->index : 0);
        return asio::ip::tcp::endpoint(address, port);
    }
    if (v4) return asio::ip::tcp::endpoint(v4->address, port);
    // Reached when the device has no address of either family in the list.
    return std::unexpected(no_addresses(device));
}

}  // namespace vorlane_std::driver
