// Opportunistic delivery to the daemon's own mailbox, next to the primitives that bound it, on
// the same messages:
//   ours   the delivery destination decrypts the packet payload (as the node core does for a
//          packet to it), the mailbox's router unpacks the message, checks its signature
//          against the sender's known identity and filters duplicates, and the mailbox hands
//          it on (event-log line, console channel);
//   floor  one bare X25519 decryption (libsodium X25519, the floor HKDF, the floor token
//          re-keyed per call) plus one floor SHA-256 (the message id) and one libsodium
//          Ed25519 verify of the signed bytes.
// Compare the items/s (ours / floor). 8192 distinct messages, twice the router's registry of
// delivered ids, so every delivery is new and every one past the first 4096 evicts the oldest.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/node/node.hpp"
#include "daemon/src/mailbox/mailbox.hpp"

using namespace vorlane_core;
namespace floors = vorlane_core::bench::floors;

namespace {

constexpr std::size_t kMessages = 8192;

void put(Bytes& out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}

struct World {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<NodeCore> core;
    SeededRandom rng{11};
    Identity own = Identity::from_rng(rng);
    Identity sender = Identity::from_rng(rng);
    std::pair<pelmard::ConsoleSender, pelmard::ConsoleReceiver> console =
        pelmard::console_channel();
    std::optional<pelmard::Mailbox> mailbox;
    DestinationHash delivery;
    // Per message: the packet payload as it arrives (ephemeral key | token), and what the
    // floor needs: the signature and the signed bytes.
    std::vector<Bytes> ciphertexts;
    std::vector<std::array<std::uint8_t, 64>> signatures;
    std::vector<Bytes> hashed;

    World() {
        if (sodium_init() < 0) std::abort();
        time->set_wall_secs(1'800'000'000);
        auto core_rng = std::make_unique<SeededRandom>(3);
        auto caps = TableCapacities::compact_profile();
        Storage storage(caps, caps.packet_hashes, *core_rng);
        core = std::make_unique<NodeCore>(NodeCoreConfig{}, Clock(MonotonicInstant{}, time),
                                          std::move(storage), std::move(core_rng));
        mailbox.emplace(*pelmard::Mailbox::create(*core, own, {}, console.first));
        delivery = mailbox->delivery_hash();
        const DestinationHash source = destination_hash_from_name_and_identity(
            name_hash("umbel", {"delivery"}), sender.hash());
        core->transport.storage.insert_known_identity(source, sender);
        auto out = *Destination::create(own, Direction::Out, DestinationType::Single, "umbel",
                                        {"delivery"});
        for (std::size_t i = 0; i < kMessages; ++i) {
            Bytes payload;
            msgpack::write_array_len(payload, 4);
            msgpack::write_f64(payload, 1700000000.0 + static_cast<double>(i));
            msgpack::write_bin(payload, as_bytes("A title"));
            Bytes content(200, static_cast<std::uint8_t>('a' + i % 26));
            msgpack::write_bin(payload, content);
            msgpack::write_map_len(payload, 0);
            Bytes h;
            put(h, delivery.view());
            put(h, source.view());
            put(h, payload);
            Bytes to_sign = h;
            put(to_sign, crypto::sha256(h));
            const auto signature = *sender.sign(to_sign);
            Bytes opportunistic;  // the packed form without its destination hash
            put(opportunistic, source.view());
            put(opportunistic, signature);
            put(opportunistic, payload);
            ciphertexts.push_back(*out.encrypt(opportunistic, std::nullopt, secure_random()));
            std::array<std::uint8_t, 64> sig{};
            std::copy(signature.begin(), signature.end(), sig.begin());
            signatures.push_back(sig);
            hashed.push_back(std::move(h));
        }
    }
};

World& world() {
    static World w;
    return w;
}

void BM_MailboxOpportunistic(benchmark::State& state) {
    World& w = world();
    const Destination& in = w.core->destinations.at(w.delivery);
    // Each run starts from an empty duplicate filter, so its messages are new again.
    w.mailbox->router().delivered_ids.clear();
    std::size_t i = 0;
    std::size_t received = 0;
    for (auto _ : state) {
        auto plain = in.decrypt(w.ciphertexts[i]);
        if (!plain) std::abort();
        NodeOutput out;
        w.mailbox->handle_event(*w.core,
                                node_event::PacketReceived{std::move(*plain), w.delivery, 1}, out);
        while (auto e = w.console.second.try_receive())
            received += std::holds_alternative<pelmard::ConsoleEvent::MailboxMessage>(e->kind);
        i = (i + 1) % kMessages;
    }
    // Every message must have been delivered, none taken for a duplicate.
    if (received != static_cast<std::size_t>(state.iterations())) std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailboxOpportunistic);

void BM_FloorDecryptAndVerify(benchmark::State& state) {
    World& w = world();
    const auto private_key = *w.own.private_key_bytes();
    const ByteView x25519_private = private_key.view().first(32);
    const auto ed25519_public = w.sender.ed25519_public();
    const ByteView salt = w.own.hash().view();
    std::vector<std::uint8_t> plain(1024);
    Bytes signed_bytes;
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& c = w.ciphertexts[i];
        std::uint8_t shared[32];
        if (crypto_scalarmult(shared, x25519_private.data(), c.data()) != 0) std::abort();
        std::uint8_t key[64];
        floors::hkdf_sha256(ByteView(shared, 32), salt, key, 64);
        floors::TokenCipher token(ByteView(key, 64), true);
        auto n = token.decrypt(ByteView(c).subspan(32), plain.data());
        if (!n) std::abort();
        const Bytes& h = w.hashed[i];
        const auto id = floors::sha256(h);
        signed_bytes.assign(h.begin(), h.end());
        signed_bytes.insert(signed_bytes.end(), id.begin(), id.end());
        if (crypto_sign_ed25519_verify_detached(w.signatures[i].data(), signed_bytes.data(),
                                                signed_bytes.size(), ed25519_public.data()) != 0)
            std::abort();
        i = (i + 1) % kMessages;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorDecryptAndVerify);

}  // namespace

BENCHMARK_MAIN();
