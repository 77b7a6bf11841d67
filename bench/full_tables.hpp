// Every table of a node's storage filled to its capacity, with entries that never fall due
// before `far`: the state a busy node carries into each tick and each inbound frame.
#pragma once

#include <cstdint>

#include "bench/bench_util.hpp"
#include "core/src/storage.hpp"

namespace vorlane_core::bench {

// Paths spread over interfaces 1 to 8. The number of entries held afterwards.
inline std::uint64_t fill_tables(Storage& s, const TableCapacities& caps, std::uint64_t far) {
    const std::uint64_t kFar = far;
    for (std::uint64_t i = 0; i < caps.path_table; ++i) {
        auto d = key_from<DestinationHash>(i);
        PathEntry p;
        p.random_blobs = {key_from<RandomBlob>(i)};
        p.expires = kFar;
        p.interface = 1 + i % 8;
        p.hops = 2;
        s.insert_path(d, p);
        s.insert_path_state(d, 0);
        s.insert_path_request(d, kFar);
        s.insert_discovery_path_request(d, 5, kFar);
    }
    for (std::uint64_t i = 0; i < caps.reverse_table; ++i)
        s.insert_reverse_entry(key_from<Hash16>(i + 1'000'000), {kFar, 1, 2});
    for (std::uint64_t i = 0; i < caps.link_table; ++i) {
        LinkEntry l;
        l.timestamp = kFar;
        l.proof_timeout = kFar;
        l.validated = true;
        s.insert_link_entry(key_from<LinkId>(i + 2'000'000), l);
    }
    const Bytes packet(200, 0x5A);
    for (std::uint64_t i = 0; i < caps.announce_table; ++i) {
        AnnounceEntry e;
        e.retransmit_timeout = kFar;
        e.packet = packet;
        e.timestamp = kFar;
        s.insert_announce_entry(key_from<DestinationHash>(i), e);
    }
    for (std::uint64_t i = 0; i < caps.destinations; ++i) {
        auto d = key_from<DestinationHash>(i);
        s.insert_cached_announce(d, packet);
        s.mark_known_dest_used(d, kFar);
        s.insert_known_ratchet(d, key_from<RatchetPublicKey>(i), kFar);
    }
    for (std::uint64_t i = 0; i < caps.receipts; ++i) {
        auto h = key_from<Hash32>(i + 3'000'000);
        auto r = PacketReceipt::create(h, key_from<DestinationHash>(i), kFar, 1000);
        s.insert_receipt(r.truncated_hash, r);
    }
    for (std::uint64_t i = 0; i < caps.local_clients; ++i)
        s.insert_local_client_known_dest(key_from<DestinationHash>(i + 4'000'000), kFar);
    std::uint64_t entries = 0;
    for (const auto& row : s.table_sizes())
        entries += row.entries;
    return entries;
}

}  // namespace vorlane_core::bench
