// What the benchmarks over two drivers share: the receiving node's identity with its two
// destinations, and the frames sent to them. Half the frames go to the Plain destination, half
// are sealed to the Single one's identity key (300-byte payloads); every frame is distinct, so
// no duplicate filter sees one twice in a run that takes each once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/node/node.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"

namespace vorlane_core::bench {

inline constexpr std::size_t kPairBatch = 2048;
inline constexpr std::int64_t kPairBatches = 16;
inline constexpr std::size_t kPairFrames = kPairBatch * kPairBatches;
inline constexpr std::size_t kPairPayload = 300;

// The receiving node's identity and its two destinations, the same in every run.
struct PairReceiver {
    Identity identity;
    Destination plain;
    Destination single;

    PairReceiver() : identity(make_identity()) {
        plain = *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "bench",
                                     {"plain"});
        single = *Destination::create(identity, Direction::In, DestinationType::Single, "bench",
                                      {"single"});
    }
    static Identity make_identity() {
        SeededRandom rng(41);
        return Identity::from_rng(rng);
    }
    void register_with(NodeCore& core) const {
        core.register_destination(plain);
        core.register_destination(single);
    }
};

inline const PairReceiver& pair_receiver() {
    static const PairReceiver r;
    return r;
}

// kPairFrames frames, Plain and sealed in turn, each with a payload of its own.
inline const std::vector<Bytes>& pair_frames() {
    static const std::vector<Bytes> all = [] {
        const PairReceiver& r = pair_receiver();
        SeededRandom rng(42);
        const Destination out =
            *Destination::create(*Identity::from_public_key(r.identity.public_key_bytes()),
                                 Direction::Out, DestinationType::Single, "bench", {"single"});
        Bytes message = random_bytes(kPairPayload, 3);
        std::vector<Bytes> v;
        v.reserve(kPairFrames);
        for (std::size_t i = 0; i < kPairFrames; ++i) {
            std::memcpy(message.data(), &i, sizeof i);
            Packet p;
            if (i % 2 == 0) {
                p.destination_type = DestinationType::Plain;
                p.destination_hash = r.plain.hash;
                p.payload_data = PacketPayload(message);
            } else {
                p.destination_hash = r.single.hash;
                p.payload_data = PacketPayload(*out.encrypt(message, std::nullopt, rng));
            }
            v.push_back(*p.pack());
        }
        return v;
    }();
    return all;
}

}  // namespace vorlane_core::bench
