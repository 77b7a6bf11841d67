// The receiving end: acceptance, requests and the request window, part matching, hashmap
// updates, the watchdog, assembly and the proof.
#include <gtest/gtest.h>

#include "core/src/msgpack.hpp"
#include "core/tests/resource_harness.hpp"
#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Incoming-size limit of 2^40 bytes, passed to accept wherever a test is not about the limit;
// every transfer size used here, up to 2^32, stays well below it.
constexpr std::uint64_t kMax = std::uint64_t{1} << 40;

// An advertisement of `parts` parts whose first `known` map hashes are 00000000, 00000001, ...
ResourceAdvertisement synthetic(std::uint64_t transfer_size, std::uint32_t n, std::size_t known) {
    // Data size equals transfer size, so these adverts describe uncompressed data. Every byte of
    // the resource hash is 0x33, which is why requests below end with 32 bytes of 0x33.
    ResourceAdvertisement adv;
    adv.transfer_size = transfer_size;
    adv.data_size = transfer_size;
    adv.num_parts = n;
    adv.hash.fill(0x33);
    adv.original_hash = adv.hash;
    adv.random_hash = {1, 2, 3, 4};
    // Each map hash is four bytes: two zero bytes, then the low 16 bits of i, big-endian. For
    // example, i = 1 gives 00 00 00 01 and i = 258 gives 00 00 01 02.
    for (std::size_t i = 0; i < known; ++i) {
        adv.hashmap.insert(adv.hashmap.end(),
                           {0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    }
    return adv;
}

// Accepts with the standard MDU and part size, at time 1000 and under kMax. It keeps only the
// resource and drops the first request, so callers that need the request call accept themselves.
IncomingResource accepted(const ResourceAdvertisement& adv, std::uint8_t policy = 1,
                          std::uint64_t now = 1000) {
    auto r = IncomingResource::accept(adv, kMdu, kPartSize, now, kMax, policy);
    EXPECT_TRUE(r);
    return std::move(r->resource);
}

// A real sender and the receiver that accepted its advertisement.
struct Pair {
    // Fixed seed 21, so the sender's random hash, encryption and part bytes are the same on every
    // run.
    SeededRandom rng{21};
    ResourceLinkParams link = active_link();
    TestLinkPackets packets{link, rng};
    OutgoingResource sender;
    IncomingResource receiver;
    Bytes first_request;

    // The sender is created at time 1000. Its packed advertisement is unpacked the way a peer
    // would receive it, then accepted under policy 1 at the same time, so the receiver starts with
    // zero elapsed time.
    Pair(ByteView data, const std::optional<ByteView>& metadata = std::nullopt,
         SegmentInfo segment = {}, bool compress = false) {
        sender = *OutgoingResource::create(data, metadata, std::nullopt, link, compress, 1000,
                                           false, std::nullopt, segment, rng);
        auto adv = *ResourceAdvertisement::unpack(sender.advertisement);
        auto acc = *IncomingResource::accept(adv, kMdu, kPartSize, 1000, kMax, 1);
        receiver = std::move(acc.resource);
        first_request = std::move(acc.request);
    }

    // Serves requests until the receiver holds every part; gives the last outcome.
    PartOutcome::Kind run_to_completion() {
        // Each round hands the current request to the sender and feeds every packet it returns to
        // the receiver. The clock advances 10 ms per packet, so part gaps and rates are nonzero.
        Bytes request = first_request;
        std::uint64_t now = 1000;
        for (int round = 0; round < 10'000; ++round) {
            auto served = sender.handle_request(request, packets, now);
            EXPECT_TRUE(served);
            std::optional<Bytes> next;
            for (auto& p : *served) {
                now += 10;
                // Hashmap updates arrive as link packets that must be opened first. Their result
                // is dereferenced, so a refused update ends the run rather than being skipped.
                if (context_of(p) == PacketContext::ResourceHmu) {
                    next = *receiver.handle_hashmap_update(now, packets.open(p));
                    continue;
                }
                // Parts come back as whole link packets; dropping the first kLinkHeader bytes
                // leaves the part exactly as parts_of and part() give it.
                auto out = receiver.receive_part(ByteView(p).subspan(kLinkHeader), now);
                if (out.kind == PartOutcome::Kind::Complete) return out.kind;
                if (out.kind == PartOutcome::Kind::RequestNext) next = out.request;
            }
            // A round that produced neither completion nor a new request means the exchange
            // stalled; Stored is returned so the caller's Complete check fails.
            if (!next) return PartOutcome::Kind::Stored;
            request = *next;
        }
        // Rejected here only marks that 10,000 rounds passed without completion, not that a part
        // was refused.
        return PartOutcome::Kind::Rejected;
    }
};

// t is the transfer size, n the advertised part count, d the data size, segments the total segment
// count, part_size the part size, and max the incoming limit. parts is the part count the receiver
// must settle on.
TEST(IncomingResource, AcceptanceChecksSizesInOrder) {
    struct Case {
        const char* name;
        std::uint64_t t;
        std::uint32_t n;
        std::uint64_t d;
        std::uint32_t segments;
        std::uint64_t part_size;
        std::uint64_t max;
        std::optional<ResourceErrorKind> error;
        std::uint32_t parts;
    };
    // Worked numbers: 465 bytes in 464-byte parts needs two parts, and 1000 bytes needs three. An
    // advertised count below the computed one is overridden, while one above it is refused.
    // 1,048,576 bytes fails for one segment (or zero), but 2,097,150 passes for two, so the
    // data-size bound scales with the segment count. With part size 1, a size of 2^32 needs a
    // count that does not fit 32 bits. (2^32 − 1) bytes in 2^20-byte parts rounds up to 4096.
    const Case cases[] = {
        {"t 465 gives 2 parts", 465, 2, 10, 1, 464, kMax, {}, 2},
        {"advertised n 1 is below the count", 465, 1, 10, 1, 464, kMax, {}, 2},
        {"n 3 above the count", 465, 3, 10, 1, 464, kMax, ResourceErrorKind::InvalidAdvertisement,
         0},
        {"t above the limit", 1001, 3, 10, 1, 464, 1000, ResourceErrorKind::ResourceTooLarge, 0},
        {"t at the limit", 1000, 3, 10, 1, 464, 1000, {}, 3},
        {"d above one segment", 465, 2, 1'048'576, 1, 464, kMax,
         ResourceErrorKind::InvalidAdvertisement, 0},
        {"d above with l 0", 465, 2, 1'048'576, 0, 464, kMax,
         ResourceErrorKind::InvalidAdvertisement, 0},
        {"d within two segments", 465, 2, 2'097'150, 2, 464, kMax, {}, 2},
        {"part size 0", 465, 2, 10, 1, 0, kMax, ResourceErrorKind::InvalidRequest, 0},
        {"2^32 parts", 1ull << 32, 0, 10, 1, 1, kMax, ResourceErrorKind::InvalidAdvertisement, 0},
        {"2^32 - 1 parts is a count that fits",
         (1ull << 32) - 1,
         0,
         10,
         1,
         1 << 20,
         kMax,
         {},
         4096},
    };
    // Each case starts from an advert with a single known map hash, accepted at time 5. That is
    // why last_request_ms must read 5 and why present holds exactly one flag per computed part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adv = synthetic(c.t, c.n, 1);
        adv.data_size = c.d;
        adv.total_segments = c.segments;
        auto r = IncomingResource::accept(adv, kMdu, c.part_size, 5, c.max, 1);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->resource.num_parts, c.parts);
        EXPECT_EQ(r->resource.present.size(), c.parts);
        EXPECT_EQ(r->resource.state, ResourceState::Transferring);
        EXPECT_EQ(r->resource.last_request_ms, 5u);
    }
}

// With zero parts, the first request is just the 0x00 flag byte and the hash, with no map hashes.
// Progress counts as complete, and any part is refused because no map hash exists to match it.
TEST(IncomingResource, EmptyTransferAsksWithTheBareHashAndTakesNothing) {
    EventCaptureGuard events;
    auto r = IncomingResource::accept(synthetic(0, 0, 0), kMdu, kPartSize, 7, kMax, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request, concat({Bytes{0x00}, Bytes(32, 0x33)}));
    EXPECT_EQ(r->resource.num_parts, 0u);
    EXPECT_EQ(r->resource.progress(), 1.0f);
    EXPECT_EQ(r->resource.receive_part(noise(464, 1), 9).kind, PartOutcome::Kind::Rejected);
    EXPECT_EQ(events->of_kind("RESOURCE_PART_REJECT").at(0).field("reason"), "no_matching_hash");
}

TEST(IncomingResource, FirstRequestStopsAtTheFirstUnknownMapHash) {
    // Six bytes of hashmap: one whole map hash.
    auto adv = synthetic(10 * 464, 10, 0);
    // Six bytes of map data hold one whole four-byte map hash; the trailing two bytes are not
    // counted.
    adv.hashmap = {0, 0, 0, 0, 0xEE, 0xFF};
    auto r = IncomingResource::accept(adv, kMdu, kPartSize, 0, kMax, 1);
    EXPECT_EQ(r->resource.hashmap_height, 1u);

    // Four parts in the window, two of them known.
    auto two = IncomingResource::accept(synthetic(10 * 464, 10, 2), kMdu, kPartSize, 0, kMax, 1);
    // With two of four window slots known, the request reads: flag 0xFF, the last known map hash,
    // the 32-byte hash, then the two map hashes. That is 1 + 4 + 32 + 8 = 45 bytes. Only the two
    // known parts are outstanding, and the receiver waits for a hashmap update.
    const Bytes& req = two->request;
    ASSERT_EQ(req.size(), 37u + 8);
    EXPECT_EQ(req[0], 0xFF);
    EXPECT_EQ(Bytes(req.begin() + 1, req.begin() + 5), (Bytes{0, 0, 0, 1})) << "last known hash";
    EXPECT_EQ(Bytes(req.begin() + 5, req.begin() + 37), Bytes(32, 0x33));
    EXPECT_EQ(Bytes(req.begin() + 37, req.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(two->resource.waiting_for_hmu);
    EXPECT_EQ(two->resource.outstanding, 2u);

    // Map hashes beyond the part count are ignored; a full window asks for four parts.
    auto more = IncomingResource::accept(synthetic(2 * 464, 2, 5), kMdu, kPartSize, 0, kMax, 1);
    // Five map hashes are advertised for two parts, yet the height stops at the part count.
    EXPECT_EQ(more->resource.hashmap_height, 2u);
    // With all ten hashes known, a window of 4 gives flag 0x00, the 32-byte hash and four map
    // hashes: 1 + 32 + 16 = 49 bytes. No update is awaited.
    auto four = IncomingResource::accept(synthetic(10 * 464, 10, 10), kMdu, kPartSize, 0, kMax, 1);
    EXPECT_EQ(four->request.size(), 33u + 16);
    EXPECT_EQ(four->request[0], 0x00);
    EXPECT_FALSE(four->resource.waiting_for_hmu);
}

// Parts are matched against the map hashes from the window start up to window + 4 slots beyond it.
// With window 4 and nothing consecutive yet, that is parts 0–7.
TEST(IncomingResource, PartsAreRecognisedOnlyWithinTheWindowPlusFour) {
    EventCaptureGuard events;
    Bytes data = noise(data_len_for_parts(20), 3);
    Pair pair(data);
    ASSERT_EQ(pair.receiver.window.window, 4u);
    const auto parts = parts_of(pair.sender);
    // Window 4: parts 0..7 are in reach, part 8 is not.
    EXPECT_EQ(pair.receiver.receive_part(parts[7], 2000).kind, PartOutcome::Kind::Stored);
    // The whole receiver is copied so the later equality proves a refused part leaves every field
    // untouched.
    auto before = pair.receiver;
    EXPECT_EQ(pair.receiver.receive_part(parts[8], 2000).kind, PartOutcome::Kind::Rejected);
    EXPECT_EQ(pair.receiver, before) << "a refused part changes nothing";
    auto reject = events->of_kind("RESOURCE_PART_REJECT").back();
    EXPECT_EQ(reject.field("reason"), "no_matching_hash");
    EXPECT_EQ(reject.field("win_start"), "0");
    // win_end is one past the last slot searched: start 0 plus 4 + 4 gives 8.
    EXPECT_EQ(reject.field("win_end"), "8");
    EXPECT_EQ(reject.field("mh"), to_hex(resource_map_hash(parts[8], pair.sender.random_hash)));

    // A second copy of a stored part is refused the same way.
    EXPECT_EQ(pair.receiver.receive_part(parts[7], 2001).kind, PartOutcome::Kind::Rejected);
    // The duplicate of part 7 is refused, so only one part is counted and only one receive event
    // is logged.
    EXPECT_EQ(pair.receiver.parts_present, 1u);
    EXPECT_EQ(events->of_kind("RESOURCE_PART_RX").size(), 1u);
}

// The cut part is one byte short of the part at index 0. Its map hash is planted at slot 0 so the
// hash lookup succeeds, and the refusal can then only come from the length check, with reason
// wrong_length.
TEST(IncomingResource, PartThatDoesNotFillItsSlotIsRefused) {
    EventCaptureGuard events;
    Pair pair(noise(data_len_for_parts(20), 3));
    const Bytes part = to_bytes(pair.sender.part(0));
    const Bytes cut(part.begin(), part.end() - 1);
    // A map that names a part of the wrong length: the part is written into its slot, so the
    // length decides, not the hash.
    pair.receiver.part_hashes[0].map_hash = resource_map_hash(cut, pair.sender.random_hash);
    const auto before = pair.receiver;
    EXPECT_EQ(pair.receiver.receive_part(cut, 2000).kind, PartOutcome::Kind::Rejected);
    EXPECT_EQ(pair.receiver, before);
    EXPECT_EQ(events->of_kind("RESOURCE_PART_REJECT").back().field("reason"), "wrong_length");
}

// A round here is the four parts named by the first request. The next request is issued only when
// the last of them arrives, whatever their order.
TEST(IncomingResource, RoundEndsWhenTheRequestedPartsAreIn) {
    EventCaptureGuard events;
    Pair pair(noise(data_len_for_parts(20), 4));
    const auto parts = parts_of(pair.sender);
    // The first request names parts 0-3; they arrive out of order.
    EXPECT_EQ(pair.receiver.receive_part(parts[2], 1100).kind, PartOutcome::Kind::Stored);
    // The rate is in bytes per second. One part's share of the transfer, arriving 100 ms after
    // acceptance at 1000, gives bytes × 1000 / 100.
    EXPECT_EQ(pair.receiver.rate, pair.receiver.transfer_size / 20 * 1000 / 100)
        << "first part after 100 ms";
    EXPECT_EQ(pair.receiver.receive_part(parts[0], 1150).kind, PartOutcome::Kind::Stored);
    EXPECT_EQ(pair.receiver.receive_part(parts[3], 1160).kind, PartOutcome::Kind::Stored);
    auto out = pair.receiver.receive_part(parts[1], 1200);
    ASSERT_EQ(out.kind, PartOutcome::Kind::RequestNext);
    // All four parts, 0–3, are now held in an unbroken run. The next request therefore starts
    // after them and asks for the new window of five: 33 + 5 × 4 bytes.
    EXPECT_EQ(pair.receiver.consecutive_height, 4u);
    EXPECT_EQ(pair.receiver.window.window, 5u) << "policy 1 grows by one per round";
    EXPECT_EQ(pair.receiver.last_request_ms, 1200u);
    EXPECT_EQ(out.request.size(), 33u + 5 * 4);
    auto rw = events->of_kind("RESOURCE_RW").at(0);
    EXPECT_EQ(rw.field("round"), "1");
    EXPECT_EQ(rw.field("outst"), "16");
    // The round lasted from the request at 1000 to the last part at 1200. Four arrivals give three
    // gaps, hence three gap samples.
    EXPECT_EQ(rw.field("t"), "200");
    EXPECT_EQ(pair.receiver.part_gaps.samples(), 3u);
}

// 160 parts are more than the initial hashmap covers, so the run must follow hashmap updates
// before the last parts can be matched.
TEST(IncomingResource, WholeResourceCompletesAtTheEndOfARound) {
    Pair pair(noise(data_len_for_parts(160), 5));
    EXPECT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
    EXPECT_EQ(pair.receiver.state, ResourceState::Assembling);
    EXPECT_EQ(pair.receiver.progress(), 1.0f);
    EXPECT_EQ(pair.receiver.hashmap_height, 160u) << "two hashmap updates were followed";
    // The capture starts only after completion, so the single reject event read below is the one
    // for this late part.
    EventCaptureGuard events;
    EXPECT_EQ(pair.receiver.receive_part(pair.sender.part(0), 1).kind, PartOutcome::Kind::Rejected);
    EXPECT_EQ(events->of_kind("RESOURCE_PART_REJECT").at(0).field("reason"), "not_transferring");
    EXPECT_EQ(events->of_kind("RESOURCE_PART_REJECT").at(0).field("status"), "Assembling");
}

// Layout of a hashmap update: the 32-byte resource hash, 0x92 (a msgpack array of two), the
// segment number as a msgpack unsigned integer, then a msgpack bin of map hashes.
Bytes hmu(const Hash32& hash, ByteView segment_uint, ByteView bin) {
    return concat({hash, Bytes{0x92}, segment_uint, bin});
}

// With 74 hashes known, segment 1 starts at index 1 × 74 = 74. Thirty hashes are sent, but only
// indexes 74–99 exist, so 26 are stored and the rest are dropped.
TEST(IncomingResource, HashmapUpdateFillsItsSegment) {
    IncomingResource r = accepted(synthetic(100 * 464, 100, 74));
    EXPECT_EQ(r.hashmap_height, 74u);
    Bytes hashes;
    for (int i = 0; i < 30; ++i)  // four more than the table has room for
        hashes.insert(hashes.end(), {0xAB, 0, 0, static_cast<std::uint8_t>(i)});
    Bytes bin;
    msgpack::write_bin(bin, hashes);
    r.waiting_for_hmu = true;
    r.retries = 3;
    // An accepted update clears the wait, resets retries and stamps last_request_ms, but it must
    // not move last_activity_ms; this value checks that.
    const std::uint64_t activity = r.last_activity_ms;
    auto req = r.handle_hashmap_update(5000, hmu(r.hash, Bytes{0x01}, bin));
    ASSERT_TRUE(req);
    EXPECT_EQ(r.hashmap_height, 100u);
    EXPECT_EQ(r.part_hashes[74].map_hash, (MapHash{0xAB, 0, 0, 0}));
    EXPECT_EQ(r.part_hashes[99].map_hash, (MapHash{0xAB, 0, 0, 25}));
    EXPECT_FALSE(r.waiting_for_hmu);
    EXPECT_EQ(r.retries, 0u);
    EXPECT_EQ(r.last_request_ms, 5000u);
    EXPECT_EQ(r.last_activity_ms, activity);

    // A bin of 7 bytes carries one map hash.
    IncomingResource s = accepted(synthetic(100 * 464, 100, 74));
    // Seven bytes hold one whole map hash, 09 09 09 09. The three trailing bytes are ignored, so
    // only index 74 becomes known.
    Bytes seven;
    msgpack::write_bin(seven, Bytes{9, 9, 9, 9, 8, 8, 8});
    ASSERT_TRUE(s.handle_hashmap_update(5000, hmu(s.hash, Bytes{0x01}, seven)));
    EXPECT_EQ(s.hashmap_height, 75u);
    EXPECT_TRUE(s.part_hashes[74].known);
    EXPECT_FALSE(s.part_hashes[75].known);
}

// Each malformed payload is tried on a fresh copy and compared whole with the original. A refused
// update must report InvalidHashmap and change no field.
TEST(IncomingResource, RefusedHashmapUpdatesChangeNothing) {
    IncomingResource r = accepted(synthetic(100 * 464, 100, 74));
    Bytes bin;
    msgpack::write_bin(bin, Bytes(8, 1));
    Hash32 other;
    other.fill(0x44);
    struct Case {
        const char* name;
        Bytes payload;
    };
    // Msgpack markers used below: 0x93 is an array of three, 0xCD a uint16 whose second byte is
    // missing, 0xD0 a signed int8, 0xA2 a two-byte string, 0xC4 a bin8 claiming 9 bytes with only
    // 2 present, and 0xCF a uint64.
    const Case cases[] = {
        {"empty", {}},
        {"31 bytes", Bytes(31, 0x33)},
        {"another hash", hmu(other, Bytes{0x01}, bin)},
        {"nothing after the hash", Bytes(32, 0x33)},
        {"not an array of two", concat({Bytes(32, 0x33), Bytes{0x93, 0x01}, bin})},
        {"segment cut short", hmu(r.hash, Bytes{0xCD, 0x01}, {})},
        {"signed segment", hmu(r.hash, Bytes{0xD0, 0x01}, bin)},
        {"no bin", hmu(r.hash, Bytes{0x01}, {})},
        {"string instead of bin", hmu(r.hash, Bytes{0x01}, Bytes{0xA2, 1, 2})},
        {"bin running past the end", hmu(r.hash, Bytes{0x01}, Bytes{0xC4, 9, 1, 2})},
        {"segment × 74 overflows",
         hmu(r.hash, Bytes{0xCF, 0x03, 0x75, 0x9F, 0x22, 0x98, 0x37, 0x59, 0xF3}, bin)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingResource copy = r;
        auto out = copy.handle_hashmap_update(9000, c.payload);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), ResourceErrorKind::InvalidHashmap);
        EXPECT_EQ(copy, r);
    }
    // The largest segment whose first index still fits is taken (and names no part).
    IncomingResource copy = r;
    // One less than the overflowing segment keeps segment × 74 inside 64 bits, so the update is
    // accepted. Its first index lies far past part 99, though, so the height stays at 74.
    EXPECT_TRUE(copy.handle_hashmap_update(
        9000, hmu(r.hash, Bytes{0xCF, 0x03, 0x75, 0x9F, 0x22, 0x98, 0x37, 0x59, 0xF2}, bin)));
    EXPECT_EQ(copy.hashmap_height, 74u);

    // Once the resource has failed, even a well-formed update is answered with Cancelled.
    r.state = ResourceState::Failed;
    EXPECT_EQ(r.handle_hashmap_update(9000, hmu(r.hash, Bytes{0x01}, bin)).error(),
              ResourceErrorKind::Cancelled);
}

// A repeated advertisement is answered only when its hash matches and no part has arrived yet. The
// reply repeats the first request byte for byte and stamps both activity and request times.
TEST(IncomingResource, RequestAgainOnlyBeforeTheFirstPart) {
    Pair pair(noise(data_len_for_parts(10), 6));
    Hash32 other{};
    EXPECT_FALSE(pair.receiver.request_again(other, 1500));
    auto again = pair.receiver.request_again(pair.sender.hash, 1500);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, pair.first_request);
    EXPECT_EQ(pair.receiver.last_activity_ms, 1500u);
    EXPECT_EQ(pair.receiver.last_request_ms, 1500u);
    ASSERT_EQ(pair.receiver.receive_part(pair.sender.part(0), 1600).kind,
              PartOutcome::Kind::Stored);
    EXPECT_FALSE(pair.receiver.request_again(pair.sender.hash, 1700));
}

// Worked estimates with four parts outstanding and an RTT of 500: before any part arrives the
// factor is 4, so 500 × 4 × 4 + 250. Once a part is stored it drops to 2, and two retries add 2 ×
// 500 more.
TEST(IncomingResource, PartTimeoutTakesTheLargestEstimate) {
    IncomingResource r = accepted(synthetic(20 * 464, 20, 20));
    r.outstanding = 4;
    EXPECT_EQ(r.part_timeout(500, 0, 0), 8'250u) << "500 × 4 × 4 + 250";
    r.last_part_ms = 0;
    EXPECT_EQ(r.part_timeout(500, 0, 0), 4'250u) << "factor 2 once a part is stored";
    r.retries = 2;
    EXPECT_EQ(r.part_timeout(500, 0, 0), 5'250u);
    r.retries = 0;
    // At 4,640 bytes per second, a 464-byte part takes 100 ms. That per-part time replaces the RTT
    // in the estimate.
    r.rate = 4'640;  // 100 ms a part
    EXPECT_EQ(r.part_timeout(500, 0, 0), 100u * 4 * 2 + 250);
    r.rate = 0;
    // With no rate, the second and third arguments give 4 × 2,000 + 700 + 500 = 9,200, which is
    // larger than the RTT estimate of 500 × 4 × 2 + 250, so it is taken.
    EXPECT_EQ(r.part_timeout(500, 2'000, 700), 4u * 2'000 + 700 + 500) << "link delays";
    EXPECT_EQ(r.part_timeout(0, 0, 0), 1u * 4 * 2 + 250) << "an RTT of 0 counts as 1";

    // Gaps 100, 300, 200: the lower median of the three is 200.
    r.outstanding = 0;
    r.part_gaps.record(100);
    r.part_gaps.record(300);
    r.part_gaps.record(200);
    EXPECT_EQ(r.part_timeout(1, 0, 0), 4u * 200);
    // With a window of 1 the median covers one sample, the latest gap of 200. The A estimate, 252,
    // is larger and wins.
    r.window.window = 1;  // only the latest gap counts
    EXPECT_EQ(r.part_timeout(1, 0, 0), 252u) << "A = 1 × 1 × 2 + 250 beats G = 200";
    r.window.window = 4;
    for (int i = 0; i < 4; ++i)
        r.part_gaps.record(60'000);
    // Four gaps of 60,000 give G = 4 × 60,000, which exceeds 96 × 1 + 78,000, so the cap applies.
    // The deadline is that timeout counted from the last activity.
    EXPECT_EQ(r.part_timeout(1, 0, 0), 96u + 78'000) << "G is capped at 96 × rtt + 78 s";
    EXPECT_EQ(r.next_deadline(1, 0, 0), r.last_activity_ms + 96 + 78'000);
    // An assembling resource waits for no part, so it has no deadline.
    r.state = ResourceState::Assembling;
    EXPECT_FALSE(r.next_deadline(1, 0, 0));
}

// Nine records pass through a counter that stays within 0–7. Only the last four values, 6 to 9,
// remain as samples.
TEST(IncomingResource, GapCounterCyclesThroughFourSlots) {
    PartGaps g;
    for (std::uint16_t v : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        g.record(v);
        EXPECT_LE(g.counter, 7);
    }
    EXPECT_EQ(g.samples(), 4u);
    // lower_median(k) looks at the k newest samples. k = 1 gives 9; the pair 8, 9 gives the lower
    // value, 8; and 6, 7, 8, 9 gives 7.
    EXPECT_EQ(g.lower_median(1), 9);
    EXPECT_EQ(g.lower_median(2), 8);
    EXPECT_EQ(g.lower_median(4), 7);
}

// Each pair is the rate and the round rate passed to round_complete. Policies 1 and 2 judge by the
// round rate, and policy 0 judges by the rate.
TEST(IncomingResource, WindowPolicyTables) {
    struct Case {
        const char* name;
        std::uint8_t policy;
        ReceiveWindow start;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> rounds;  // rate, round rate
        std::uint64_t window, window_max, window_min;
    };
    ReceiveWindow w6;
    w6.window = 6;
    ReceiveWindow grown;
    grown.window = 9;
    grown.window_max = 75;
    // Read from the cases: under policy 1, four rounds above 6,250 raise the max to 75 and the min
    // to 5, while the window grows one per round from 4. Two rounds below 250 cap the max at 4 but
    // leave the window at 6, unless a fast round came first. Under policy 0, a rate of 800 pulls
    // both window and max to 4. A rate under 15,000 caps the max at 10, and one above 50,000 opens
    // it to 75. Eight rounds, window + 4, grow the window by one.
    const Case cases[] = {
        {"policy 1: four fast rounds open the window to 75",
         1,
         {},
         {{0, 6'251}, {0, 6'251}, {0, 6'251}, {0, 7'000}},
         8,
         75,
         5},
        {"policy 1: three fast rounds are not enough",
         1,
         {},
         {{0, 6'251}, {0, 6'251}, {0, 6'251}},
         7,
         10,
         4},
        {"policy 1: two very slow rounds cap at 4, window kept",
         1,
         {},
         {{0, 249}, {0, 10}},
         6,
         4,
         3},
        {"policy 1: a fast round first blocks the slow cap",
         1,
         {},
         {{0, 7'000}, {0, 10}, {0, 10}},
         7,
         10,
         4},
        {"policy 2 grows like policy 1", 2, {}, {{0, 6'251}}, 5, 10, 2},
        {"policy 0: a slow first part caps the window at 4", 0, w6, {{800, 0}}, 4, 4, 2},
        {"policy 0: below 15,000 caps at 10", 0, grown, {{14'999, 0}}, 9, 10, 2},
        {"policy 0: 15,000 to 50,000 changes nothing", 0, grown, {{50'000, 0}}, 9, 75, 2},
        {"policy 0: above 50,000 opens to 75", 0, {}, {{50'001, 0}}, 4, 75, 2},
        {"policy 0: grows after window + 4 rounds",
         0,
         {},
         {{20'000, 0},
          {20'000, 0},
          {20'000, 0},
          {20'000, 0},
          {20'000, 0},
          {20'000, 0},
          {20'000, 0},
          {20'000, 0}},
         5,
         10,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveWindow w = c.start;
        for (auto [rate, round_rate] : c.rounds)
            w.round_complete(c.policy, rate, round_rate);
        EXPECT_EQ(w.round, c.rounds.size());
        EXPECT_EQ(w.window, c.window);
        EXPECT_EQ(w.window_max, c.window_max);
        EXPECT_EQ(w.window_min, c.window_min);
    }
}

// after_window and after_max are the window and its max once one part timeout has fired. The
// resent request must ask for after_window map hashes.
TEST(IncomingResource, TimeoutsNarrowByPolicy) {
    struct Case {
        std::uint8_t policy;
        std::uint64_t window, window_max;
        std::uint64_t after_window, after_max;
    };
    // Policy 1 lowers the window by one and the max by two, but never the max below the window:
    // 10/10 becomes 9/9. It never shrinks below 2. Policy 2 lowers only the window, and policy 0
    // lowers neither.
    const Case cases[] = {
        {1, 4, 10, 3, 8},  {1, 10, 10, 9, 9}, {1, 2, 10, 2, 10},
        {2, 4, 10, 3, 10}, {0, 4, 10, 4, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.policy) << " " << c.window << "/" << c.window_max);
        IncomingResource r = accepted(synthetic(40 * 464, 40, 40), c.policy);
        r.window.window = c.window;
        r.window.window_max = c.window_max;
        // One millisecond before the deadline nothing happens; exactly at it, the request is
        // resent and both timestamps move to the deadline.
        const std::uint64_t due = *r.next_deadline(500, 0, 0);
        EXPECT_EQ(r.poll_timeout(due - 1, 500, 0, 0).kind, ResourceTimeoutAction::Kind::Idle);
        auto a = r.poll_timeout(due, 500, 0, 0);
        ASSERT_EQ(a.kind, ResourceTimeoutAction::Kind::Send);
        EXPECT_EQ(r.window.window, c.after_window);
        EXPECT_EQ(r.window.window_max, c.after_max);
        EXPECT_EQ(a.bytes.size(), 33 + 4 * c.after_window);
        EXPECT_EQ(r.last_activity_ms, due);
        EXPECT_EQ(r.last_request_ms, due);
    }
}

// Each timeout resends and moves the next deadline, so fifteen resends pass in a row. The
// sixteenth fails the transfer, and once it has failed, no later poll does anything.
TEST(IncomingResource, SixteenthTimeoutInARowFails) {
    IncomingResource r = accepted(synthetic(40 * 464, 40, 40));
    std::uint64_t now = 1000;
    for (int i = 1; i <= 15; ++i) {
        now = *r.next_deadline(500, 0, 0);
        ASSERT_EQ(r.poll_timeout(now, 500, 0, 0).kind, ResourceTimeoutAction::Kind::Send) << i;
    }
    now = *r.next_deadline(500, 0, 0);
    auto a = r.poll_timeout(now, 500, 0, 0);
    ASSERT_EQ(a.kind, ResourceTimeoutAction::Kind::Fail);
    EXPECT_EQ(a.error, ResourceErrorKind::Timeout);
    EXPECT_EQ(r.state, ResourceState::Failed);
    EXPECT_EQ(r.poll_timeout(now + 1'000'000, 500, 0, 0).kind, ResourceTimeoutAction::Kind::Idle);
}

// Assembly and proof are refused with InvalidRequest until every part is in. Afterwards the parts
// are released: the stream is emptied and the present count reset.
TEST(IncomingResource, AssemblyVerifiesAndSplitsMetadata) {
    Bytes data = text_data(5000, 7);
    Bytes metadata = text_data(300, 8);
    Pair pair(data, ByteView(metadata), {}, true);
    EXPECT_EQ(pair.receiver.assemble(pair.link).error(), ResourceErrorKind::InvalidRequest);
    EXPECT_EQ(pair.receiver.proof_payload().error(), ResourceErrorKind::InvalidRequest);
    ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
    auto out = pair.receiver.assemble(pair.link);
    ASSERT_TRUE(out) << debug_string(out.error());
    EXPECT_EQ(out->data, data);
    EXPECT_EQ(out->metadata, metadata);
    EXPECT_EQ(pair.receiver.state, ResourceState::Complete);
    EXPECT_TRUE(pair.receiver.stream.empty());
    EXPECT_EQ(pair.receiver.parts_present, 0u);
    // The proof covers the plain data with the length prefix and the metadata.
    Bytes plain = concat({Bytes{0x00, 0x01, 0x2C}, metadata, data});
    auto proof = *pair.receiver.proof_payload();
    EXPECT_EQ(to_bytes(ByteView(proof).first(32)), to_bytes(pair.sender.hash));
    EXPECT_EQ(to_bytes(ByteView(proof).subspan(32)),
              to_bytes(crypto::sha256_concat({plain, pair.sender.hash})));
    EXPECT_EQ(pair.sender.handle_proof(proof), ResourceState::Complete);
}

// The data itself begins with a three-byte length prefix. Segment 2 carries the has-metadata flag,
// yet the receiver takes no metadata from it and returns those bytes as ordinary data.
TEST(IncomingResource, LaterSegmentKeepsItsMetadataPrefixInTheData) {
    Bytes data = concat({Bytes{0x00, 0x00, 0x05}, noise(100, 9)});
    SegmentInfo seg2;
    seg2.segment_index = 2;
    seg2.total_segments = 2;
    seg2.overall_size = 2'000'000;
    seg2.has_metadata = true;
    Pair pair(data, std::nullopt, seg2);
    ASSERT_TRUE(pair.receiver.flags.has_metadata);
    ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
    auto out = pair.receiver.assemble(pair.link);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, data);
    EXPECT_FALSE(out->metadata);
}

TEST(IncomingResource, AssemblyFailures) {
    Bytes data = noise(2000, 10);
    {
        SCOPED_TRACE("wrong key");
        Pair pair(data);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        ResourceLinkParams other = active_link(99);
        // Decryption under another link's key fails as a crypto error and the state stays
        // Assembling. The parts are consumed, though, so retrying with the right key only finds a
        // hash mismatch.
        EXPECT_EQ(pair.receiver.assemble(other).error(), ResourceErrorKind::CryptoError);
        EXPECT_EQ(pair.receiver.state, ResourceState::Assembling);
        EXPECT_TRUE(pair.receiver.stream.empty()) << "the parts are spent";
        EXPECT_EQ(pair.receiver.assemble(pair.link).error(), ResourceErrorKind::HashMismatch);
    }
    {
        SCOPED_TRACE("no key");
        Pair pair(data);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        EXPECT_EQ(pair.receiver.assemble(ResourceLinkParams{}).error(),
                  ResourceErrorKind::CryptoError);
    }
    {
        SCOPED_TRACE("advertised hash differs from the data");
        Pair pair(data);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        // Flipping one bit of the expected hash makes the rebuilt data disagree with it, and this
        // mismatch marks the resource Corrupt.
        pair.receiver.hash[0] ^= 1;
        EXPECT_EQ(pair.receiver.assemble(pair.link).error(), ResourceErrorKind::HashMismatch);
        EXPECT_EQ(pair.receiver.state, ResourceState::Corrupt);
    }
    {
        SCOPED_TRACE("metadata length beyond the data");
        SegmentInfo seg;
        seg.has_metadata = true;
        // The prefix 00 10 00 claims 4,096 bytes of metadata in a 100-byte stream. This is
        // reported as a hash mismatch but leaves the state at Assembling, and no proof is offered.
        Bytes bogus = concat({Bytes{0x00, 0x10, 0x00}, noise(100, 11)});
        Pair pair(bogus, std::nullopt, seg);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        EXPECT_EQ(pair.receiver.assemble(pair.link).error(), ResourceErrorKind::HashMismatch);
        EXPECT_EQ(pair.receiver.state, ResourceState::Assembling);
        EXPECT_EQ(pair.receiver.proof_payload().error(), ResourceErrorKind::InvalidRequest)
            << "no proof for data that did not assemble";
    }
    {
        SCOPED_TRACE("compressed flag on data that is not bzip2");
        Pair pair(data);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        // The flag is set only on the receiver, so it tries to decompress data that was never
        // compressed.
        pair.receiver.flags.compressed = true;
        EXPECT_EQ(pair.receiver.assemble(pair.link).error(),
                  ResourceErrorKind::DecompressionFailed);
    }
}

// A peer may advertise any plain size: decompression stops at the advertised data size and at
// the node's incoming limit, whichever is smaller, however far the stream would inflate.
TEST(IncomingResource, DecompressionStopsAtTheAdvertisedSizeAndTheLimit) {
    // 50,000 zero bytes compress to far less, so the small transfer size passes acceptance in
    // every case. Only the limits applied while inflating decide the outcome.
    const Bytes zeros(50'000, 0);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> advertised;
        std::uint64_t limit;
        bool delivered;
    };
    const Case cases[] = {
        {"as advertised", std::nullopt, kMax, true},
        {"advertised smaller than it inflates", 10'000, kMax, false},
        {"inflating past the incoming limit", std::nullopt, 40'000, false},
        {"exactly the limit", std::nullopt, 50'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(zeros, std::nullopt, {}, true);
        ASSERT_TRUE(pair.sender.flags.compressed);
        auto adv = *ResourceAdvertisement::unpack(pair.sender.advertisement);
        if (c.advertised) adv.data_size = *c.advertised;
        // Re-accepts the sender's advertisement with the case's data size and limit, replacing the
        // pair's receiver and first request before the run.
        auto acc = IncomingResource::accept(adv, kMdu, kPartSize, 1000, c.limit, 1);
        ASSERT_TRUE(acc);
        pair.receiver = std::move(acc->resource);
        pair.first_request = std::move(acc->request);
        ASSERT_EQ(pair.run_to_completion(), PartOutcome::Kind::Complete);
        auto out = pair.receiver.assemble(pair.link);
        // Inflating to exactly 50,000 bytes fits a limit of 50,000. Stopping at 10,000 or 40,000
        // fails decompression, and a failed assembly yields no proof.
        if (c.delivered) {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->data, zeros);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), ResourceErrorKind::DecompressionFailed);
            EXPECT_FALSE(pair.receiver.proof_payload());
        }
    }
}

}  // namespace
