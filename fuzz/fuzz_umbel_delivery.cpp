// The delivery side of an Umbel router over a node core, driven by a script of what a remote
// sender controls: opportunistic packet payloads, link packets, resource segments with their
// index and count, failures and closes of the delivery link, propagated copies, and the clock.
// Every call must succeed or fail as a value, the tables must stay within their bounds, and a
// collected split transfer never holds more than the transfer limit.
//
// Script: records of [op, len, len bytes of data]; for segments the first two data bytes are
// the index and the count.
#include <cstdint>
#include <memory>

#include "core/src/node/node.hpp"
#include "fuzz/fuzz_check.hpp"
#include "umbel/src/router/router.hpp"

using namespace vorlane_umbel;
using fuzz::check;
namespace ev = vorlane_core::node_event;

namespace {

constexpr std::uint64_t kLimit = 4096;

const vorlane_core::Identity& own_identity() {
    static const auto id = [] {
        Bytes key(64);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 5 + 3);
        return *vorlane_core::Identity::from_private_key(key);
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto time = std::make_shared<vorlane_core::ManualTime>();
    time->set_wall_secs(1'800'000'000);
    auto rng = std::make_unique<vorlane_core::SeededRandom>(1);
    auto caps = vorlane_core::TableCapacities::compact_profile();
    vorlane_core::Storage storage(caps, 64, *rng);
    vorlane_core::NodeCore core({}, vorlane_core::Clock(vorlane_core::MonotonicInstant{}, time),
                                std::move(storage), std::move(rng));
    RouterSettings settings;
    settings.delivery_transfer_limit = kLimit;
    auto router =
        UmbelRouter::create(core, *UmbelRouter::delivery_destination(own_identity()), settings);
    check(router.has_value());
    // The sender's key is known, so signed payloads run the signature check.
    core.transport.storage.insert_known_identity(router->delivery_hash(), own_identity());
    vorlane_core::LinkId link;
    link.bytes.fill(0x11);
    router->delivery_links.insert(link);
    std::uint64_t now = 0;

    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t op = data[pos];
        const std::size_t len = std::min<std::size_t>(data[pos + 1] * 8u, size - pos - 2);
        const ByteView chunk(data + pos + 2, len);
        pos += 2 + len;
        std::expected<RouterOutput, RouterError> result = RouterOutput{};
        switch (op % 7) {
            case 0:
                result = router->handle_event(
                    core,
                    ev::PacketReceived{vorlane_core::to_bytes(chunk), router->delivery_hash(), 1});
                break;
            case 1:
                result = router->handle_event(
                    core, ev::LinkDataReceived{vorlane_core::to_bytes(chunk), link});
                break;
            case 2: {
                ev::ResourceCompleted done;
                done.link_id = link;
                done.segment_index = chunk.size() > 0 ? chunk[0] % 5 : 1;
                done.segment_count = chunk.size() > 1 ? chunk[1] % 5 : 1;
                done.data =
                    vorlane_core::to_bytes(chunk.size() > 2 ? chunk.subspan(2) : ByteView{});
                // Large segments without a large input: the data repeated.
                if (op & 0x80) {
                    const Bytes once = done.data;
                    for (int i = 0; i < 16; ++i)
                        done.data.insert(done.data.end(), once.begin(), once.end());
                }
                result = router->handle_event(core, done);
                break;
            }
            case 3: {
                ev::ResourceFailed failed;
                failed.link_id = link;
                failed.reason = static_cast<std::uint8_t>(op >> 3) % 22;
                result = router->handle_event(core, failed);
                break;
            }
            case 4: {
                ev::LinkClosed closed;
                closed.link_id = link;
                result = router->handle_event(core, closed);
                check(!router->delivery_links.contains(link));
                check(!router->segment_buffers.contains(link));
                router->delivery_links.insert(link);
                break;
            }
            case 5: {
                // A propagated copy for this router: its hash, then the script's bytes.
                Bytes copy(router->delivery_hash().bytes.begin(),
                           router->delivery_hash().bytes.end());
                copy.insert(copy.end(), chunk.begin(), chunk.end());
                auto r = router->receive_propagated(core, copy);
                if (r) result = std::move(*r);
                break;
            }
            case 6:
                now += static_cast<std::uint64_t>(op) * 1000;
                time->set_monotonic_ms(now);
                if (op & 0x40) time->set_wall_secs(1'800'000'000 - now / 10);
                result = router->tick(core);
                break;
        }
        // Only the node's own refusals fail an event, and the script causes none.
        if (op % 7 != 5) check(result.has_value());
        if (result) {
            std::size_t persistence = 0;
            for (const auto& e : result->events)
                persistence += std::holds_alternative<router_event::PersistenceRequested>(e);
            check(persistence == (router->persist_requested ? 1u : 0u));
        }
        check(router->delivered_ids.size() <= router->max_delivered_ids);
        check(router->processed_transient_ids.size() <= router->max_processed_transient_ids);
        check(router->segment_buffers.size() <= 1);
        for (const auto& [_, buffer] : router->segment_buffers) {
            check(buffer.data.size() <= kLimit);
            check(buffer.next_index >= 2 && buffer.next_index <= buffer.count);
        }
    }
    return 0;
}
