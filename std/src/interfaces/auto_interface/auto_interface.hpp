// AutoInterface: peers found with no configuration on the host's IPv6 links.
//
// Every node announces itself to a multicast group, derived from the group name, on each usable
// host interface; a node that hears a valid announcement from a new (address, data port) makes
// it a peer and hands the driver a point-to-point sub-interface for it. Frames between peers are
// bare unicast UDP datagrams. This header holds the pieces the orchestrator (orchestrator.hpp)
// is made of: the group address, the choice of host interfaces and their sockets, the discovery
// packet, the peer table and the inbound data path. They are plain functions over the state the
// orchestrator owns, so tests drive them without a running task.
//
// The peer table is bounded (kMaxPeersPerAddress, kMaxPeers): any on-link host that knows the
// group's token could otherwise make the node create an interface for every port it names.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>

#include "core/src/crypto/sha256.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std::interfaces::auto_interface {

inline constexpr std::string_view kAutoTarget = "vorlane_std::interfaces::auto_interface";
inline constexpr std::string_view kOrchestratorTarget =
    "vorlane_std::interfaces::auto_interface::orchestrator";

inline constexpr std::size_t kAnnounceLen = 42;
inline constexpr std::size_t kDiscoveryReceiveLen = 64;
// The largest data datagram passed on; also the hardware MTU of a peer sub-interface.
inline constexpr std::size_t kDataReceiveLen = 1196;
inline constexpr std::size_t kPeerChannelCapacity = 64;
inline constexpr std::size_t kDuplicateRingLen = 48;
inline constexpr std::chrono::milliseconds kDuplicateWindow{750};
inline constexpr std::chrono::seconds kPeerTimeout{22};
inline constexpr std::chrono::milliseconds kReversePeeringBound{5200};
inline constexpr std::chrono::milliseconds kEchoTimeout{6500};
inline constexpr std::chrono::milliseconds kAnnouncePeriod{1600};
inline constexpr std::chrono::seconds kJobPeriod{4};
inline constexpr std::chrono::seconds kCheckPeriod{10};
// Bounds of the peer table: peers behind one source address, and peers in all.
inline constexpr std::size_t kMaxPeersPerAddress = 4;
inline constexpr std::size_t kMaxPeers = 256;

using Clock = std::chrono::steady_clock;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using InstanceTag = std::array<std::uint8_t, 8>;
using Token = vorlane_core::crypto::Sha256Digest;

enum class MulticastAddressType : std::uint8_t { Temporary = 0, Permanent = 1 };

// "Temporary" or "Permanent".
std::string_view display_name(MulticastAddressType type);
// Trimmed and lower-cased "temporary" or "permanent"; nothing for any other text.
std::optional<MulticastAddressType> parse_multicast_address_type(std::string_view text);

struct AutoInterfaceSettings {
    std::string group_id = "galden";
    std::string discovery_scope = "link";
    std::optional<std::string> devices;
    std::optional<std::string> ignored_devices;
    std::uint16_t discovery_port = 29716;
    std::uint16_t data_port = 42671;
    bool multicast_loopback = true;
    MulticastAddressType multicast_address_type = MulticastAddressType::Temporary;
};

// The scope digit of a scope name (lower-cased, not trimmed); "2" for names it does not know.
std::string_view scope_digit(std::string_view discovery_scope);

std::expected<asio::ip::address_v6, PlatformIoError> derive_multicast_address(
    std::string_view group_id, std::string_view discovery_scope, MulticastAddressType type);

// The canonical text of an address (lower case, no leading zeros, the longest run of two or
// more zero groups as "::", no zone). Peers hash this text, so it must not vary.
std::string ipv6_text(const Ipv6Bytes& address);
std::string ipv6_text(const asio::ip::address_v6& address);

Token discovery_token(std::string_view group_id, std::string_view address_text);
bool token_matches(ByteView token, std::string_view group_id, std::string_view address_text);

// Absent for the default group name, else 8 hex digits of SHA-256 of the name.
std::optional<std::string> group_tag(std::string_view group_id);

// One address of one host interface, as the system lists them.
struct HostAddress {
    std::string name;
    asio::ip::address address;
};

// What the orchestrator asks of the host; tests substitute a listing and an index table.
struct HostInterfaces {
    std::function<std::expected<std::vector<HostAddress>, PlatformIoError>()> list;
    // The kernel's index of the named interface, 0 when there is none.
    std::function<std::uint32_t(const std::string&)> index_of;
};
HostInterfaces system_host_interfaces();

struct NicCandidate {
    std::string name;
    Ipv6Bytes address{};
    std::uint32_t index = 0;
    friend bool operator==(const NicCandidate&, const NicCandidate&) = default;
};

std::vector<NicCandidate> select_host_interfaces(const AutoInterfaceSettings& settings,
                                                 const HostInterfaces& host);

// One chosen host interface with its three sockets.
struct AutoNic {
    std::unique_ptr<asio::ip::udp::socket> multicast;
    std::unique_ptr<asio::ip::udp::socket> unicast;
    std::string name;
    std::optional<Clock::time_point> last_own_echo;
    // Shared with the send task of every peer on this interface.
    std::shared_ptr<asio::ip::udp::socket> data;
    Token token{};
    std::uint32_t index = 0;
    std::array<std::uint8_t, kAnnounceLen> announce{};
    bool carrier_lost = false;
};

std::array<std::uint8_t, kAnnounceLen> announce_payload(const Token& token,
                                                        const InstanceTag& instance_tag,
                                                        std::uint16_t data_port);

std::optional<AutoNic> open_nic_sockets(const asio::any_io_executor& executor,
                                        const NicCandidate& candidate,
                                        const AutoInterfaceSettings& settings,
                                        const asio::ip::address_v6& group,
                                        std::uint16_t unicast_port, const InstanceTag& instance_tag,
                                        bool first_check);

std::optional<std::vector<AutoNic>> build_nic_set(
    const asio::any_io_executor& executor, const AutoInterfaceSettings& settings,
    const HostInterfaces& host, const asio::ip::address_v6& group, std::uint16_t unicast_port,
    const InstanceTag& instance_tag, std::uint64_t check);

struct PeerKey {
    Ipv6Bytes address{};
    std::uint16_t port = 0;
    friend bool operator==(const PeerKey&, const PeerKey&) = default;
};
struct PeerKeyHash {
    std::size_t operator()(const PeerKey& k) const noexcept;
};

struct AutoPeerEntry {
    std::string nic_name;
    Clock::time_point last_heard;
    Clock::time_point last_reverse;
    channel::Sender<Bytes> inbound;
    std::shared_ptr<InterfaceStats> stats;
    std::uint32_t nic_index = 0;
};

using PeerTable = std::unordered_map<PeerKey, AutoPeerEntry, PeerKeyHash>;

// "auto/{nic}/{last 4 address bytes}", with ":{port}" when the port is not our own data port,
// and "#{group tag}" when the group has one.
std::string peer_name(std::string_view nic_name, const Ipv6Bytes& address, std::uint16_t port,
                      std::uint16_t own_data_port, const std::optional<std::string>& group_tag);

// Hashes of frames seen in the last kDuplicateWindow, oldest first, at most kDuplicateRingLen.
struct DuplicateRing {
    struct Entry {
        Clock::time_point seen;
        Token hash;
    };
    std::array<Entry, kDuplicateRingLen> entries{};
    std::size_t oldest = 0;
    std::size_t count = 0;
};

// Whether `frame` was seen less than kDuplicateWindow before `now`; a frame that was not is
// recorded.
bool is_duplicate_frame(DuplicateRing& ring, ByteView frame, Clock::time_point now);

// Everything one AutoInterface owns while it runs.
struct AutoState {
    asio::any_io_executor executor{};
    AutoInterfaceSettings settings{};
    asio::ip::address_v6 group{};
    std::uint16_t unicast_port = 0;
    std::optional<std::string> group_tag{};
    InstanceTag instance_tag{};
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id{};
    channel::Sender<InterfaceHandle> interface_channel;
    channel::WatchSender<std::size_t> peer_count;
    std::vector<AutoNic> nics{};
    PeerTable peers{};
    DuplicateRing ring{};
    // Discovery packets refused by the peer bounds, and over-long data datagrams dropped.
    std::uint64_t peer_limit_drops = 0;
    std::uint64_t oversized_drops = 0;
};

// Publishes the number of peers (nothing happens when no receiver is left).
void publish_peer_count(AutoState& state);

// One datagram (at most kDiscoveryReceiveLen bytes) from the multicast or unicast socket of
// state.nics[nic].
void handle_discovery_packet(AutoState& state, ByteView bytes, const Ipv6Bytes& source,
                             std::size_t nic, Clock::time_point now);

std::optional<AutoPeerEntry> remove_auto_peer(PeerTable& peers, const PeerKey& key);

void expire_auto_peers(AutoState& state, Clock::time_point now);

// Sends due unicast discovery packets, each send awaited.
asio::awaitable<void> reverse_peering(AutoState& state, Clock::time_point now);

// One datagram from a data socket. `length` is the datagram's whole length, which may exceed
// the bytes received.
void handle_data_datagram(AutoState& state, ByteView bytes, std::size_t length,
                          const Ipv6Bytes& source, std::uint16_t source_port,
                          Clock::time_point now);

// Sends every frame of `outbound` to `destination` until the channel closes.
asio::awaitable<void> peer_send_task(channel::Receiver<OutboundFrame> outbound,
                                     std::shared_ptr<asio::ip::udp::socket> data,
                                     std::shared_ptr<InterfaceStats> stats,
                                     asio::ip::udp::endpoint destination);

}  // namespace vorlane_std::interfaces::auto_interface
