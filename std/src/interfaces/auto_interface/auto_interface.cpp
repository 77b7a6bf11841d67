/*
 * Discovers peers on link-local IPv6 networks and carries frames to them over UDP. Host interfaces
 * are listed and filtered down to link-local NICs, and each NIC gets three sockets: one joined to
 * a multicast group derived from the group id, one for unicast announces and one for data. A
 * discovery packet carries a token hashed from the group id and the sender's address text, and a
 * valid token from an unknown address and port creates a peer entry in the shared AutoState table,
 * a spawned send task and an interface handle offered to the core over a channel. Data datagrams
 * are deduplicated, matched to a peer and forwarded to its inbound channel. Expiry and reverse
 * peering keep the table current, and each change to the table republishes the peer count.
 */
#include "std/src/interfaces/auto_interface/auto_interface.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces::auto_interface {

namespace {

// Folds only ASCII A–Z, so other bytes, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns views into the settings string, so the result must not outlive it; an absent list yields
// no entries, while "a,,b" yields "a", "" and "b" and a trailing comma adds a final empty entry.
std::vector<std::string_view> split_devices(const std::optional<std::string>& list) {
    std::vector<std::string_view> out;
    if (!list) return out;
    std::string_view rest = *list;
    while (true) {
        const auto comma = rest.find(',');
        out.push_back(trim_white_space(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

Ipv6Bytes to_bytes(const asio::ip::address_v6& a) {
    const auto b = a.to_bytes();
    Ipv6Bytes out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

asio::ip::address_v6 to_address(const Ipv6Bytes& b, std::uint32_t scope = 0) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(b.begin(), b.end(), bytes.begin());
    return asio::ip::address_v6(bytes, scope);
}

// Port goes to network byte order; the scope id matters for link-local addresses, which the kernel
// cannot route without naming the interface.
sockaddr_in6 socket_address(const Ipv6Bytes& address, std::uint16_t port, std::uint32_t scope) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, address.data(), address.size());
    sa.sin6_scope_id = scope;
    return sa;
}

// A close-on-exec, non-blocking IPv6 UDP socket that closes itself unless released.
struct OwnedFd {
    int fd = -1;
    // socket() may fail and leave fd at -1; callers check for that and read errno at once, before
    // any other call can overwrite it.
    OwnedFd() : fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    // Hands the descriptor to a new owner such as an asio socket and leaves -1 behind so the
    // destructor will not close it.
    int release() { return std::exchange(fd, -1); }
};

bool set_int(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Errno text of the first failing step, or nothing.
std::optional<std::string> open_multicast(OwnedFd& s, const NicCandidate& c,
                                          const AutoInterfaceSettings& settings,
                                          const asio::ip::address_v6& group) {
    // errno here is still the one left by the failed socket() call inside OwnedFd's constructor.
    if (s.fd < 0) return std::strerror(errno);
    ipv6_mreq mreq{};
    const auto group_bytes = to_bytes(group);
    std::memcpy(&mreq.ipv6mr_multiaddr, group_bytes.data(), group_bytes.size());
    mreq.ipv6mr_interface = c.index;
    // Only a link-scope group needs the interface index on bind; wider scopes bind with scope 0.
    const bool link_scope = scope_digit(settings.discovery_scope) == "2";
    const auto bind_to =
        socket_address(group_bytes, settings.discovery_port, link_scope ? c.index : 0);
    // The short-circuit || stops at the first failing call, so errno and the returned text
    // describe that step. The reuse options must be set before bind, or a second process or NIC on
    // the same group and port would be refused.
    if (!set_int(s.fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        !set_int(s.fd, SOL_SOCKET, SO_REUSEPORT, 1) ||
        !set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(c.index)) ||
        !set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, settings.multicast_loopback ? 1 : 0) ||
        ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0 ||
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> open_bound(OwnedFd& s, const NicCandidate& c, std::uint16_t port) {
    if (s.fd < 0) return std::strerror(errno);
    // Binds to the NIC's own link-local address, scoped by its index, so each NIC's unicast and
    // data sockets stay separate even though they share port numbers.
    const auto bind_to = socket_address(c.address, port, c.index);
    if (!set_int(s.fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        !set_int(s.fd, SOL_SOCKET, SO_REUSEPORT, 1) ||
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

void log_bind_failure(std::string_view kind, std::string_view nic, std::string_view error,
                      bool first_check) {
    // The first check warns; later re-checks log at Debug so a NIC that keeps failing does not
    // flood the log.
    if (first_check)
        VORLANE_LOG(kOrchestratorTarget, Warn, "AutoInterface: failed to bind {} on {}: {}", kind,
                    nic, error);
    else
        VORLANE_LOG(kOrchestratorTarget, Debug,
                    "AutoInterface: failed to bind {} on {} (re-check): {}", kind, nic, error);
}

void log_send_task_failure(std::exception_ptr e) {
    // A null pointer means the send task finished normally, so there is nothing to report.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        VORLANE_LOG(kOrchestratorTarget, Debug, "AutoInterface: send task ended: {}", x.what());
    } catch (...) {
        VORLANE_LOG(kOrchestratorTarget, Debug, "AutoInterface: send task ended");
    }
}

// Thinned like every warning that can repeat without bound: counts 1, 2, 3, then powers of 2.
bool thinned(std::uint64_t count) {
    return reconnect_failure_warns(count);
}

}  // namespace

// Any value other than Permanent is shown as "Temporary".
std::string_view display_name(MulticastAddressType type) {
    return type == MulticastAddressType::Permanent ? "Permanent" : "Temporary";
}

std::optional<MulticastAddressType> parse_multicast_address_type(std::string_view text) {
    // Trims and case-folds first, so " PERMANENT " parses as Permanent; any other text yields
    // nullopt rather than a default.
    const std::string t = lower(trim_white_space(text));
    if (t == "temporary") return MulticastAddressType::Temporary;
    if (t == "permanent") return MulticastAddressType::Permanent;
    return std::nullopt;
}

// Maps a scope name to the scope nibble of an IPv6 multicast address; matching ignores case but
// does not trim.
std::string_view scope_digit(std::string_view discovery_scope) {
    const std::string s = lower(discovery_scope);
    if (s == "link") return "2";
    if (s == "admin") return "4";
    if (s == "site") return "5";
    if (s == "organisation") return "8";
    if (s == "global") return "e";
    // Unknown names fall back to link scope, the same as "link".
    return "2";
}

std::expected<asio::ip::address_v6, PlatformIoError> derive_multicast_address(
    std::string_view group_id, std::string_view discovery_scope, MulticastAddressType type) {
    // Hashing the group id means every host configured with the same id derives the same group
    // address without exchanging it.
    const auto h = vorlane_core::crypto::sha256(
        ByteView(reinterpret_cast<const std::uint8_t*>(group_id.data()), group_id.size()));
    // Joins two adjacent hash bytes into one 16-bit group, high byte first; g(2) reads h[2] and
    // h[3].
    const auto g = [&](std::size_t i) { return (unsigned(h[i]) << 8) | h[i + 1]; };
    // "ff" marks multicast, the next digit is 1 for a transient (Temporary) group and 0 for a
    // permanent one, then the scope digit. For Temporary at link scope the text starts "ff12:0:",
    // and the six groups from hash bytes 2–13 fill the remaining six of the eight groups.
    const std::string text =
        fmt::format("ff{}{}:0:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                    type == MulticastAddressType::Temporary ? "1" : "0",
                    scope_digit(discovery_scope), g(2), g(4), g(6), g(8), g(10), g(12));
    std::error_code ec;
    const auto address = asio::ip::make_address_v6(text, ec);
    // Parsing the text back doubles as a check that the formatted string is a valid IPv6 address.
    if (ec)
        return std::unexpected(PlatformIoError::invalid_data(
            fmt::format("derive_multicast_address produced invalid IPv6: {}", ec.message())));
    return address;
}

// Builds the text by hand, not through a library formatter, so it is fixed here; the discovery
// token covers this text, so sender and receiver must both produce it with this function.
std::string ipv6_text(const Ipv6Bytes& address) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = (unsigned(address[2 * i]) << 8) | address[2 * i + 1];
    // best_start of 8 means no run of zero groups is compressed.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // The strict > keeps the first of several equally long runs. For 0:0:1:0:0:2:3:4 the run
        // at index 0 wins, giving "::1:0:0:2:3:4".
        if (j - i > best_len) best_start = i, best_len = j - i;
        i = j;
    }
    // A single zero group is written as "0" and not compressed to "::".
    if (best_len < 2) best_start = 8;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        // Example fe80:0:0:0:1:2:3:4: the run at 1 has length 3, so "fe80" is followed by "::" and
        // i jumps to 3, whose ++i resumes at group 4, giving "fe80::1:2:3:4"; all zeros gives just
        // "::".
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // A separator goes only between groups; right after "::" the string already ends in ':',
        // so none is added.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::string ipv6_text(const asio::ip::address_v6& address) {
    return ipv6_text(to_bytes(address));
}

// Hashes the group id bytes and then the address text bytes; a host outside the group, or a packet
// whose source differs from the address it was built for, cannot produce a matching token.
Token discovery_token(std::string_view group_id, std::string_view address_text) {
    return vorlane_core::crypto::sha256_concat(
        {ByteView(reinterpret_cast<const std::uint8_t*>(group_id.data()), group_id.size()),
         ByteView(reinterpret_cast<const std::uint8_t*>(address_text.data()),
                  address_text.size())});
}

bool token_matches(ByteView token, std::string_view group_id, std::string_view address_text) {
    // The size check comes first, so the comparison never reads past the 32-byte expected token.
    if (token.size() != 32) return false;
    const Token expected = discovery_token(group_id, address_text);
    return std::equal(token.begin(), token.end(), expected.begin());
}

std::optional<std::string> group_tag(std::string_view group_id) {
    // This one group id gets no tag, so its peer names carry no "#" suffix.
    if (group_id == "galden") return std::nullopt;
    const auto h = vorlane_core::crypto::sha256(
        ByteView(reinterpret_cast<const std::uint8_t*>(group_id.data()), group_id.size()));
    // The first four hash bytes as eight hex digits, e.g. bytes 1a 2b 3c 4d become "1a2b3c4d".
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]);
}

HostInterfaces system_host_interfaces() {
    HostInterfaces host;
    // Yields one entry per address, not per interface, so an interface with several addresses
    // appears several times.
    host.list = []() -> std::expected<std::vector<HostAddress>, PlatformIoError> {
        ifaddrs* head = nullptr;
        if (::getifaddrs(&head) != 0) return std::unexpected(PlatformIoError::from_errno(errno));
        std::vector<HostAddress> out;
        for (ifaddrs* a = head; a; a = a->ifa_next) {
            // Entries without an address or name are skipped; families other than IPv4 and IPv6
            // are ignored.
            if (!a->ifa_addr || !a->ifa_name) continue;
            if (a->ifa_addr->sa_family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                out.push_back({a->ifa_name, asio::ip::address_v4(ntohl(sa->sin_addr.s_addr))});
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                Ipv6Bytes b{};
                std::memcpy(b.data(), &sa->sin6_addr, b.size());
                // The IPv6 scope id from the kernel is dropped here (scope 0); the interface index
                // is looked up by name later instead.
                out.push_back({a->ifa_name, to_address(b)});
            }
        }
        ::freeifaddrs(head);
        return out;
    };
    // Returns 0 when the name cannot be resolved; callers treat 0 as "no index".
    host.index_of = [](const std::string& name) -> std::uint32_t {
        // IF_NAMESIZE counts the terminating NUL, so a name of that length or longer cannot be
        // valid.
        if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
        return ::if_nametoindex(name.c_str());
    };
    return host;
}

std::vector<NicCandidate> select_host_interfaces(const AutoInterfaceSettings& settings,
                                                 const HostInterfaces& host) {
    std::vector<NicCandidate> out;
    // An enumeration failure is logged and yields an empty list, which build_nic_set treats as
    // having no NICs to open.
    auto listing = host.list();
    if (!listing) {
        VORLANE_LOG(kAutoTarget, Warn, "Failed to enumerate network interfaces: {}",
                    to_string(listing.error()));
        return out;
    }
    VORLANE_LOG(kAutoTarget, Debug, "AutoInterface: interface listing returned {} entries",
                listing->size());
    const auto devices = split_devices(settings.devices);
    const auto ignored = split_devices(settings.ignored_devices);
    std::vector<std::string> used;
    for (const HostAddress& entry : *listing) {
        const bool loopback = entry.address.is_loopback();
        VORLANE_LOG(kAutoTarget, Trace, "AutoInterface: evaluating iface '{}' addr={} loopback={}",
                    entry.name, entry.address.to_string(), loopback);
        if (loopback) {
            VORLANE_LOG(kAutoTarget, Trace, "AutoInterface: '{}' skipped (loopback)", entry.name);
            continue;
        }
        // This drops every IPv4 entry as well as global and unique-local IPv6 addresses; only
        // fe80::/10 addresses reach the filters below.
        if (!entry.address.is_v6() || !entry.address.to_v6().is_link_local()) {
            VORLANE_LOG(kAutoTarget, Trace, "AutoInterface: '{}' skipped (not link-local v6: {})",
                        entry.name, entry.address.to_string());
            continue;
        }
        const std::string_view name = entry.name;
        // These prefixes are skipped even when the devices list names them.
        if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-")) {
            VORLANE_LOG(kAutoTarget, Trace, "AutoInterface: '{}' skipped (default-ignored prefix)",
                        entry.name);
            continue;
        }
        // With an allow list set, only names in it pass; an empty entry in the list never matches
        // a real name.
        if (settings.devices && std::ranges::find(devices, name) == devices.end()) continue;
        if (settings.ignored_devices && std::ranges::find(ignored, name) != ignored.end()) continue;
        // The first link-local address listed for a name wins; later addresses of the same
        // interface are ignored.
        if (std::ranges::find(used, entry.name) != used.end()) continue;
        // The name is marked used before the index lookup, so an interface whose index cannot be
        // found is not retried for its other addresses.
        used.push_back(entry.name);
        const std::uint32_t index = host.index_of(entry.name);
        if (index == 0) {
            VORLANE_LOG(kAutoTarget, Warn, "Could not get interface index for {}, skipping",
                        entry.name);
            continue;
        }
        out.push_back({entry.name, to_bytes(entry.address.to_v6()), index});
    }
    return out;
}

std::array<std::uint8_t, kAnnounceLen> announce_payload(const Token& token,
                                                        const InstanceTag& instance_tag,
                                                        std::uint16_t data_port) {
    // Layout: token in bytes 0–31, instance tag from byte 32, data port big-endian in bytes 40–41;
    // handle_discovery_packet reads the same offsets.
    std::array<std::uint8_t, kAnnounceLen> out{};
    std::copy(token.begin(), token.end(), out.begin());
    std::copy(instance_tag.begin(), instance_tag.end(), out.begin() + 32);
    // Example port 4242 (0x1092): byte 40 is 0x10 and byte 41 is 0x92.
    out[40] = static_cast<std::uint8_t>(data_port >> 8);
    out[41] = static_cast<std::uint8_t>(data_port & 0xff);
    return out;
}

std::optional<AutoNic> open_nic_sockets(const asio::any_io_executor& executor,
                                        const NicCandidate& candidate,
                                        const AutoInterfaceSettings& settings,
                                        const asio::ip::address_v6& group,
                                        std::uint16_t unicast_port, const InstanceTag& instance_tag,
                                        bool first_check) {
    // Any early return below lets the OwnedFd destructors close whichever sockets were already
    // opened, so a NIC is either complete or leaves nothing behind.
    OwnedFd multicast;
    if (auto error = open_multicast(multicast, candidate, settings, group)) {
        log_bind_failure("multicast", candidate.name, *error, first_check);
        return std::nullopt;
    }
    VORLANE_LOG(kOrchestratorTarget, Info, "AutoInterface: multicast socket on {} ({})",
                candidate.name, ipv6_text(candidate.address));
    OwnedFd unicast;
    if (auto error = open_bound(unicast, candidate, unicast_port)) {
        log_bind_failure("unicast", candidate.name, *error, first_check);
        return std::nullopt;
    }
    // The data socket binds settings.data_port, the port that announces advertise and that peers
    // send frames to.
    OwnedFd data;
    if (auto error = open_bound(data, candidate, settings.data_port)) {
        log_bind_failure("data", candidate.name, *error, first_check);
        return std::nullopt;
    }
    AutoNic nic;
    // release() hands each descriptor to asio, which then owns and closes it.
    nic.multicast =
        std::make_unique<asio::ip::udp::socket>(executor, asio::ip::udp::v6(), multicast.release());
    nic.unicast =
        std::make_unique<asio::ip::udp::socket>(executor, asio::ip::udp::v6(), unicast.release());
    // Shared because every peer send task on this NIC holds the same data socket and keeps it
    // alive.
    nic.data =
        std::make_shared<asio::ip::udp::socket>(executor, asio::ip::udp::v6(), data.release());
    nic.name = candidate.name;
    // The token covers this NIC's own address text, the same text a receiver builds from the
    // packet's source address.
    nic.token = discovery_token(settings.group_id, ipv6_text(candidate.address));
    nic.index = candidate.index;
    nic.announce = announce_payload(nic.token, instance_tag, settings.data_port);
    return nic;
}

std::optional<std::vector<AutoNic>> build_nic_set(
    const asio::any_io_executor& executor, const AutoInterfaceSettings& settings,
    const HostInterfaces& host, const asio::ip::address_v6& group, std::uint16_t unicast_port,
    const InstanceTag& instance_tag, std::uint64_t check) {
    // Candidates are recomputed on each call, so interfaces that appeared or vanished since the
    // last check are taken into account.
    const auto candidates = select_host_interfaces(settings, host);
    if (candidates.empty()) return std::nullopt;
    std::vector<AutoNic> nics;
    // check == 1 marks the first check, which logs bind failures as warnings; a NIC that fails is
    // skipped and the rest are still used.
    for (const NicCandidate& c : candidates)
        if (auto nic = open_nic_sockets(executor, c, settings, group, unicast_port, instance_tag,
                                        check == 1))
            nics.push_back(std::move(*nic));
    // nullopt means there are no usable NICs at all, whether none were found or none could be
    // opened.
    if (nics.empty()) return std::nullopt;
    VORLANE_LOG(kOrchestratorTarget, Info,
                "AutoInterface: {} NIC(s), multicast={}, discovery_port={}, data_port={}",
                nics.size(), ipv6_text(group), settings.discovery_port, settings.data_port);
    return nics;
}

std::size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
    // FNV-1a over address and port: the table is bounded, so a simple spread is enough.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : k.address)
        h = (h ^ b) * 1099511628211ull;
    // The port is mixed in high byte first and then low byte, so keys that differ only in port
    // still spread.
    h = (h ^ (k.port >> 8)) * 1099511628211ull;
    h = (h ^ (k.port & 0xff)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

std::string peer_name(std::string_view nic_name, const Ipv6Bytes& address, std::uint16_t port,
                      std::uint16_t own_data_port, const std::optional<std::string>& group_tag) {
    // Uses the last four address bytes, e.g. on "eth0" an address ending ab cd 01 02 gives
    // "auto/eth0/abcd0102".
    std::string name = fmt::format("auto/{}/{:02x}{:02x}{:02x}{:02x}", nic_name, address[12],
                                   address[13], address[14], address[15]);
    // The port shows only when it differs from our own data port, so peers on the usual port keep
    // short names; with port 5000 against 4242 and tag "1a2b3c4d" the name ends ":5000#1a2b3c4d".
    if (port != own_data_port) name += fmt::format(":{}", port);
    if (group_tag) name += fmt::format("#{}", *group_tag);
    return name;
}

// Returns true only for a frame whose hash was recorded within kDuplicateWindow; otherwise it
// records the hash and returns false.
bool is_duplicate_frame(DuplicateRing& ring, ByteView frame, Clock::time_point now) {
    const Token h = vorlane_core::crypto::sha256(frame);
    // Entries are scanned from the oldest forward. Stale matches outside the window do not count,
    // so a frame legitimately resent later still gets through.
    for (std::size_t i = 0; i < ring.count; ++i) {
        const auto& e = ring.entries[(ring.oldest + i) % kDuplicateRingLen];
        // A duplicate is not recorded again, so its timestamp keeps the time of the first copy and
        // the window is not extended by repeats.
        if (e.hash == h && now - e.seen < kDuplicateWindow) return true;
    }
    // When full, the oldest slot is overwritten and oldest advances; e.g. with a ring of 4 and
    // oldest 1, the new hash goes to slot 1 and oldest becomes 2.
    if (ring.count == kDuplicateRingLen) {
        ring.entries[ring.oldest] = {now, h};
        ring.oldest = (ring.oldest + 1) % kDuplicateRingLen;
    } else {
        // While not full, the next free slot sits count places after oldest, wrapping round the
        // ring.
        ring.entries[(ring.oldest + ring.count) % kDuplicateRingLen] = {now, h};
        ++ring.count;
    }
    return false;
}

void publish_peer_count(AutoState& state) {
    // Called after every insert and removal, so watchers always see the table's current size.
    state.peer_count.send(state.peers.size());
}

void handle_discovery_packet(AutoState& state, ByteView bytes, const Ipv6Bytes& source,
                             std::size_t nic_at, Clock::time_point now) {
    AutoNic& nic = state.nics[nic_at];
    // Oversized packets are cut, not rejected, so extra trailing bytes from a sender are ignored.
    if (bytes.size() > kDiscoveryReceiveLen) bytes = bytes.first(kDiscoveryReceiveLen);
    // 32 bytes is the token length; anything shorter cannot be checked.
    if (bytes.size() < 32) {
        VORLANE_LOG(kOrchestratorTarget, Debug,
                    "AutoInterface: malformed discovery packet ({} bytes) from {} on {}: [{:02x}]",
                    bytes.size(), ipv6_text(source), nic.name, fmt::join(bytes, ", "));
        return;
    }
    const ByteView token = bytes.first(32);
    const std::string source_text = ipv6_text(source);
    // The token must match the text of the packet's actual source address, so a packet announcing
    // a different address than the one it came from is rejected.
    if (!token_matches(token, state.settings.group_id, source_text)) {
        VORLANE_LOG(kOrchestratorTarget, Debug,
                    "AutoInterface: invalid discovery token from {} on {} (len={}, "
                    "token=[{:02x}], expected=[{:02x}], group={}, src_str={})",
                    source_text, nic.name, bytes.size(), fmt::join(token, ", "),
                    fmt::join(discovery_token(state.settings.group_id, source_text), ", "),
                    state.settings.group_id, source_text);
        return;
    }
    // Our own announces come back through multicast loopback; they are recognised by our instance
    // tag and only recorded as an echo, never added as a peer.
    if (bytes.size() >= 40 &&
        std::equal(state.instance_tag.begin(), state.instance_tag.end(), bytes.begin() + 32)) {
        nic.last_own_echo = now;
        return;
    }
    // Packets too short to carry a port fall back to our own data port, so such peers are assumed
    // to use the same port as we do.
    const std::uint16_t port = bytes.size() >= 42
                                   ? static_cast<std::uint16_t>((bytes[40] << 8) | bytes[41])
                                   : state.settings.data_port;
    const PeerKey key{source, port};
    // A known peer only has last_heard refreshed, which is what keeps it from expiring.
    if (auto it = state.peers.find(key); it != state.peers.end()) {
        it->second.last_heard = now;
        return;
    }
    // Bound what one on-link host (or all of them) can make us build.
    const auto same_address = std::ranges::count_if(
        state.peers, [&](const auto& kv) { return kv.first.address == source; });
    // Checked before anything is built: the total table size and the number of ports already known
    // for this address are both capped, and drops are counted for the thinned warning.
    if (state.peers.size() >= kMaxPeers ||
        static_cast<std::size_t>(same_address) >= kMaxPeersPerAddress) {
        ++state.peer_limit_drops;
        if (thinned(state.peer_limit_drops))
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: peer limit reached ({} per address, {} in all), ignoring "
                        "peer {}:{} on {} (#{} so far)",
                        kMaxPeersPerAddress, kMaxPeers, source_text, port, nic.name,
                        state.peer_limit_drops);
        return;
    }
    // Ids come from a counter shared through state, so each new peer gets a fresh id, even one
    // re-registered after removal.
    const InterfaceId id = state.next_interface_id->fetch_add(1);
    const std::string name =
        peer_name(nic.name, source, port, state.settings.data_port, state.group_tag);
    auto [handle, inbound_tx, outbound_rx] =
        make_interface_handle({.name = name,
                               .interface_id = id,
                               .kind = InterfaceKind::Auto,
                               .hw_mtu = static_cast<std::uint32_t>(kDataReceiveLen),
                               .capacity = kPeerChannelCapacity,
                               .ready = true,
                               .online = true});
    // The destination carries the NIC's index as scope id, needed to reach a link-local peer
    // through the right interface.
    const asio::ip::udp::endpoint destination(to_address(source, nic.index), port);
    // The send task starts before the handle is offered to the core; it drains the outbound side
    // and ends when that channel closes.
    asio::co_spawn(state.executor,
                   peer_send_task(std::move(outbound_rx), nic.data, handle.stats, destination),
                   log_send_task_failure);
    // last_heard and last_reverse both start at now, so the first reverse announce waits a full
    // kReversePeeringBound.
    state.peers.emplace(
        key, AutoPeerEntry{nic.name, now, now, std::move(inbound_tx), handle.stats, nic.index});
    publish_peer_count(state);
    // The table entry exists before the handle is sent; if the core cannot take the handle, the
    // entry is removed below and the count republished, so a later announce from the same peer can
    // try again.
    switch (state.interface_channel.try_send(std::move(handle))) {
        case channel::SendResult::Sent:
            VORLANE_LOG(kOrchestratorTarget, Info,
                        "AutoInterface: new peer {}:{} on {} (id={}, name={})", source_text, port,
                        nic.name, id, name);
            return;
        case channel::SendResult::Full:
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: new-interface channel full, cannot register peer {}:{}",
                        source_text, port);
            break;
        case channel::SendResult::Closed:
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: event loop gone, cannot register peer");
            break;
    }
    // The removed entry is discarded here, together with its inbound sender.
    remove_auto_peer(state.peers, key);
    publish_peer_count(state);
}

std::optional<AutoPeerEntry> remove_auto_peer(PeerTable& peers, const PeerKey& key) {
    // extract removes the node in one lookup and lets the entry be moved out; an absent key gives
    // an empty node and nullopt.
    auto node = peers.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void expire_auto_peers(AutoState& state, Clock::time_point now) {
    std::vector<PeerKey> gone;
    // The comparison is strict, so a peer heard exactly kPeerTimeout ago survives this round.
    for (const auto& [key, entry] : state.peers)
        if (now - entry.last_heard > kPeerTimeout) gone.push_back(key);
    // Keys are collected first so that removal does not happen inside the range loop over the same
    // table. entry is never empty here because each key was just read from the table.
    for (const PeerKey& key : gone) {
        auto entry = remove_auto_peer(state.peers, key);
        VORLANE_LOG(kOrchestratorTarget, Info, "AutoInterface: peer {}:{} on {} timed out",
                    ipv6_text(key.address), key.port, entry->nic_name);
    }
    // The count is republished once per round, and only when something expired.
    if (!gone.empty()) publish_peer_count(state);
}

asio::awaitable<void> reverse_peering(AutoState& state, Clock::time_point now) {
    // Sends are awaited one by one, so collect first: nothing else touches the table meanwhile,
    // but iterating a map across awaits is fragile.
    std::vector<std::pair<PeerKey, std::size_t>> due;
    for (auto& [key, entry] : state.peers) {
        // Peers announced to within the bound are skipped; the check uses the same now for every
        // peer.
        if (now - entry.last_reverse <= kReversePeeringBound) continue;
        // last_reverse is updated before sending, so a failed send or a missing NIC still waits a
        // full bound before the next try.
        entry.last_reverse = now;
        const auto nic = std::ranges::find(state.nics, entry.nic_name, &AutoNic::name);
        // A peer whose NIC is no longer in the set is skipped; it will expire on its own when it
        // stops being heard.
        if (nic == state.nics.end()) continue;
        due.emplace_back(key, static_cast<std::size_t>(nic - state.nics.begin()));
    }
    for (const auto& [key, nic_at] : due) {
        AutoNic& nic = state.nics[nic_at];
        const auto payload =
            announce_payload(nic.token, state.instance_tag, state.settings.data_port);
        // The announce goes to the peer's unicast port at its link-local address, scoped by the
        // NIC index, so the peer learns of us even if it misses our multicast.
        const asio::ip::udp::endpoint to(to_address(key.address, nic.index), state.unicast_port);
        auto [ec, n] =
            co_await nic.multicast->async_send_to(asio::buffer(payload), to, kAwaitTuple);
        (void)n;
        if (ec)
            VORLANE_LOG(kOrchestratorTarget, Debug,
                        "AutoInterface: reverse peering send to {} failed: {}",
                        ipv6_text(key.address), ec.message());
    }
}

void handle_data_datagram(AutoState& state, ByteView bytes, std::size_t length,
                          const Ipv6Bytes& source, std::uint16_t source_port,
                          Clock::time_point now) {
    // length is the size the datagram reported; bytes is what was received, and the two can
    // differ.
    if (length == 0) return;
    // A datagram cut to the buffer would hand the core a corrupted frame.
    if (length > bytes.size() || length > kDataReceiveLen) {
        ++state.oversized_drops;
        if (thinned(state.oversized_drops))
            VORLANE_LOG(kOrchestratorTarget, Warn,
                        "AutoInterface: dropped a datagram of {} bytes from {}, longer than {} "
                        "(#{} so far)",
                        length, ipv6_text(source), kDataReceiveLen, state.oversized_drops);
        return;
    }
    // Deduplication comes before peer lookup, so copies arriving through several NICs or paths are
    // dropped early.
    if (is_duplicate_frame(state.ring, bytes, now)) return;
    auto it = state.peers.find(PeerKey{source, source_port});
    // With no exact address and port match, any peer at the same address is used, so data sent
    // from a port other than the announced one still gets through; with several such peers, the
    // one found first in hash-table order is chosen.
    if (it == state.peers.end())
        it = std::ranges::find_if(state.peers,
                                  [&](const auto& kv) { return kv.first.address == source; });
    if (it == state.peers.end()) {
        VORLANE_LOG(kOrchestratorTarget, Debug,
                    "AutoInterface: data from unknown peer {}, dropping (no discovery yet)",
                    ipv6_text(source));
        return;
    }
    AutoPeerEntry& entry = it->second;
    entry.last_heard = now;
    // Bytes are counted before the send attempt, so frames dropped on a full channel are still
    // counted as received.
    entry.stats->rx_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    switch (entry.inbound.try_send(Bytes(bytes.begin(), bytes.end()))) {
        case channel::SendResult::Sent:
            return;
        case channel::SendResult::Full:
            VORLANE_LOG(kOrchestratorTarget, Debug,
                        "AutoInterface: incoming channel full for {}, dropping packet",
                        ipv6_text(source));
            return;
        case channel::SendResult::Closed:
            // The driver let this peer's interface go. Forgetting the entry lets the peer's
            // next discovery packet register it anew; kept, it would never expire while the
            // peer keeps announcing, and its frames would be lost for good.
            VORLANE_LOG(kOrchestratorTarget, Warn, "AutoInterface: incoming channel closed for {}",
                        ipv6_text(source));
            state.peers.erase(it);
            publish_peer_count(state);
            return;
    }
}

// The task holds the data socket and stats by shared pointer, so both stay alive while it runs,
// even after the peer entry is removed.
asio::awaitable<void> peer_send_task(channel::Receiver<OutboundFrame> outbound,
                                     std::shared_ptr<asio::ip::udp::socket> data,
                                     std::shared_ptr<InterfaceStats> stats,
                                     asio::ip::udp::endpoint destination) {
    const std::string peer = ipv6_text(destination.address().to_v6());
    while (true) {
        // nullopt means the outbound channel is closed, which is the only way out of the loop.
        std::optional<OutboundFrame> frame = co_await channel::async_receive(outbound);
        if (!frame) break;
        auto [ec, n] =
            co_await data->async_send_to(asio::buffer(frame->data), destination, kAwaitTuple);
        // A failed send is logged and skipped; the task keeps serving later frames, and only bytes
        // actually sent are added to tx_bytes.
        if (ec)
            VORLANE_LOG(kOrchestratorTarget, Debug, "AutoInterface: send to {} failed: {}", peer,
                        ec.message());
        else
            stats->tx_bytes.fetch_add(n, std::memory_order_relaxed);
    }
    VORLANE_LOG(kOrchestratorTarget, Debug, "AutoInterface: send task for {} exiting", peer);
}

}  // namespace vorlane_std::interfaces::auto_interface
