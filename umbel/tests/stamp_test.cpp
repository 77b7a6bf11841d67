// Stamps of the Umbel layer: the streamed arithmetic against the core's over a held workblock,
// the cost boundaries, generation with its cancel flag, peering keys and upload verdicts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "core/src/crypto/sha256.hpp"
#include "core/src/stamp.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/requests.hpp"
#include "umbel/src/stamp/stamp.hpp"
#include "umbel/tests/hash_count.hpp"

namespace {

using namespace vorlane_umbel;
using vorlane_core::SeededRandom;
using vorlane_umbel::test::sha256_inits;
namespace crypto = vorlane_core::crypto;

// Fills each stamp byte with the low byte of one draw. The fixed seed in each test makes every
// stamp and every material reproducible.
Stamp stamp_from(std::mt19937_64& rng) {
    Stamp s;
    for (auto& b : s)
        b = static_cast<std::uint8_t>(rng());
    return s;
}

Bytes material_from(std::mt19937_64& rng, std::size_t n = 32) {
    Bytes m(n);
    for (auto& b : m)
        b = static_cast<std::uint8_t>(rng());
    return m;
}

// A random source that counts its draws, so a test can tell a search has begun.
class CountingRandom final : public vorlane_core::RandomSource {
public:
    explicit CountingRandom(std::uint64_t seed) : inner_(seed) {}
    // Counts the call before delegating, so a waiting thread sees the count rise as soon as a
    // candidate is requested. The counter is atomic because the search and the test touch it from
    // different threads.
    void fill(vorlane_core::MutByteView out) override {
        draws.fetch_add(1);
        inner_.fill(out);
    }
    std::atomic<std::uint64_t> draws{0};

private:
    SeededRandom inner_;
};

// The five rounds are taken in two calls. `advance` returns how many rounds it actually hashed,
// capped by what is left: 2, then 3 of the 10 asked for, then 0 once complete.
TEST(WorkblockHasher, TakesTheWorkblockRoundByRoundAndKeepsItsStateAcrossStamps) {
    std::mt19937_64 rng(1);
    const Bytes material = material_from(rng);
    const Bytes held = vorlane_core::stamp_workblock(material, 5);
    WorkblockHasher hasher(5);
    EXPECT_EQ(hasher.advance(material, 2), 2u);
    EXPECT_EQ(hasher.next_round(), 2u);
    EXPECT_FALSE(hasher.complete());
    EXPECT_EQ(hasher.advance(material, 10), 3u);
    EXPECT_TRUE(hasher.complete());
    EXPECT_EQ(hasher.advance(material, 10), 0u);
    const Stamp a = stamp_from(rng);
    const Stamp b = stamp_from(rng);
    // One hasher serves any number of stamps: finalizing leaves it as it was.
    for (const Stamp& s : {a, b, a})
        EXPECT_EQ(hasher.finalize_with(s), crypto::sha256_concat({held, s}));
    // A zero-round hasher has an empty workblock, so finalizing hashes the stamp alone.
    EXPECT_EQ(WorkblockHasher(0).finalize_with(a), crypto::sha256(a));
}

// For random material and stamps, the streamed value and verdict must equal the core's results
// over a workblock held whole in memory.
TEST(StreamedStamps, ValueAndValidityEqualTheCoresOverTheHeldWorkblock) {
    std::mt19937_64 rng(2);
    // Chunk sizes from one round to more than the whole workblock, 0 counting as 1.
    const std::size_t chunks[] = {0, 1, 7, 64, 5000};
    for (std::size_t rounds : {std::size_t{25}, std::size_t{1000}}) {
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE(testing::Message() << rounds << " rounds, material " << i);
            // Material lengths run from 1 to 64 bytes.
            const Bytes material = material_from(rng, 1 + rng() % 64);
            const Stamp stamp = stamp_from(rng);
            // The chunk size cycles through the list with the material index, so each size meets
            // both round counts.
            const std::size_t chunk = chunks[i % std::size(chunks)];
            const Bytes held = vorlane_core::stamp_workblock(material, rounds);
            const unsigned value = vorlane_core::stamp_value(held, stamp);
            ASSERT_EQ(stamp_value_streamed(material, rounds, chunk, stamp), value);
            // The digest decides validity at every cost from 1 to 255: it is the held
            // workblock's.
            WorkblockHasher hasher(rounds);
            hasher.advance(material, rounds);
            ASSERT_EQ(hasher.finalize_with(stamp), crypto::sha256_concat({held, stamp}));
            // The streamed check itself at the costs around the value and at the ends.
            std::vector<unsigned> costs = {std::max(value, 1u), value + 1};
            // The ends once more on the shorter workblock (the cost table has them too).
            if (rounds == 25) costs.insert(costs.end(), {1u, 255u});
            for (unsigned cost : costs) {
                const StampVerdict v = stamp_valid_streamed(material, rounds, chunk, cost, stamp);
                ASSERT_EQ(v.valid, vorlane_core::stamp_valid(stamp, cost, held)) << cost;
                // A failing verdict reports value 0, not the stamp's true value.
                ASSERT_EQ(v.value, v.valid ? value : 0u) << cost;
            }
        }
    }
}

// 2^(256 - cost) plus `above`, as the 32 big-endian bytes of a digest (cost 1 to 256).
crypto::Sha256Digest target_plus(unsigned cost, std::uint8_t above = 0) {
    // Sets a single bit. bit = 256 − cost counts from the low end, so it lands in byte 31 − bit/8
    // at position bit % 8. Cost 12 gives bit 244, byte 1, value 0x10. Cost 256 gives bit 0, so
    // d[31] becomes 1, and `above` = 1 makes it 2.
    crypto::Sha256Digest d{};
    const unsigned bit = 256 - cost;
    d[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    d[31] = static_cast<std::uint8_t>(d[31] + above);
    return d;
}

// A stamp is valid when its digest, read as a big-endian number, is at most 2^(256 − cost); its
// value is the digest's count of leading zero bits. A digest exactly on the target is therefore
// valid with value cost − 1: at cost 12, 2^244 has 11 leading zeros. Cost 0 passes and cost 257
// fails, both without hashing.
TEST(StreamedStamps, CostBoundaries) {
    // A stamp of a known value v, mined at cost 6 over 25 rounds.
    std::mt19937_64 rng(3);
    const Bytes material = material_from(rng);
    SeededRandom source(3);
    const auto mined = generate_stamp(material, 6, 25, source);
    ASSERT_TRUE(mined);
    const unsigned v = mined->value;
    // These bounds keep value + 1 a real cost below 255, and they make the mined stamp fail at 255
    // and 256, whose targets are 2 and 1.
    ASSERT_GE(v, 6u);
    ASSERT_LT(v, 254u);
    const Stamp ones = [] {
        Stamp s;
        s.fill(0xFF);
        return s;
    }();

    struct Case {
        const char* name;
        unsigned cost;
        Stamp stamp;
        // The digest every hash gives, where the case needs one exactly on a target.
        std::optional<crypto::Sha256Digest> digest;
        StampVerdict want;
        // Whether the check may run any SHA-256 at all.
        bool hashes;
    };
    const std::vector<Case> cases = {
        {"cost 0: valid, value 0, nothing hashed", 0, ones, {}, {true, 0}, false},
        {"cost 1: the mined stamp",
         1,
         mined->stamp,
         {},
         {true, static_cast<std::uint16_t>(v)},
         true},
        {"the value itself", v, mined->stamp, {}, {true, static_cast<std::uint16_t>(v)}, true},
        {"one above the value", v + 1, mined->stamp, {}, {false, 0}, true},
        {"cost 1, digest exactly 2^255", 1, ones, target_plus(1), {true, 0}, true},
        {"cost 1, digest 2^255 + 1", 1, ones, target_plus(1, 1), {false, 0}, true},
        {"cost 12, digest exactly on the target", 12, ones, target_plus(12), {true, 11}, true},
        {"cost 12, digest one above the target", 12, ones, target_plus(12, 1), {false, 0}, true},
        {"cost 255, digest 2", 255, ones, target_plus(255), {true, 254}, true},
        {"cost 255, digest 3", 255, ones, target_plus(255, 1), {false, 0}, true},
        {"cost 255, the mined stamp", 255, mined->stamp, {}, {false, 0}, true},
        {"cost 256, digest 1", 256, ones, target_plus(256), {true, 255}, true},
        {"cost 256, digest 0", 256, ones, crypto::Sha256Digest{}, {true, 256}, true},
        {"cost 256, digest 2", 256, ones, target_plus(256, 1), {false, 0}, true},
        {"cost 256, the mined stamp", 256, mined->stamp, {}, {false, 0}, true},
        {"cost 257: never valid, nothing hashed",
         257,
         ones,
         crypto::Sha256Digest{},
         {false, 0},
         false},
    };
    for (const Case& c : cases) {
        const auto before = sha256_inits();
        // The forced digest lives only for this iteration, so cases without one hash for real.
        std::optional<vorlane_umbel::test::ForcedDigest> forced;
        if (c.digest) forced.emplace(*c.digest);
        EXPECT_EQ(stamp_valid_streamed(material, 25, kStampChunk, c.cost, c.stamp), c.want)
            << c.name;
        EXPECT_EQ(sha256_inits() > before, c.hashes) << c.name;
    }
}

TEST(GenerateStampStreamed, RefusalsAndTheFreeCost) {
    const Bytes material(32, 7);
    std::atomic<bool> raised{true};
    std::atomic<bool> clear{false};
    struct Case {
        const char* name;
        unsigned cost;
        const std::atomic<bool>* flag;
        StampError want;
    };
    // The cancel flag is checked before the cost, so a raised flag refuses even cost 0, which
    // would otherwise need no work.
    const Case refused[] = {
        {"flag already set, cost 0", 0, &raised, StampError::Cancelled},
        {"flag already set, cost 8", 8, &raised, StampError::Cancelled},
        {"flag already set, cost 255", 255, &raised, StampError::Cancelled},
        {"cost 255", 255, &clear, StampError::InvalidCost},
        {"cost 256", 256, &clear, StampError::InvalidCost},
    };
    for (const Case& c : refused) {
        CountingRandom random(1);
        const auto before = sha256_inits();
        const auto r = generate_stamp_streamed(material, 25, kStampChunk, c.cost, *c.flag, random);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        // Refused before any work.
        EXPECT_EQ(sha256_inits(), before) << c.name;
        EXPECT_EQ(random.draws.load(), 0u) << c.name;
    }
    // Both errors render under their kind names with the debug spec.
    EXPECT_EQ(fmt::format("{:?} {:?}", StampError::InvalidCost, StampError::Cancelled),
              "InvalidCost Cancelled");

    // Cost 0: the first 32 bytes drawn, without a workblock.
    SeededRandom source(9), reference(9);
    const auto before = sha256_inits();
    const auto free = generate_stamp_streamed(material, 1000, kStampChunk, 0, clear, source);
    ASSERT_TRUE(free);
    // Matching a same-seeded source shows the free stamp is the very first 32 bytes drawn.
    // `source` then carries on into the cost-8 search below.
    EXPECT_EQ(*free, reference.bytes<32>());
    EXPECT_EQ(sha256_inits(), before);

    // A real cost: the stamp is valid over the held workblock.
    const auto found = generate_stamp_streamed(material, 25, kStampChunk, 8, clear, source);
    ASSERT_TRUE(found);
    // The found stamp is checked against the core over a workblock built in full.
    EXPECT_TRUE(vorlane_core::stamp_valid(*found, 8, vorlane_core::stamp_workblock(material, 25)));
}

TEST(GenerateStampStreamed, AFlagRaisedDuringTheSearchCancelsIt) {
    const Bytes material(32, 8);
    std::atomic<bool> cancel{false};
    CountingRandom random(4);
    // Cost 40 runs for days: only the flag ends it.
    auto search = std::async(std::launch::async, [&] {
        return generate_stamp_streamed(material, 25, kStampChunk, 40, cancel, random);
    });
    // Wait until candidates are being drawn, well into the search.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for at least three draws, so the flag is raised inside the search loop rather than
    // before it starts. The deadline bounds the wait if the search never draws.
    while (random.draws.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(random.draws.load(), 3u);
    cancel.store(true);
    // A search that ignores the flag fails here after the bounded wait instead of blocking on
    // `get`.
    ASSERT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto r = search.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StampError::Cancelled);
}

TEST(GenerateStamp, RefusesCostsNoSearchCouldMeetWithTheCost) {
    const Bytes material(32, 9);
    // Every cost from 255 up is refused with the rejected cost carried in the error, before any
    // workblock is built.
    for (unsigned cost : {255u, 256u, 257u, 1000u}) {
        SeededRandom random(1);
        const auto before = sha256_inits();
        const auto r = generate_stamp(material, cost, 20, random);
        ASSERT_FALSE(r) << cost;
        EXPECT_EQ(r.error().cost, cost);
        // No workblock was built.
        EXPECT_EQ(sha256_inits(), before) << cost;
    }
    // The display text and the debug text differ for the same error.
    EXPECT_EQ(fmt::format("{} / {:?}", StampCostError{257}, StampCostError{257}),
              "stamp cost 257 cannot be met / InvalidCost(257)");

    const Bytes held = vorlane_core::stamp_workblock(material, 20);
    SeededRandom random(2), reference(2);
    // Cost 0 takes the first candidate drawn.
    const auto free = generate_stamp(material, 0, 20, random);
    // Even at cost 0 the value is computed over the workblock, whereas the streamed generator
    // returns only the stamp.
    ASSERT_TRUE(free);
    EXPECT_EQ(free->stamp, reference.bytes<32>());
    EXPECT_EQ(free->value, vorlane_core::stamp_value(held, free->stamp));
    const auto found = generate_stamp(material, 10, 20, random);
    ASSERT_TRUE(found);
    EXPECT_TRUE(vorlane_core::stamp_valid(found->stamp, 10, held));
    EXPECT_EQ(found->value, vorlane_core::stamp_value(held, found->stamp));
}

// ---------------------------------------------------------------------------------------------
// Peering keys.

TEST(PeeringKey, MinedOnItsThreadWithItsValue) {
    std::array<std::uint8_t, 32> material;
    material.fill(0x42);
    // The miner thread owns the sender and sends the key through it once found; the receiver waits
    // up to a minute.
    auto [tx, rx] = vorlane_std::channel::oneshot<vorlane_std::PeeringKey>();
    std::jthread miner(generate_peering_key, material, std::uint8_t{4}, std::move(tx));
    auto key = rx.receive_for(std::chrono::seconds(60));
    ASSERT_TRUE(key);
    const Bytes held = vorlane_core::stamp_workblock(material, kPeeringKeyRounds);
    EXPECT_TRUE(vorlane_core::stamp_valid(key->stamp, 4, held));
    EXPECT_EQ(key->value, vorlane_core::stamp_value(held, key->stamp));
    // The streamed checker accepts the key at its mining cost and reports the same value.
    EXPECT_EQ(stamp_valid_streamed(material, kPeeringKeyRounds, kStampChunk, 4, key->stamp),
              (StampVerdict{true, key->value}));
}

TEST(PeeringKey, AStoppedOrImpossibleSearchSendsNothing) {
    std::array<std::uint8_t, 32> material;
    material.fill(0x43);
    {
        // Cost 40 would take days; dropping the thread stops it within a chunk.
        auto [tx, rx] = vorlane_std::channel::oneshot<vorlane_std::PeeringKey>();
        // The thread is held on the heap so it can be destroyed before the receive. Destroying a
        // `std::jthread` requests a stop and joins it.
        auto miner = std::make_unique<std::jthread>(generate_peering_key, material,
                                                    std::uint8_t{40}, std::move(tx));
        miner.reset();
        // With the thread joined and its sender gone without sending, the receiver sees Closed.
        auto r = rx.receive_for(std::chrono::seconds(30));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), vorlane_std::channel::ReceiveError::Closed);
    }
    {
        auto [tx, rx] = vorlane_std::channel::oneshot<vorlane_std::PeeringKey>();
        // Cost 255 cannot be mined, so the thread ends without sending and the channel closes.
        std::jthread miner(generate_peering_key, material, std::uint8_t{255}, std::move(tx));
        auto r = rx.receive_for(std::chrono::seconds(30));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), vorlane_std::channel::ReceiveError::Closed);
    }
}

// ---------------------------------------------------------------------------------------------
// Upload verdicts.

struct Entry {
    Bytes umbel_data;
    Stamp stamp;
    TransientId id;
    // The stamp is appended after the data, the layout of one sync batch entry.
    Bytes bin() const { return vorlane_core::concat({umbel_data, stamp}); }
};

Entry entry_of(std::mt19937_64& rng, std::size_t umbel_size) {
    Entry e{material_from(rng, umbel_size), stamp_from(rng), {}};
    // The transient id is taken over the data alone, so the stamp does not change it.
    e.id = transient_id(e.umbel_data);
    return e;
}

TEST(StampVerdicts, OneUploadAtEachCostAndValueSetting) {
    std::mt19937_64 rng(5);
    Entry e = entry_of(rng, 200);
    SeededRandom random(5);
    const auto mined = generate_stamp(e.id.view(), 3, kPropagationStampRounds, random);
    ASSERT_TRUE(mined);
    e.stamp = mined->stamp;
    const auto v = static_cast<std::uint16_t>(mined->value);
    const Bytes upload = encode_upload(e.umbel_data, e.stamp, 1700000000.0);

    struct Case {
        std::uint8_t cost;
        bool want_value;
        StampVerdict want;
    };
    // At cost 0 the value is computed only when asked for. At a real cost it is reported either
    // way, because the check has already hashed. At v + 1 the stamp fails.
    const Case cases[] = {
        {0, false, {true, 0}},
        {0, true, {true, v}},
        {3, false, {true, v}},
        {static_cast<std::uint8_t>(v), false, {true, v}},
        {static_cast<std::uint8_t>(v + 1), true, {false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cost " << int{c.cost} << " value " << c.want_value);
        // One upload yields exactly one verdict, keyed by its transient id.
        const StampVerdicts verdicts = stamp_verdicts(upload, c.cost, c.want_value);
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_EQ(stamp_check(verdicts, e.id), c.want);
        // Without the worker the same verdict is computed in place.
        EXPECT_EQ(stamp_check(c.cost, c.want_value, e.id, e.stamp), c.want);
    }
}

TEST(StampVerdicts, SyncBatchesAndDataThatIsNoUpload) {
    std::mt19937_64 rng(6);
    const Entry short_entry = entry_of(rng, 112);  // 144 bytes with its stamp
    const Entry shortest = entry_of(rng, 113);     // 145
    const Entry other = entry_of(rng, 300);
    // `shortest` appears twice, but verdicts are keyed by id, so it yields one entry and the batch
    // two in all.
    const std::vector<Bytes> messages = {short_entry.bin(), shortest.bin(), other.bin(),
                                         shortest.bin()};
    const Bytes batch = encode_sync_payload(1700000000.5, messages);
    // At cost 0 without a value, each entry long enough for a verdict passes with value 0.
    const StampVerdicts verdicts = stamp_verdicts(batch, 0, false);
    EXPECT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(stamp_check(verdicts, shortest.id), (StampVerdict{true, 0}));
    EXPECT_EQ(stamp_check(verdicts, other.id), (StampVerdict{true, 0}));
    // The 144-byte entry gets no verdict, so it does not pass.
    EXPECT_EQ(verdicts.count(short_entry.id), 0u);
    // An id with no verdict reads as the default verdict, which is not valid.
    EXPECT_EQ(stamp_check(verdicts, short_entry.id), StampVerdict{});

    // The batch comes back read, each message beside the id its verdict is under, in order.
    const UploadStamps read = read_upload_stamps(batch, 0, false);
    EXPECT_EQ(read.verdicts, verdicts);
    ASSERT_TRUE(read.batch.has_value());
    EXPECT_EQ(read.batch->payload, decode_sync_payload(batch));
    // The ids follow message order: none for the too-short entry, and the duplicate's id repeated.
    const std::vector<std::optional<TransientId>> ids = {std::nullopt, shortest.id, other.id,
                                                         shortest.id};
    EXPECT_EQ(read.batch->ids, ids);
    // A single upload is not read as a batch.
    EXPECT_FALSE(read_upload_stamps(encode_upload(other.umbel_data, other.stamp, 1.0), 0, false)
                     .batch.has_value());

    // At a cost, each entry is judged on its own stamp.
    const StampVerdicts costly = stamp_verdicts(batch, 1, false);
    for (const Entry* e : {&shortest, &other}) {
        const Bytes held = vorlane_core::stamp_workblock(e->id.view(), kPropagationStampRounds);
        const bool valid = vorlane_core::stamp_valid(e->stamp, 1, held);
        EXPECT_EQ(
            stamp_check(costly, e->id),
            (StampVerdict{valid, static_cast<std::uint16_t>(
                                     valid ? vorlane_core::stamp_value(held, e->stamp) : 0)}));
    }

    // Junk cases: empty data, short byte sequences, and an upload whose data is 112 bytes, which
    // makes it 144 bytes with its stamp, the size that gets no verdict.
    for (const Bytes& junk : {Bytes{}, Bytes{0xC0}, Bytes{0x92, 0x01, 0x90, 0x00},
                              encode_upload(Bytes(112, 1), Stamp{}, 1.0)}) {
        const StampVerdicts none = stamp_verdicts(junk, 8, true);
        EXPECT_TRUE(none.empty());
        // A short upload has a sync batch's shape: read as one, with no id beside its entry.
        const UploadStamps read_junk = read_upload_stamps(junk, 8, true);
        // A batch is reported exactly when the data decodes as a sync payload.
        ASSERT_EQ(read_junk.batch.has_value(), decode_sync_payload(junk).has_value());
        if (read_junk.batch) {
            for (const auto& id : read_junk.batch->ids) {
                EXPECT_FALSE(id.has_value());
            }
        }
        // With no verdicts at all, any id lookup fails.
        EXPECT_FALSE(stamp_check(none, other.id).valid);
    }
}

// `debug_string` renders ids as their type name around lowercase hex, and the stamp as hex in
// angle brackets, unlike the decimal byte lists used inside router events.
TEST(StampRequests, DebugRenderingListsTheFieldsInOrder) {
    MessageId m;
    m.bytes.fill(0xAB);
    TransientId t;
    t.bytes.fill(0xCD);
    Stamp s;
    s.fill(0x01);
    // Repeats a two-character pair 32 times, giving the hex of 32 equal bytes.
    auto hex = [](char a, char b) {
        std::string out;
        for (int i = 0; i < 32; ++i)
            out += {a, b};
        return out;
    };
    EXPECT_EQ((InboundStampRequest{m, s, 8}).debug_string(),
              "InboundStampRequest { message_id: MessageId(" + hex('a', 'b') + "), stamp: <" +
                  hex('0', '1') + ">, target_cost: 8 }");
    EXPECT_EQ(
        (DeliveryStampRequest{m, 0}).debug_string(),
        "DeliveryStampRequest { message_id: MessageId(" + hex('a', 'b') + "), target_cost: 0 }");
    EXPECT_EQ((PropagationStampRequest{m, t, 255}).debug_string(),
              "PropagationStampRequest { message_id: MessageId(" + hex('a', 'b') +
                  "), transient_id: TransientId(" + hex('c', 'd') + "), target_cost: 255 }");
}

}  // namespace
