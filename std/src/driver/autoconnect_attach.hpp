// The driver's side of auto-connect: attaching a discovered interface as a TCP client (with the
// access code it must carry, refusing fail-closed when that cannot be decided safely, and only
// to addresses the operator allows), and the bootstrap-only interfaces that carry the traffic
// until discovered interfaces do.
//
// Nothing here waits on the network or on a resolver: an attach hands the client a host to
// look up in its own task, and a bootstrap-only interface is rebuilt (its builder may resolve)
// by a job on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "std/src/autoconnect/autoconnect.hpp"
#include "std/src/discovery/receive.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std::autoconnect {
class TargetPolicy;
}

namespace vorlane_std::driver {

// Stands in for the system resolver in the clients an attach starts (tests).
using AttachLookup = std::function<asio::awaitable<
    std::expected<std::vector<asio::ip::tcp::endpoint>, PlatformIoError>>(std::string)>;

// What attach_discovered_interface is lent for one pass.
struct AttachContext {
    // The start-up's build context: executor, id counter, new-interface channel, reconnected
    // notices, corrupt_one_in and the socket hook.
    const InterfaceBuildContext& build;
    // May be null: nothing heard on an interface with an access code.
    discovery::SharedHearingIfac hearing_ifac;
    // Discovery hashes of records refused fail-closed, each logged once.
    autoconnect::BoundedKeySet& refused;
    // Ids of the interfaces attached here that are still in the loop's hands.
    std::set<vorlane_core::InterfaceId>& autoconnected;
    std::shared_ptr<autoconnect::TargetPolicy> policy;
    // The node uses an access code on an interface of its own.
    bool runs_ifac = false;
    // Transport is on: discovered interfaces run in Gateway mode.
    bool gateway = false;
    AttachLookup lookup;
};

// The access code a discovered interface gets ("advertised by the discovered peer" or
// "inherited from the hearing interface"), no access code, or the fail-closed reason.
struct IfacChoice {
    std::optional<vorlane_core::IfacSettings> settings;
    std::string_view source;
    std::optional<std::string_view> refusal;
};
IfacChoice choose_discovered_ifac(const discovery::DiscoveredInterface& record,
                                  const std::optional<vorlane_core::IfacSettings>& heard_on,
                                  bool runs_ifac);

// Starts a TCP client named `name` to host:port and hands it to the loop; its id, or none when
// refused (logged once per record or endpoint) or when the loop does not take it.
std::optional<vorlane_core::InterfaceId> attach_discovered_interface(
    AttachContext& context, const std::string& name, const std::string& host, std::uint16_t port,
    const discovery::DiscoveredInterface& record);

// ---- bootstrap-only interfaces --------------------------------------------------------------

struct BootstrapRecord {
    InterfaceConfig config;
    // The running interfaces made from `config`; empty while torn down.
    std::vector<vorlane_core::InterfaceId> attached_ids;
    // The id the interface had at start, used again when it is rebuilt.
    vorlane_core::InterfaceId interface_id = 0;
    // A rebuild runs on the blocking pool and has not reported yet.
    bool reattaching = false;
};

// The record of a configured bootstrap-only interface, or none (with a warning) when its type
// runs no interface of its own under that id.
std::optional<BootstrapRecord> make_bootstrap_record(
    std::span<const interfaces::InterfaceHandle> running, vorlane_core::InterfaceId id,
    const InterfaceConfig& config);

// What a rebuild is lent: the start-up's build context and its background-task list.
struct ReattachContext {
    InterfaceBuildContext build;
    std::shared_ptr<BackgroundTasks> background_tasks;
};

// Rebuilds one bootstrap-only interface under its start-time id, gives each built interface
// without an access code the configured one, and hands them to the loop; the ids handed over.
// Blocks while a builder resolves: run it off the node thread.
std::vector<vorlane_core::InterfaceId> reattach_bootstrap_interface(
    const InterfaceConfig& config, vorlane_core::InterfaceId interface_id,
    const ReattachContext& context);

// Every record that is torn down, in order, filling its attached ids.
void reattach_bootstrap_interfaces(std::span<BootstrapRecord> records,
                                   const ReattachContext& context);

// What start gives the loop for its discovery job.
struct AutoconnectSetup {
    // The most discovered interfaces connected at once; 0: none, and no discovery job.
    std::uint64_t limit = 0;
    std::shared_ptr<autoconnect::TargetPolicy> policy;
    // Empty: the system resolver.
    AttachLookup lookup;
    std::vector<BootstrapRecord> bootstrap;
    // The build context attaches and rebuilds use; absent in a node that builds nothing.
    std::optional<ReattachContext> reattach;
};

}  // namespace vorlane_std::driver
