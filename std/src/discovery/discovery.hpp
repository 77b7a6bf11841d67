// The discovered-interface store: every accepted discovery announce kept as one file under
// "discovery/interfaces" in the node's storage directory, named by the 64 hex digits of its
// discovery hash, so that what other transport instances offer survives restarts and can be
// listed over the shared-instance RPC and connected to.
//
// Every field of a record comes from a remote node that paid for a stamp, nothing more. So the
// store holds at most kMaxStoredRecords files (a new one beyond that evicts the lowest-ranked),
// its directory and files are owner-only (records may carry other nodes' access-code
// passphrases), and the configuration text it offers operators is left out whenever a remote
// text could change what that configuration says beyond its own value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/discovery.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::discovery {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::Hash32;
using vorlane_core::discovery::DiscoveryAnnounce;

inline constexpr std::string_view kDiscoveryTarget = "vorlane_std::discovery";
// The most records the store keeps.
inline constexpr std::size_t kMaxStoredRecords = 1024;
// A record not heard for longer than this is deleted by the next load.
inline constexpr double kRecordLifetimeSecs = 604800;

// One stored record.
struct DiscoveredInterface {
    std::string type;
    bool transport = false;
    std::string name;
    double received = 0;
    vorlane_core::Stamp stamp{};
    std::uint32_t value = 0;
    // 32 lowercase hex digits each.
    std::string transport_id;
    std::string network_id;
    std::uint32_t hops = 0;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> height;
    std::optional<std::string> ifac_netname;
    std::optional<std::string> ifac_netkey;
    std::optional<std::string> reachable_on;
    std::optional<std::uint64_t> port;
    std::optional<std::uint64_t> frequency;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> sf;
    std::optional<std::uint64_t> cr;
    std::optional<std::string> config_entry;
    Hash32 discovery_hash{};
    double discovered = 0;
    double last_heard = 0;
    std::uint64_t heard_count = 0;

    friend bool operator==(const DiscoveredInterface&, const DiscoveredInterface&) = default;

    static DiscoveredInterface from_announce(const DiscoveryAnnounce& announce, std::uint32_t hops,
                                             std::uint64_t heard_count, double received,
                                             double discovered, double last_heard);
    // The file contents: a map16 of string keys in the fixed order.
    Bytes encode_stored() const;
    static std::optional<DiscoveredInterface> decode_stored(ByteView bytes);
    // Not heard for more than seven days, or of a type the store does not keep.
    bool is_expired_or_unsupported(double now) const;
    // One RPC dictionary per record, in the order given.
    static rpc::RpcValue to_value(std::span<const DiscoveredInterface> records, double now);
};

// The configuration section an operator may paste for a discovered interface, or none when
// its type has none, a field it needs is missing, or a remote text in it is unsafe (see
// safe_config_text and is_reachable_address).
std::optional<std::string> make_config_entry(const DiscoveryAnnounce& announce);

// Whether a remote text may appear in configuration text as a value: no control character
// (U+0000 to U+001F, U+007F) and no "#"; a section name also no "[" or "]".
bool safe_config_text(std::string_view text, bool section_name);
// A host name, an IP literal or an I2P destination.
bool is_reachable_address(std::string_view text);
// A host name or an IP literal (v4, or v6 without brackets).
bool is_host_name_or_ip(std::string_view text);

// The record's freshness by its age in seconds: "available" (1000) up to a day, "unknown" (100)
// up to three days, else "stale" (0).
struct Freshness {
    std::string_view status;
    std::int64_t code = 0;
};
Freshness freshness(double age_secs);

// "discovery" / "interfaces" under the storage directory.
std::filesystem::path records_dir(const std::filesystem::path& storage_dir);

// What a store did besides writing the record.
struct StoreOutcome {
    // Kept from an earlier sighting, or now.
    double discovered = 0;
    std::uint64_t heard_count = 0;
    // Records deleted because the store was full (and expired ones the same pass found).
    std::vector<Hash32> deleted;
};

// Writes or rewrites the record of one sighting (owner-only directory and file, replaced
// through a temporary file); when that makes more than `cap` records, deletes the lowest-
// ranked in load order until `cap` remain.
std::expected<StoreOutcome, PlatformIoError> store_discovered_interface(
    const std::filesystem::path& storage_dir, const DiscoveryAnnounce& announce, std::uint32_t hops,
    double now, std::size_t cap = kMaxStoredRecords);

// Every kept record, ranked: freshness, then stamp value, then most recently heard first;
// expired and unsupported records are deleted on the way and their hashes added to
// `deleted` when given. Never fails: an unreadable directory gives no records.
std::vector<DiscoveredInterface> load_discovered_interfaces(
    const std::filesystem::path& storage_dir, double now, std::vector<Hash32>* deleted = nullptr);

// A remote text for a log line: quotes, backslashes, control characters and bytes that are
// not UTF-8 escaped, so a record cannot forge or split log lines.
std::string log_text(std::string_view text);

}  // namespace vorlane_std::discovery
