// A propagation node's `/get` replies, as the client reads them: the first byte
// picks the list or the fetch reply, the rest is the reply. Whatever arrives,
// the client ends in a known sync state, counts what it read, and hands on only
// messages that decrypt and unpack for its own delivery destination.
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/node_fixture.hpp"
#include "umbel/src/router/propagation_runtime.hpp"

using namespace vorlane_umbel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto time = std::make_shared<vorlane_core::ManualTime>();
    time->set_wall_secs(1'800'000'000);
    vorlane_core::NodeCore core = vorlane_core::fuzzing::make_core(time, {}, 7);
    const auto identity = vorlane_core::fuzzing::fixed_identity(4);
    auto router = UmbelRouter::create(core, *UmbelRouter::delivery_destination(identity), {});
    check(router.has_value());
    PropagationRuntime runtime(router->delivery_hash());
    DestinationHash node;
    node.bytes.fill(0x5a);
    runtime.selected_node = node;
    runtime.state = sync_state::kRequestSent;

    const GetKind kind = (data[0] & 1) ? GetKind::Fetch : GetKind::List;
    RouterOutput out;
    auto handled = runtime.handle_tracker_event(
        *router, core,
        tracker_event::GetResponseReceived{LinkId{}, node, kind, Bytes(data + 1, data + size)},
        1'800'000'000.0, out);
    check(handled.has_value());
    const std::uint8_t s = runtime.state;
    check(s == sync_state::kRequestSent || s == sync_state::kComplete ||
          s == sync_state::kLinkFailed || s == sync_state::kTransferFailed ||
          s == sync_state::kNoIdentity || s == sync_state::kNoAccess);
    for (const auto& e : out.events)
        if (const auto* m = std::get_if<router_event::MessageReceived>(&e))
            check(m->message.destination_hash == router->delivery_hash());
    return 0;
}
