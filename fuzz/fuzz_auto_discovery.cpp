// AutoInterface discovery packets from arbitrary sources against a table that already holds
// peers. The first byte picks the source (one of a few addresses, or the next 16 bytes) and
// whether the packet starts with the token that source would send, so the paths past the token
// check are reached. The peer table must stay within its bounds, the published count must match
// it, and every handle the driver is given must carry a fresh id.
#include <cstdlib>
#include <set>

#include <asio/io_context.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/auto_interface/auto_interface.hpp"

using namespace vorlane_std;
using namespace vorlane_std::interfaces::auto_interface;

namespace {

struct World {
    asio::io_context io;
    std::unique_ptr<channel::Receiver<interfaces::InterfaceHandle>> driver;
    std::unique_ptr<channel::WatchReceiver<std::size_t>> count;
    std::unique_ptr<AutoState> state;
    std::set<std::uint64_t> ids;

    static World& get() {
        static World w;
        return w;
    }

    World() {
        auto [tx, rx] = channel::bounded<interfaces::InterfaceHandle>(kMaxPeers + 8);
        auto [count_tx, count_rx] = channel::watch<std::size_t>(0);
        driver = std::make_unique<channel::Receiver<interfaces::InterfaceHandle>>(std::move(rx));
        count = std::make_unique<channel::WatchReceiver<std::size_t>>(std::move(count_rx));
        state = std::make_unique<AutoState>(
            AutoState{.executor = io.get_executor(),
                      .unicast_port = 29717,
                      .instance_tag = {9, 9, 9, 9, 9, 9, 9, 9},
                      .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(1),
                      .interface_channel = std::move(tx),
                      .peer_count = std::move(count_tx)});
        AutoNic nic;
        const auto sock = [&] {
            auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v6());
            s->bind({asio::ip::address_v6::loopback(), 0});
            return s;
        };
        nic.multicast = sock();
        nic.unicast = sock();
        nic.data = sock();
        nic.name = "eth0";
        nic.index = 1;
        state->nics.push_back(std::move(nic));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World& w = World::get();
    const std::uint8_t mode = data[0];
    vorlane_core::ByteView rest(data + 1, size - 1);
    Ipv6Bytes source{0xfe, 0x80};
    if ((mode & 3) == 3 && rest.size() >= 16) {
        std::copy_n(rest.begin(), 16, source.begin());
        rest = rest.subspan(16);
    } else {
        source[15] = static_cast<std::uint8_t>(mode & 3);
    }
    vorlane_core::Bytes packet(rest.begin(), rest.end());
    if (mode & 4) {
        const Token token = discovery_token(w.state->settings.group_id, ipv6_text(source));
        packet.insert(packet.begin(), token.begin(), token.end());
    }
    handle_discovery_packet(*w.state, packet, source, 0, Clock::time_point{});

    std::size_t same = 0;
    for (const auto& [key, entry] : w.state->peers)
        same += key.address == source;
    if (w.state->peers.size() > kMaxPeers || same > kMaxPeersPerAddress) std::abort();
    if (w.count->get() != w.state->peers.size()) std::abort();
    while (auto h = w.driver->try_receive())
        if (!w.ids.insert(h->info.interface_id).second) std::abort();
    // Let the send tasks of handles already dropped end.
    w.io.poll();
    w.io.restart();
    return 0;
}
