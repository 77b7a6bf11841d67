/*
 * Judges whether an address may be an autoconnect target. refused_address_reason first applies
 * fixed IPv4 and IPv6 range checks. It then compares the address with this host's interface
 * addresses, both reduced to one form so that mapped or scoped IPv6 matches its plain form.
 * TargetPolicy::check fills the host-address cache once under its mutex and skips every check when
 * private targets are allowed. first_refusal records endpoint keys under the same mutex.
 */
#include "std/src/autoconnect/address_policy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vorlane_std::autoconnect {

namespace {

struct V4Range {
    std::uint32_t base;
    std::uint32_t mask;
    std::string_view reason;
};

// Ranges outside the loopback, unspecified, multicast and link-local checks.
constexpr std::array<V4Range, 4> kPrivateV4{{
    {0x0A000000, 0xFF000000, "a private address"},
    {0xAC100000, 0xFFF00000, "a private address"},
    {0xC0A80000, 0xFFFF0000, "a private address"},
    {0x64400000, 0xFFC00000, "a shared (carrier-grade NAT) address"},
}};

std::optional<std::string_view> refused_v4(const asio::ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    if (a.is_loopback()) return "a loopback address";
    if (a.is_unspecified() || (v & 0xFF000000) == 0) return "an unspecified address";
    if (a.is_multicast() || v == 0xFFFFFFFF) return "a multicast or broadcast address";
    if ((v & 0xFFFF0000) == 0xA9FE0000) return "a link-local address";
    for (const V4Range& r : kPrivateV4)
        if ((v & r.mask) == r.base) return r.reason;
    return std::nullopt;
}

std::optional<std::string_view> refused_v6(const asio::ip::address_v6& a) {
    // An IPv4 address in IPv6 clothing is judged as the IPv4 address.
    if (a.is_v4_mapped()) return refused_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
    if (a.is_loopback()) return "a loopback address";
    if (a.is_unspecified()) return "an unspecified address";
    if (a.is_multicast()) return "a multicast or broadcast address";
    if (a.is_link_local()) return "a link-local address";
    const auto bytes = a.to_bytes();
    // The top seven bits 1111110 select fc00::/7, so first bytes 0xFC and 0xFD both match.
    if ((bytes[0] & 0xFE) == 0xFC) return "a private address";
    return std::nullopt;
}

// One form for comparing: IPv4-mapped IPv6 as IPv4, no scope.
asio::ip::address canonical(const asio::ip::address& a) {
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        // Clearing the scope makes fe80::1%2 compare equal to fe80::1.
        v6.scope_id(0);
        return v6;
    }
    return a;
}

}  // namespace

std::optional<std::string_view> refused_address_reason(const asio::ip::address& address,
                                                       std::span<const asio::ip::address> own) {
    const auto reason = address.is_v4() ? refused_v4(address.to_v4()) : refused_v6(address.to_v6());
    if (reason) return reason;
    const asio::ip::address a = canonical(address);
    if (std::ranges::any_of(own, [&](const asio::ip::address& o) { return canonical(o) == a; }))
        return "an address of this host";
    return std::nullopt;
}

std::vector<asio::ip::address> host_addresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, so only the range checks can refuse; check then caches that
    // empty list for good.
    if (::getifaddrs(&list) != 0) return out;
    // Entries without an address, or of any other family, are skipped. The addresses are built
    // from their bytes alone, so they carry no scope id.
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin.sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::string> TargetPolicy::check(const asio::ip::address& address) {
    if (allow_private_) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!own_) own_ = host_addresses();
    if (auto reason = refused_address_reason(address, *own_)) return std::string(*reason);
    return std::nullopt;
}

bool TargetPolicy::first_refusal(const EndpointKey& key) {
    std::lock_guard lock(mu_);
    // Returns what inserting the key into logged_ reports.
    return logged_.insert(key);
}

}  // namespace vorlane_std::autoconnect
