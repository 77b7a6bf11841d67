/*
 * Decides whether and how a discovered peer becomes a TCP client interface, and rebuilds
 * bootstrap-only interfaces when they are torn down. choose_discovered_ifac settles the access
 * code first. attach_discovered_interface then checks the target against the policy: directly when
 * the host is a literal address, or through a callback the client runs after its own lookup when
 * the host is a name. It then fills the client settings and hands the handle to the event loop
 * without waiting. The refused set and the policy's first_refusal keep each refusal to one
 * warning. reattach_bootstrap_interfaces refills only records whose attached ids are empty.
 */
#include "std/src/driver/autoconnect_attach.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "core/src/transport/types.hpp"
#include "std/src/autoconnect/address_policy.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/settings.hpp"
#include "std/src/interfaces/tcp.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::InterfaceId;

// Key size passed to IfacSettings::derive when the record advertises IFAC material.
constexpr std::size_t kDiscoveredIfacSize = 16;
// Mode value written into the handle's info when the context is in gateway mode.
constexpr std::uint8_t kGatewayMode = 6;
// The two source texts go into the info log when an IFAC is attached; the two refusal texts end up
// in the fail-closed warning.
constexpr std::string_view kAdvertisedIfac = "advertised by the discovered peer";
constexpr std::string_view kInheritedIfac = "inherited from the hearing interface";
constexpr std::string_view kUnderivableIfac =
    "the record advertises IFAC material we cannot derive a key from";
constexpr std::string_view kMissingIfac =
    "this node runs IFAC, but the record advertises none and the announce was not heard on an "
    "IFAC-protected interface";

// Shared by the literal-address check and the resolved-address callback, so both refusals read the
// same and name the setting that lifts them.
void log_target_refusal(const discovery::DiscoveredInterface& record, const std::string& host,
                        std::uint16_t port, std::string_view why) {
    VORLANE_LOG(kDriverTarget, Warn,
                "discovery: NOT auto-connecting {} \"{}\" at {}:{}: {} (set "
                "autoconnect_private_addresses = yes to allow it)",
                discovery::log_text(record.type), discovery::log_text(record.name), host, port,
                why);
}

}  // namespace

// Precedence is the record's own IFAC material, then the settings of the interface the announce
// was heard on, then refusal if this node runs IFAC, else no IFAC at all.
IfacChoice choose_discovered_ifac(const discovery::DiscoveredInterface& record,
                                  const std::optional<vorlane_core::IfacSettings>& heard_on,
                                  bool runs_ifac) {
    if (record.ifac_netname || record.ifac_netkey) {
        auto derived = vorlane_core::IfacSettings::derive(
            record.ifac_netname ? std::optional<std::string_view>(*record.ifac_netname)
                                : std::nullopt,
            record.ifac_netkey ? std::optional<std::string_view>(*record.ifac_netkey)
                               : std::nullopt,
            kDiscoveredIfacSize);
        // Underivable material fails closed; it never falls through to the inherited or no-IFAC
        // cases.
        if (!derived) return {std::nullopt, {}, kUnderivableIfac};
        return {std::move(*derived), kAdvertisedIfac, std::nullopt};
    }
    if (heard_on) return {*heard_on, kInheritedIfac, std::nullopt};
    if (runs_ifac) return {std::nullopt, {}, kMissingIfac};
    // Empty choice: no settings, empty source and no refusal, so the client runs without IFAC.
    return {};
}

std::optional<InterfaceId> attach_discovered_interface(
    AttachContext& context, const std::string& name, const std::string& host, std::uint16_t port,
    const discovery::DiscoveredInterface& record) {
    std::optional<vorlane_core::IfacSettings> heard_on;
    // The guard lives only for this statement, so the found settings are copied out while the lock
    // is held.
    if (context.hearing_ifac)
        heard_on = sync_ext::lock_or_recover(*context.hearing_ifac)->find(record.discovery_hash);
    IfacChoice ifac = choose_discovered_ifac(record, heard_on, context.runs_ifac);
    if (ifac.refusal) {
        // insert reports whether the hash was new, so a record refused on every pass is warned
        // about once while it stays in the set.
        if (context.refused.insert(record.discovery_hash))
            VORLANE_LOG(kDriverTarget, Warn,
                        "discovery: NOT auto-connecting {} \"{}\" at {}:{}: {} (fail closed)",
                        discovery::log_text(record.type), discovery::log_text(record.name), host,
                        port, *ifac.refusal);
        return std::nullopt;
    }

    const InterfaceBuildContext& build = context.build;
    interfaces::TcpClientSettings s;
    std::error_code not_literal;
    // make_address only parses; the error code, not an exception, marks host as a name to be
    // looked up later.
    const asio::ip::address literal = asio::ip::make_address(host, not_literal);
    // Both branches use the same key, so literal and resolved refusals of one host:port share a
    // single first_refusal.
    const autoconnect::EndpointKey key = autoconnect::endpoint_key(host, port);
    if (!not_literal) {
        if (context.policy) {
            // A reason from check means nothing is started and no id is taken.
            if (auto why = context.policy->check(literal)) {
                if (context.policy->first_refusal(key))
                    log_target_refusal(record, host, port, *why);
                return std::nullopt;
            }
        }
        s.target_addr = asio::ip::tcp::endpoint(literal, port);
    } else {
        // Looked up by the client's own task: a resolver never holds up the node thread.
        s.resolve_target = std::pair{host, port};
        s.lookup = context.lookup;
        // With private addresses allowed, no per-address callback is installed for named hosts.
        if (context.policy && !context.policy->allow_private()) {
            // Captures copies of the policy pointer, the record's type and name, host, port and
            // key rather than the record or context, because the callback runs in the client's
            // task after this call has returned.
            s.refuse_address =
                [policy = context.policy, record_type = record.type, record_name = record.name,
                 host, port, key](const asio::ip::address& address) -> std::optional<std::string> {
                auto why = policy->check(address);
                if (!why) return std::nullopt;
                std::string text = fmt::format("{} resolves to {}, {}", host,
                                               interfaces::socket_ip_text(address), *why);
                if (policy->first_refusal(key)) {
                    // A new record with only the type and name copied back, which is all
                    // log_target_refusal prints.
                    discovery::DiscoveredInterface shown;
                    shown.type = record_type;
                    shown.name = record_name;
                    log_target_refusal(shown, host, port, text);
                }
                // The reason is returned whether or not it was logged, so every refused address is
                // refused and only the first refusal is logged.
                return text;
            };
        }
    }

    // fetch_add gives a unique id even when builds run at the same time; an id whose hand-off
    // fails below is not returned to the counter.
    const InterfaceId id = build.next_interface_id->fetch_add(1);
    s.corrupt_one_in = build.corrupt_one_in;
    s.name = name;
    // Fixed timings for discovered clients: retry after 5 s, backoff capped at 60 s, 5 s per
    // connect attempt.
    s.reconnect_interval = std::chrono::seconds(5);
    s.max_backoff = std::chrono::seconds(60);
    s.connect_timeout = std::chrono::seconds(5);
    s.interface_id = id;
    s.channel_capacity = interfaces::kTcpDefaultChannelCapacity;
    s.reconnected_notice = build.reconnected_notice;
    s.socket_hook = build.socket_hook;
    // The client task starts on the executor here, before the loop has accepted its handle.
    interfaces::InterfaceHandle handle = interfaces::spawn_tcp_client(build.executor, std::move(s));
    if (context.gateway) handle.info.mode = kGatewayMode;
    if (ifac.settings) {
        handle.info.ifac = std::move(ifac.settings);
        VORLANE_LOG(kDriverTarget, Info, "discovery: auto-connect \"{}\" carries IFAC ({})", name,
                    ifac.source);
    }
    // Recorded before the send so the id is already tracked once the loop holds the handle; undone
    // below if the send fails.
    context.autoconnected.insert(id);
    // Never waits: a loop that does not take it now gets no interface, and the id is not used
    // again.
    channel::Sender<interfaces::InterfaceHandle> to_loop = build.interface_channel;
    // Any result other than Sent drops the handle here, and the caller gets no id.
    if (to_loop.try_send(std::move(handle)) != channel::SendResult::Sent) {
        context.autoconnected.erase(id);
        return std::nullopt;
    }
    return id;
}

// ---- bootstrap-only interfaces --------------------------------------------------------------

std::optional<BootstrapRecord> make_bootstrap_record(
    std::span<const interfaces::InterfaceHandle> running, InterfaceId id,
    const InterfaceConfig& config) {
    // A type whose builder registered no handle under this id would have nothing to detach later,
    // so no record is made.
    if (!interfaces::find_handle(running, id)) {
        VORLANE_LOG(kDriverTarget, Warn,
                    "interface '{}': bootstrap_only is not acted on for a {} -- the type registers "
                    "no interface of its own to detach",
                    config.name, config.type);
        return std::nullopt;
    }
    // Starts out attached under its own start-time id, with no rebuild pending.
    return BootstrapRecord{config, {id}, id, false};
}

std::vector<InterfaceId> reattach_bootstrap_interface(const InterfaceConfig& config,
                                                      InterfaceId interface_id,
                                                      const ReattachContext& context) {
    std::vector<InterfaceId> ids;
    // Used when the context has no shared list; stop handles a builder leaves here are destroyed
    // uncalled when this call returns.
    BackgroundTasks scratch;
    BackgroundTasks& tasks = context.background_tasks ? *context.background_tasks : scratch;
    auto built = build_interface(interface_id, config, context.build, tasks);
    if (!built) {
        VORLANE_LOG(kDriverTarget, Warn, "could not re-attach bootstrap-only interface '{}': {}",
                    config.name, built.error());
        return ids;
    }
    apply_ifac_to_handles(config, *built);
    channel::Sender<interfaces::InterfaceHandle> to_loop = context.build.interface_channel;
    for (auto& handle : *built) {
        const InterfaceId id = handle.info.interface_id;
        // Stops at the first refusal; later handles are dropped, and only ids actually sent are
        // returned, so a partial rebuild still leaves the record non-empty.
        if (to_loop.try_send(std::move(handle)) != channel::SendResult::Sent) {
            VORLANE_LOG(kDriverTarget, Warn,
                        "could not re-attach bootstrap-only interface '{}': the event loop is not "
                        "accepting interfaces",
                        config.name);
            break;
        }
        ids.push_back(id);
    }
    // Logged only when at least one interface was handed over.
    if (!ids.empty())
        VORLANE_LOG(kDriverTarget, Info,
                    "discovery: no auto-discovered interface is connected, re-establishing "
                    "bootstrap-only interface '{}'",
                    config.name);
    return ids;
}

void reattach_bootstrap_interfaces(std::span<BootstrapRecord> records,
                                   const ReattachContext& context) {
    for (BootstrapRecord& r : records) {
        // Attached records are left alone; a record whose rebuild handed nothing over stays empty
        // and is tried again on the next call.
        if (!r.attached_ids.empty()) continue;
        r.attached_ids = reattach_bootstrap_interface(r.config, r.interface_id, context);
    }
}

}  // namespace vorlane_std::driver
