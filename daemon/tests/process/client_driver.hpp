// An Umbel client on a driver of its own, joined to a tessad shared instance, for tests that
// drive a running pelmard from outside: it uploads propagated messages to the daemon, to any
// recipient or to the daemon's own mailbox, and syncs a mailbox from it.
//
//   ClientDriver c(storage_dir, instance);            // built, nothing runs
//   ASSERT_TRUE(c.start());                           // joins once the instance is up
//   ASSERT_TRUE(c.use_node(propagation, node_identity));
//   c.know(recipient);                                // so messages to it can be encrypted
//   const auto id = c.send(recipient_delivery_hash, content);
//   wait_until([&] { return c.client().last_state(id) == MessageState::AwaitingCollection; }, …);
//
// The read accessors of `client()` may be called from any thread; everything that touches the
// node core goes through `with_core`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/sync_ext.hpp"
#include "std/tests/temp_dir.hpp"
#include "umbel/tests/umbel_client.hpp"

namespace pelmard::test {

// The delivery destination (the mailbox) of `identity`.
inline vorlane_core::DestinationHash delivery_hash_of(const vorlane_core::Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"delivery"}), identity.hash());
}

// The propagation destination of a node with `identity`.
inline vorlane_core::DestinationHash propagation_hash_of(const vorlane_core::Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), identity.hash());
}

class ClientDriver {
public:
    using UmbelClient = vorlane_umbel::test::UmbelClient;

    // A driver that will join `instance`, keeping its storage under `storage`; its client
    // signs with `identity`.
    ClientDriver(const std::filesystem::path& storage, const std::string& instance,
                 vorlane_core::Identity identity = vorlane_core::Identity::create(),
                 UmbelClient::Options options = {}) {
        auto owned = std::make_unique<UmbelClient>(std::move(identity), options);
        client_ = owned.get();
        vorlane_std::driver::GaldenNodeBuilder b =
            vorlane_std::driver::GaldenNodeBuilder{}.storage_path(storage);
        b.config.emplace();
        b.processor = std::move(owned);
        auto node = std::move(b).connect_to_shared_instance(instance).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        node_.emplace(std::move(*node));
    }
    ~ClientDriver() { stop(); }
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    UmbelClient& client() { return *client_; }
    vorlane_std::driver::GaldenNode& node() { return *node_; }

    // Starts the driver, retrying while the shared instance is not up yet.
    bool start(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return vorlane_std::test::wait_until([&] { return node_->start().has_value(); }, bound);
    }
    bool stop() {
        if (!node_ || stopped_) return true;
        stopped_ = true;
        return node_->stop().has_value();
    }

    template <class F>
    decltype(auto) with_core(F&& f) {
        auto core = vorlane_std::sync_ext::lock_or_recover(*node_->node_core);
        return std::forward<F>(f)(*core);
    }
    // Runs `f` on the node core and hands the output it returns to the driver once the lock is
    // released: the driver needs the lock to empty its command channel, so a send that waits
    // for room there while holding it would wait forever.
    template <class F>
    bool with_core_dispatch(F&& f) {
        vorlane_core::NodeOutput out = with_core(std::forward<F>(f));
        return dispatch(std::move(out));
    }
    // Hands an operation's output to the driver; never call it with the node-core lock held.
    bool dispatch(vorlane_core::NodeOutput out) {
        return node_->command_tx &&
               node_->command_tx->send(std::move(out)) == vorlane_std::channel::SendResult::Sent;
    }

    // Lets the client encrypt for `identity`'s mailbox.
    void know(const vorlane_core::Identity& identity) {
        with_core([&](auto& core) {
            core.transport.storage.insert_known_identity(delivery_hash_of(identity), identity);
        });
    }

    // Uploads go to `node` (the propagation destination of `node_identity`) from now on. A
    // fresh path to it is asked for (a node that was restarted is reached anew), and awaited
    // together with the node's announce, which says what stamps it asks for: a node announces
    // some time after its start, and a path answer does not carry that.
    bool use_node(const vorlane_core::DestinationHash& node,
                  const vorlane_core::Identity& node_identity,
                  std::chrono::milliseconds bound = std::chrono::seconds(40)) {
        with_core_dispatch([&](auto& core) {
            core.transport.storage.insert_known_identity(node, node_identity);
            auto out = client_->select_node(core, node);
            core.transport.drop_path(node);
            return out;
        });
        const auto ready = [&] {
            return with_core([&](auto& core) {
                auto* router = client_->router();
                auto* runtime = router ? vorlane_umbel::propagation_runtime(*router) : nullptr;
                return core.transport.has_path(node) && runtime &&
                       runtime->tracker.node_info(node) != nullptr;
            });
        };
        // Asked again each second while no path has come: a node that has just started may
        // not be reachable yet.
        return vorlane_std::test::wait_until(
            [&] {
                with_core_dispatch([&](auto& core) {
                    return core.transport.has_path(node) ? vorlane_core::NodeOutput{}
                                                         : core.request_path(node);
                });
                return vorlane_std::test::wait_until(ready, std::chrono::seconds(1));
            },
            bound);
    }

    // A propagated message to `recipient`'s mailbox, queued for upload; its id.
    vorlane_umbel::MessageId send(const vorlane_core::DestinationHash& recipient,
                                  vorlane_core::ByteView content) {
        vorlane_umbel::MessageId id{};
        with_core_dispatch([&](auto& core) {
            auto [sent_id, out] = client_->send(core, recipient, content);
            id = sent_id;
            return std::move(out);
        });
        return id;
    }

    // Starts a sync of the client's own mailbox from `node`.
    bool sync(const vorlane_core::DestinationHash& node,
              const vorlane_umbel::SyncOptions& options = {}) {
        return with_core_dispatch([&](auto& core) { return client_->sync(core, node, options); });
    }

private:
    UmbelClient* client_ = nullptr;
    std::optional<vorlane_std::driver::GaldenNode> node_;
    bool stopped_ = false;
};

}  // namespace pelmard::test
