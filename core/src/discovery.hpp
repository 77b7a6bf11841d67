// Interface discovery records: what a transport instance says about one of its own interfaces
// in the app data of an announce on "vozurerezozu" / "discovery" / "interface", and how a
// received one is checked and read.
//
// The app data is a flags byte (0x00 plain, 0x02 encrypted to the network identity) and then a
// MessagePack map with small unsigned keys followed by a 32-byte proof-of-work stamp over the
// map. The stamp is what makes announcing costly: the sender searches at cost 16, the receiver
// demands 14. Decoding is strict about shape (every failure gives nothing, no reason), since
// every byte of it comes from whoever paid for the stamp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/random.hpp"
#include "core/src/stamp.hpp"

namespace vorlane_core::discovery {

inline constexpr std::string_view kAppName = "vozurerezozu";
inline constexpr std::string_view kAspectDiscovery = "discovery";
inline constexpr std::string_view kAspectInterface = "interface";
// The cost the sender searches for, the cost a receiver accepts, and the workblock rounds.
inline constexpr unsigned kAnnounceStampCost = 16;
inline constexpr unsigned kRequiredStampCost = 14;
inline constexpr std::size_t kStampRounds = 20;

inline constexpr std::uint8_t kFlagPlain = 0x00;
inline constexpr std::uint8_t kFlagEncrypted = 0x02;

// What this node says about one of its own interfaces; the encoder's input.
struct AdvertisedInterface {
    std::string type;
    std::optional<std::string> name;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> height;
    std::optional<std::string> reachable_on;
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> frequency;
    std::optional<std::uint32_t> bandwidth;
    std::optional<std::uint8_t> sf;
    std::optional<std::uint8_t> cr;
    bool publish_ifac = false;
    std::optional<std::string> ifac_netname;
    std::optional<std::string> ifac_netkey;

    friend bool operator==(const AdvertisedInterface&, const AdvertisedInterface&) = default;
};

// A received announce that passed every check.
struct DiscoveryAnnounce {
    std::string type;
    bool transport = false;
    // Cleaned, or "Discovered <type>".
    std::string name;
    TransportId transport_id;
    // The identity hash of the announce's own public keys, given by the caller.
    IdentityHash network_id;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> height;
    std::optional<std::string> reachable_on;
    std::optional<std::string> ifac_netname;
    std::optional<std::string> ifac_netkey;
    std::optional<std::uint64_t> port;
    std::optional<std::uint64_t> frequency;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> sf;
    std::optional<std::uint64_t> cr;
    Stamp stamp{};
    std::uint32_t value = 0;
    Hash32 discovery_hash{};

    friend bool operator==(const DiscoveryAnnounce&, const DiscoveryAnnounce&) = default;
};

// The seven types a receiver takes: "I2PInterface", "KISSInterface", "ErmoInterface",
// "WeaveInterface", "TCPServerInterface", "TCPClientInterface", "BackboneInterface".
bool is_announced_type(std::string_view type);

// Every carriage return and line feed removed, then white space trimmed at both ends.
std::string clean_announce_text(std::string_view text);

// The packed map; none when the type requires a field that is missing (an Ermo without all
// four radio parameters, a TCP server or backbone without `reachable_on` or `port`).
std::optional<Bytes> encode_discovery_announce(const AdvertisedInterface& info,
                                               const TransportId& transport_id, bool transport);

// The announced name as receivers show it: ASCII only, trimmed, runs of spaces shortened, and
// cut to start with a letter or digit and end with one or ")". None when nothing is left.
std::optional<std::string> sanitize_discovered_name(std::string_view text);

// SHA-256 over the transport id's 32 lowercase hex digits followed by the name's bytes.
Hash32 compute_discovery_hash(const TransportId& transport_id, std::string_view name);

// Reads and checks the app data of a received announce. `network_identity` (with its private
// keys) opens an encrypted one; without it an encrypted announce gives none.
std::optional<DiscoveryAnnounce> decode_record(ByteView app_data, const IdentityHash& network_id,
                                               unsigned required_cost,
                                               const Identity* network_identity);
inline std::optional<DiscoveryAnnounce> decode(ByteView app_data, const IdentityHash& network_id,
                                               unsigned required_cost) {
    return decode_record(app_data, network_id, required_cost, nullptr);
}
inline std::optional<DiscoveryAnnounce> decode_with_key(ByteView app_data,
                                                        const IdentityHash& network_id,
                                                        unsigned required_cost,
                                                        const Identity& network_identity) {
    return decode_record(app_data, network_id, required_cost, &network_identity);
}

// The whole app data: the packed map, a stamp searched at cost 16 over 20 rounds, and with a
// network identity the encryption to it (flags 0x02), else flags 0x00. None when the map or
// the encryption cannot be made.
std::optional<Bytes> build_discovery_app_data(const AdvertisedInterface& info,
                                              const TransportId& transport_id, bool transport,
                                              const Identity* network_identity,
                                              RandomSource& random);

// The stamp check of a received body (map followed by stamp): the stamp's value when it meets
// `required_cost`, else none. Exposed for the benchmark.
std::optional<unsigned> check_body_stamp(ByteView packed, ByteView stamp, unsigned required_cost);

}  // namespace vorlane_core::discovery
