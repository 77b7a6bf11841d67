// A raw uploader for tests that load a running pelmard from outside: a driver of its own,
// joined to a tessad shared instance, with links to the node's propagation destination. Each
// link carries one upload at a time, as a link packet when it fits and as a resource
// otherwise, and the client records which the node proved. It can also identify on a link and
// ask "/get" for a mailbox, to check what the node holds (or ask any other path, "/offer" as a
// peer would), send many requests without waiting and turn down every response the node
// advertises as a resource on a link, or send a packet of any form the node must cope with.
//
//   UploadClient c(storage_dir, instance);
//   ASSERT_TRUE(c.start());
//   ASSERT_TRUE(c.open_links(node, node_identity, 8));
//   c.send(0, body, tag);                  // link 0 is busy until its upload is proven or lost
//   c.wait_for_change(100ms);              // a proof, a loss or a link that came up or went
//
// Everything the node thread records is behind the client's own mutex, so the test's thread
// reads it without the node-core lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/sync_ext.hpp"
#include "std/tests/temp_dir.hpp"

namespace pelmard::test {

class UploadClient {
public:
    // What the node thread saw, shared with the test's thread.
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<vorlane_core::LinkId> up;
        std::set<vorlane_core::LinkId> closed;
        // Packet uploads waiting for their proof, by packet hash, and resource uploads by link:
        // the caller's tag.
        std::map<vorlane_core::Hash32, std::uint64_t> packets;
        std::map<vorlane_core::LinkId, std::uint64_t> resources;
        std::map<vorlane_core::LinkId, std::uint64_t> busy;
        std::vector<std::uint64_t> proven;
        std::map<vorlane_core::Hash16, vorlane_core::Bytes> responses;
        std::map<vorlane_core::Hash16, std::chrono::steady_clock::time_point> answered_at;
        // The segments of the last resource that completed going out on a link.
        std::map<vorlane_core::LinkId, std::uint32_t> segments_sent;
        // Links whose responses advertised as resources are turned down, and how many were.
        std::set<vorlane_core::LinkId> refusing;
        std::uint64_t responses_refused = 0;
        std::map<vorlane_core::LinkId, std::uint64_t> refused_on;
        std::uint64_t version = 0;
        // What became of the uploads, for a test's output: proofs of packets and resources,
        // packets whose proof did not come in time, resources that failed, links that closed.
        std::uint64_t packets_proven = 0, resources_proven = 0, packets_unproven = 0,
                      resources_failed = 0, links_closed = 0, undispatched = 0;

        void finish(const vorlane_core::LinkId& link, bool proved) {
            auto it = busy.find(link);
            if (it == busy.end()) return;
            if (proved) proven.push_back(it->second);
            busy.erase(it);
        }
    };

    UploadClient(const std::filesystem::path& storage, const std::string& instance) {
        auto processor = std::make_unique<Hooks>(record_);
        vorlane_std::driver::GaldenNodeBuilder b =
            vorlane_std::driver::GaldenNodeBuilder{}.storage_path(storage);
        b.config.emplace();
        b.processor = std::move(processor);
        b.event_channels = false;
        auto node = std::move(b).connect_to_shared_instance(instance).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        node_.emplace(std::move(*node));
    }
    ~UploadClient() { (void)node_->stop(); }
    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    bool start(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return vorlane_std::test::wait_until([&] { return node_->start().has_value(); }, bound);
    }

    // Runs `f` on the node core; the output it returns goes to the driver after the lock is
    // released (the driver takes its commands under that lock).
    template <class F>
    auto with_core(F&& f) {
        auto guard = vorlane_std::sync_ext::lock_or_recover(*node_->node_core);
        return std::forward<F>(f)(*guard);
    }
    bool dispatch(vorlane_core::NodeOutput out) {
        if (out.actions.empty() && out.events.empty()) return true;
        if (node_->command_tx &&
            node_->command_tx->send(std::move(out)) == vorlane_std::channel::SendResult::Sent)
            return true;
        std::lock_guard lock(record_->mutex);
        ++record_->undispatched;
        return false;
    }

    // Opens `count` links to `node`, asking for a path first when there is none; the links,
    // once every one is up, or none. A transport asks for a path to one destination once in
    // 20 s: a node that was restarted (and is reached through a new connection of the shared
    // instance) is best reached by a new client.
    std::optional<std::vector<vorlane_core::LinkId>> open_links(
        const vorlane_core::DestinationHash& node, const vorlane_core::Identity& node_identity,
        std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        with_core([&](auto& core) {
            core.transport.storage.insert_known_identity(node, node_identity);
            return 0;
        });
        const bool path = vorlane_std::test::wait_until(
            [&] {
                if (node_->has_path(node)) return true;
                (void)node_->request_path(node);
                return vorlane_std::test::wait_until([&] { return node_->has_path(node); },
                                                     std::chrono::milliseconds(5000));
            },
            bound);
        if (!path) return std::nullopt;
        std::vector<vorlane_core::LinkId> links;
        vorlane_core::NodeOutput out;
        with_core([&](auto& core) {
            for (std::size_t i = 0; i < count; ++i) {
                auto opened = core.open_link(node, node_identity.ed25519_public());
                if (!opened) return 0;
                links.push_back(opened->link_id);
                out.merge(std::move(opened->output));
            }
            return 0;
        });
        dispatch(std::move(out));
        if (links.size() != count) return std::nullopt;
        std::unique_lock lock(record_->mutex);
        const bool up = record_->changed.wait_for(lock, bound, [&] {
            for (const auto& l : links)
                if (!record_->up.contains(l)) return false;
            return true;
        });
        if (!up) return std::nullopt;
        return links;
    }

    // Closes the links (a node that was killed will not answer; their uploads are lost).
    void close_links(const std::vector<vorlane_core::LinkId>& links) {
        vorlane_core::NodeOutput out;
        with_core([&](auto& core) {
            for (const auto& l : links)
                out.merge(core.close_link(l));
            return 0;
        });
        dispatch(std::move(out));
        std::lock_guard lock(record_->mutex);
        for (const auto& l : links) {
            record_->busy.erase(l);
            record_->resources.erase(l);
        }
    }

    // How long a packet upload waits for its proof before it counts as lost. Unset, the node
    // core's receipt decides: six round trips and at least 1 s, which a busy host that proves
    // only once the message is on disk overruns; a test that means to count every proof, late
    // or not, sets it, and its link then carries nothing else until the proof or the wait ends.
    void wait_for_proofs(std::chrono::milliseconds bound) { proof_wait_ = bound; }

    // Sends the upload `body` on `link`, tagged `tag`: as a packet when it fits, else as a
    // resource. False when the link is busy, gone, or refused it.
    bool send(const vorlane_core::LinkId& link, vorlane_core::ByteView body, std::uint64_t tag) {
        {
            std::lock_guard lock(record_->mutex);
            if (record_->busy.contains(link) || record_->closed.contains(link)) return false;
            record_->busy.emplace(link, tag);
        }
        vorlane_core::NodeOutput out;
        const bool sent = with_core([&](auto& core) {
            std::optional<std::uint64_t> wait;
            if (proof_wait_) wait = static_cast<std::uint64_t>(proof_wait_->count());
            if (auto packet = core.send_on_link(link, body, wait)) {
                std::lock_guard lock(record_->mutex);
                record_->packets.emplace(packet->receipt, tag);
                out = std::move(packet->output);
                return true;
            }
            auto resource = core.send_resource(link, body, std::nullopt, false);
            if (!resource) return false;
            std::lock_guard lock(record_->mutex);
            record_->resources.emplace(link, tag);
            out = std::move(resource->output);
            return true;
        });
        if (!sent) {
            std::lock_guard lock(record_->mutex);
            record_->busy.erase(link);
            return false;
        }
        return dispatch(std::move(out));
    }

    // Sends `body` on `link` as one plain link packet, neither tracked nor waited for.
    bool send_packet(const vorlane_core::LinkId& link, vorlane_core::ByteView body) {
        vorlane_core::NodeOutput out;
        const bool sent = with_core([&](auto& core) {
            auto packet = core.send_on_link(link, body);
            if (packet) out = std::move(packet->output);
            return packet.has_value();
        });
        return sent && dispatch(std::move(out));
    }

    // In how many segments the last resource that completed going out on `link` went.
    std::optional<std::uint32_t> segments_sent(const vorlane_core::LinkId& link) {
        std::lock_guard lock(record_->mutex);
        auto it = record_->segments_sent.find(link);
        if (it == record_->segments_sent.end()) return std::nullopt;
        return it->second;
    }

    bool busy(const vorlane_core::LinkId& link) {
        std::lock_guard lock(record_->mutex);
        return record_->busy.contains(link);
    }
    bool closed(const vorlane_core::LinkId& link) {
        std::lock_guard lock(record_->mutex);
        return record_->closed.contains(link);
    }
    // What became of the uploads so far, in a line.
    std::string outcomes() {
        std::lock_guard lock(record_->mutex);
        const Record& r = *record_;
        return fmt::format(
            "{} packets and {} resources proven, {} packets unproven in time, {} resources "
            "failed, {} links closed, {} outputs not handed to the driver",
            r.packets_proven, r.resources_proven, r.packets_unproven, r.resources_failed,
            r.links_closed, r.undispatched);
    }
    // The tags proven since the last call.
    std::vector<std::uint64_t> take_proven() {
        std::lock_guard lock(record_->mutex);
        return std::exchange(record_->proven, {});
    }
    // Waits at most `bound` for anything the node thread records.
    void wait_for_change(std::chrono::milliseconds bound) {
        std::unique_lock lock(record_->mutex);
        const std::uint64_t seen = seen_version_;
        record_->changed.wait_for(lock, bound, [&] { return record_->version != seen; });
        seen_version_ = record_->version;
    }

    // Identifies as `who` on `link` and asks "/get" with `body`; the answer, or none.
    std::optional<vorlane_core::Bytes> get(const vorlane_core::LinkId& link,
                                           const vorlane_core::Identity& who,
                                           vorlane_core::ByteView body,
                                           std::chrono::milliseconds bound) {
        return ask(link, &who, "/get", body, bound);
    }

    // Asks `path` with `body` on `link`, identified as `who` first when given; the answer, or
    // none.
    std::optional<vorlane_core::Bytes> ask(const vorlane_core::LinkId& link,
                                           const vorlane_core::Identity* who, std::string_view path,
                                           vorlane_core::ByteView body,
                                           std::chrono::milliseconds bound) {
        const auto ids =
            send_requests(link, who, path, {vorlane_core::Bytes(body.begin(), body.end())});
        if (ids.empty()) return std::nullopt;
        const vorlane_core::Hash16 id = ids.front();
        std::unique_lock lock(record_->mutex);
        if (!record_->changed.wait_for(lock, bound,
                                       [&] { return record_->responses.contains(id); }))
            return std::nullopt;
        return record_->responses.at(id);
    }

    // Identifies as `who` on `link`, for the requests that follow on it.
    bool identify(const vorlane_core::LinkId& link, const vorlane_core::Identity& who) {
        vorlane_core::NodeOutput out;
        const bool identified = with_core([&](auto& core) {
            auto sent = core.identify_on_link(link, who);
            if (sent) out = std::move(*sent);
            return sent.has_value();
        });
        return identified && dispatch(std::move(out));
    }

    // Asks "/get" with each of `bodies` on `link` at once, without waiting for the answers;
    // the ids of the requests that went out, in order (answered_at tells of their answers).
    // An answer that comes after `timeout` (the node core's own when none is given) is not
    // taken.
    std::vector<vorlane_core::Hash16> request_gets(
        const vorlane_core::LinkId& link, const std::vector<vorlane_core::Bytes>& bodies,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return send_requests(link, nullptr, "/get", bodies, timeout);
    }

    // When the answer to request `id` came, or none yet.
    std::optional<std::chrono::steady_clock::time_point> answered_at(
        const vorlane_core::Hash16& id) {
        std::lock_guard lock(record_->mutex);
        auto it = record_->answered_at.find(id);
        if (it == record_->answered_at.end()) return std::nullopt;
        return it->second;
    }

    // From now on every response advertised on `link` as a resource is turned down, as a
    // receiver that declines it: the node hears a rejection (ResourceRcl) naming the resource
    // and frees the link for its next transfer. The node core takes a response to a pending
    // request without asking the application, so it is taken and then dropped: by then the
    // node core has asked the node for its first parts, and those the node sends before the
    // rejection reaches it are dropped on arrival.
    void refuse_responses(const vorlane_core::LinkId& link) {
        std::lock_guard lock(record_->mutex);
        record_->refusing.insert(link);
    }
    // The responses turned down so far, on every link or on `link`.
    std::uint64_t responses_refused() {
        std::lock_guard lock(record_->mutex);
        return record_->responses_refused;
    }
    std::uint64_t responses_refused(const vorlane_core::LinkId& link) {
        std::lock_guard lock(record_->mutex);
        auto it = record_->refused_on.find(link);
        return it == record_->refused_on.end() ? 0 : it->second;
    }

private:
    // Identifies as `who` when given, then asks `path` with each body (as a resource when one
    // is too large for a packet); the ids of the requests that went out.
    std::vector<vorlane_core::Hash16> send_requests(
        const vorlane_core::LinkId& link, const vorlane_core::Identity* who, std::string_view path,
        const std::vector<vorlane_core::Bytes>& bodies,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        std::optional<std::uint64_t> timeout_ms;
        if (timeout) timeout_ms = static_cast<std::uint64_t>(timeout->count());
        std::vector<vorlane_core::Hash16> ids;
        vorlane_core::NodeOutput out;
        with_core([&](auto& core) {
            if (who)
                if (auto identified = core.identify_on_link(link, *who))
                    out.merge(std::move(*identified));
            for (const auto& body : bodies) {
                if (auto sent = core.send_request(link, path, body, timeout_ms)) {
                    ids.push_back(sent->request_id);
                    out.merge(std::move(sent->output));
                } else if (sent.error() == vorlane_core::LinkRequestError::PayloadTooLarge) {
                    // Too large for one packet (a long list of ids): sent as a resource.
                    if (auto resource = core.send_request_resource(link, path, body, timeout_ms)) {
                        ids.push_back(resource->request_id);
                        out.merge(std::move(resource->output));
                    }
                }
            }
            return 0;
        });
        if (!ids.empty()) dispatch(std::move(out));
        return ids;
    }

    struct Hooks final : vorlane_std::driver::CoreProcessor {
        explicit Hooks(std::shared_ptr<Record> r) : record(std::move(r)) {}
        std::shared_ptr<Record> record;

        vorlane_core::NodeOutput on_event(vorlane_std::driver::StdNodeCore& core,
                                          const vorlane_std::driver::NodeEvent& event) override {
            namespace ev = vorlane_core::node_event;
            std::lock_guard lock(record->mutex);
            if (const auto* t = std::get_if<ev::ResourceTransferStarted>(&event)) {
                if (t->outgoing || !record->refusing.contains(t->link_id)) return {};
                return refuse(core, *t);
            }
            if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
                record->up.insert(e->link_id);
            } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
                ++record->links_closed;
                record->closed.insert(c->link_id);
                record->resources.erase(c->link_id);
                record->finish(c->link_id, false);
            } else if (const auto* d = std::get_if<ev::LinkDeliveryConfirmed>(&event)) {
                if (auto it = record->packets.find(d->packet_hash); it != record->packets.end()) {
                    ++record->packets_proven;
                    record->packets.erase(it);
                    record->finish(d->link_id, true);
                }
            } else if (const auto* f = std::get_if<ev::LinkDeliveryFailed>(&event)) {
                record->packets_unproven += record->packets.erase(f->packet_hash);
                record->finish(f->link_id, false);
            } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
                if (done->outgoing) record->segments_sent[done->link_id] = done->segment_count;
                if (done->outgoing && record->resources.erase(done->link_id) > 0) {
                    ++record->resources_proven;
                    record->finish(done->link_id, true);
                }
            } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
                if (failed->outgoing && record->resources.erase(failed->link_id) > 0) {
                    ++record->resources_failed;
                    record->finish(failed->link_id, false);
                }
            } else if (const auto* r = std::get_if<ev::ResponseReceived>(&event)) {
                record->responses.insert_or_assign(r->request_id, r->data);
                record->answered_at.insert_or_assign(r->request_id,
                                                     std::chrono::steady_clock::now());
            } else {
                return {};
            }
            ++record->version;
            record->changed.notify_all();
            return {};
        }
        vorlane_core::NodeOutput on_tick(vorlane_std::driver::StdNodeCore&,
                                         std::uint64_t) override {
            return {};
        }

        // Drops the response resource the node core has just taken, with its request, and
        // sends the node the rejection the node core would have sent for it had it asked.
        vorlane_core::NodeOutput refuse(
            vorlane_std::driver::StdNodeCore& core,
            const vorlane_core::node_event::ResourceTransferStarted& t) {
            auto answering = core.response_resources.find(t.resource_hash);
            if (answering == core.response_resources.end()) return {};
            const vorlane_core::Hash16 request_id = answering->second;
            (void)core.forget_pending_request(request_id);
            vorlane_core::Link* link = core.links.find_for_change(t.link_id);
            if (!link || !link->incoming_resource ||
                link->incoming_resource->hash != t.resource_hash)
                return core.process_transport_actions();
            link->clear_incoming_resource();
            if (auto packet = link->build_encrypted_packet(vorlane_core::ByteView(t.resource_hash),
                                                           vorlane_core::PacketContext::ResourceRcl,
                                                           vorlane_core::secure_random()))
                core.send_link_packet(t.link_id, std::move(*packet));
            ++record->responses_refused;
            ++record->refused_on[t.link_id];
            ++record->version;
            record->changed.notify_all();
            return core.process_transport_actions();
        }
    };

    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::optional<vorlane_std::driver::GaldenNode> node_;
    std::uint64_t seen_version_ = 0;
    std::optional<std::chrono::milliseconds> proof_wait_;
};

}  // namespace pelmard::test
