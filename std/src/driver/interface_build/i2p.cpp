/*
 * Builds an I2P section: a connectable endpoint when asked for, and one client per listed peer.
 * The settings both share are computed once: the SAM address from the environment, the channel
 * capacity, the reconnect interval, the IFAC material and the storage root. The endpoint is given
 * the id counter and the interface channel so it can register interfaces itself. Each client's
 * handle is sent over the interface channel instead of being returned, so the function always
 * returns an empty list.
 */
#include "std/src/driver/interface_build/i2p.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/driver/settings.hpp"
#include "std/src/ini_config/ini_config.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"

namespace vorlane_std::driver {

BuildResult i2p_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                        const InterfaceBuildContext& context, BackgroundTasks&) {
    const std::string sam_address = interfaces::sam_address_from_env();
    const std::size_t capacity = channel_capacity(config, interfaces::kI2pDefaultChannelCapacity);
    // A configured interval in seconds is converted to nanoseconds. Otherwise the kind's default
    // is used.
    const std::chrono::nanoseconds reconnect =
        config.reconnect_interval_secs
            ? std::chrono::nanoseconds(std::chrono::seconds(*config.reconnect_interval_secs))
            : std::chrono::nanoseconds(interfaces::kI2pDefaultReconnect);
    const auto ifac = derive_interface_ifac(config);
    const bool accepts_inbound = config.accepts_inbound();
    // The key file goes under this root, for example <root>/i2p/i2p_iface_4.i2p for interface 4.
    const std::filesystem::path storage =
        context.storage_path ? *context.storage_path : default_config_dir() / "storage";
    const bool connectable = config.connectable.value_or(false);

    // The endpoint's handle is not kept. It registers the interfaces it makes over
    // interface_channel and draws their ids from next_interface_id.
    if (connectable) {
        interfaces::I2pEndpointSettings s;
        s.ifac = ifac;
        s.sam_address = sam_address;
        s.key_path = storage / "i2p" / fmt::format("i2p_iface_{}.i2p", interface_id);
        s.name = fmt::format("i2p_{}", interface_id);
        s.reconnect_interval = reconnect;
        s.next_interface_id = context.next_interface_id;
        s.interface_channel = context.interface_channel;
        s.channel_capacity = capacity;
        s.socket_hook = context.socket_hook;
        s.accepts_inbound = accepts_inbound;
        s.max_connections =
            config.max_connections.value_or(interfaces::kDefaultMaxAcceptedConnections);
        s.remote_connections = context.remote_connections;
        interfaces::spawn_i2p_endpoint(context.executor, std::move(s));
        VORLANE_LOG(kI2pBuildTarget, Info, "I2P connectable endpoint (interface {})", interface_id);
    }

    // An empty peers list still takes this branch: nothing is spawned and no warning is logged.
    if (config.peers) {
        // Built before any place is taken, then handed over without waiting.
        channel::Sender<interfaces::InterfaceHandle> handover = context.interface_channel;
        for (const std::string& peer : *config.peers) {
            const std::string name = fmt::format("i2p_{}_to_{}", interface_id, peer);
            // Checked before anything is spawned, so a closed or full channel costs neither a task
            // nor an id.
            const auto refused = [&]() -> std::optional<std::string_view> {
                if (handover.is_closed()) return "channel closed";
                if (handover.free_places() == 0) return "no available capacity";
                return std::nullopt;
            };
            if (auto why = refused()) {
                VORLANE_LOG(kI2pBuildTarget, Error,
                            "NOT spawning I2P peer interface {}: no registration slot ({})", name,
                            *why);
                continue;
            }
            interfaces::I2pClientSettings s;
            s.ifac = ifac;
            s.name = name;
            s.sam_address = sam_address;
            s.peer = peer;
            s.reconnect_interval = reconnect;
            // The id is drawn only after the pre-check passes. A peer whose later try_send fails
            // still uses up its id.
            s.interface_id = context.next_interface_id->fetch_add(1);
            s.channel_capacity = capacity;
            s.reconnected_notice = context.reconnected_notice;
            s.socket_hook = context.socket_hook;
            s.accepts_inbound = accepts_inbound;
            interfaces::InterfaceHandle handle =
                interfaces::spawn_i2p_client(context.executor, std::move(s));
            // Another creator may have taken the place meanwhile: the handle is dropped, and
            // its task ends at its first pause.
            if (const auto sent = handover.try_send(std::move(handle));
                sent != channel::SendResult::Sent) {
                VORLANE_LOG(
                    kI2pBuildTarget, Error,
                    "NOT spawning I2P peer interface {}: no registration slot ({})", name,
                    sent == channel::SendResult::Full ? "no available capacity" : "channel closed");
                continue;
            }
            VORLANE_LOG(kI2pBuildTarget, Info, "I2P client peer {} -> {}", interface_id, peer);
        }
    } else if (!connectable) {
        VORLANE_LOG(kI2pBuildTarget, Warn,
                    "I2PInterface {} has neither `connectable = yes` nor `peers`; nothing to do",
                    interface_id);
    }
    return std::vector<interfaces::InterfaceHandle>{};
}

}  // namespace vorlane_std::driver
