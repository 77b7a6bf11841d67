// The sending end: construction from a buffer and from a data source, preparation and
// segments, serving part requests, checking proofs, and the three watchdogs.
#include <gtest/gtest.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/resource/prefixed_source.hpp"
#include "core/tests/resource_harness.hpp"
#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// Counts the random bytes it hands out.
class CountingRandom final : public RandomSource {
public:
    explicit CountingRandom(std::uint64_t seed) : inner_(seed) {}
    void fill(MutByteView out) override {
        // The count is taken before the bytes are produced, so a test that expects zero draws
        // fails even if one call fills an empty view.
        drawn += out.size();
        inner_.fill(out);
    }
    std::size_t drawn = 0;

private:
    SeededRandom inner_;
};

// Builds a plain resource with no metadata, no request id and no compression, starting at time
// 1000. The watchdog tests below add their timeouts to that 1000. A failed create is reported but
// still dereferenced, so callers use it only with inputs that succeed.
OutgoingResource make(ByteView data, RandomSource& rng, const ResourceLinkParams& link,
                      std::optional<std::uint64_t> adv_timeout = std::nullopt) {
    auto r = OutgoingResource::create(data, std::nullopt, std::nullopt, link, false, 1000, false,
                                      adv_timeout, SegmentInfo{}, rng);
    EXPECT_TRUE(r) << debug_string(r.error());
    return std::move(*r);
}

// Lays out a part request. One flag byte comes first: 0x00 for a plain request, or 0xFF followed
// by the last map hash the receiver knows. Then comes the 32-byte resource hash, then each wanted
// part's 4-byte map hash in the given order, duplicates included.
Bytes request_for(const OutgoingResource& r, std::vector<std::size_t> idx,
                  std::optional<MapHash> exhausted_last = std::nullopt) {
    Bytes out;
    if (exhausted_last) {
        out.push_back(0xFF);
        out.insert(out.end(), exhausted_last->begin(), exhausted_last->end());
    } else {
        out.push_back(0x00);
    }
    // The hash starts at offset 1 in both layouts only for a plain request. The exhausted form
    // shifts it by the 4-byte map hash, which the refused-request cases rely on.
    out.insert(out.end(), r.hash.begin(), r.hash.end());
    for (auto i : idx)
        out.insert(out.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
    return out;
}

// Checks the random draws in order (4-byte stream prefix, 16-byte IV, then 4-byte random hash) and
// the sizes that follow from 1000 plain bytes.
TEST(OutgoingResource, CreateDrawsPrefixIvThenRandomHash) {
    const ResourceLinkParams link = active_link();
    Bytes data = noise(1000, 1);
    SeededRandom rng(5);
    OutgoingResource r = make(data, rng, link);

    // A second generator with the same seed replays the same byte sequence, so the three draws can
    // be predicted without access to the resource's internals.
    SeededRandom replay(5);
    const auto prefix = replay.bytes<4>();
    const auto iv = replay.bytes<16>();
    const auto rh = replay.bytes<4>();
    EXPECT_EQ(r.random_hash, rh);
    // The encrypted stream begins with the IV, so part 0 starts with exactly the 16 bytes drawn
    // second.
    EXPECT_EQ(to_bytes(r.part(0).first(16)), Bytes(iv.begin(), iv.end()));
    auto plain = crypto::Token::decrypt(link.link_key->view(), r.stream);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, concat({prefix, data}));

    // Worked: 1000 data bytes plus 4 prefix bytes is 1004, and 1004 & ~15 is 992. Adding 64 gives
    // 1056 bytes on the wire.
    EXPECT_EQ(r.transfer_size, ((1000u + 4) & ~15u) + 64);
    // With 464-byte parts, 1056 bytes need 3 parts: 464 + 464 + 128.
    EXPECT_EQ(r.num_parts, 3u);
    EXPECT_EQ(r.part(0).size(), 464u);
    EXPECT_EQ(r.part(2).size(), r.transfer_size - 928);
    // The hash covers the plain data and the random hash, not the stream prefix. The proof then
    // hashes the data with that hash.
    EXPECT_EQ(r.hash, crypto::sha256_concat({data, rh}));
    EXPECT_EQ(r.expected_proof, crypto::sha256_concat({data, r.hash}));
    EXPECT_EQ(r.state, ResourceState::Advertised);
    EXPECT_EQ(r.sent_count(), 0u);
    EXPECT_EQ(r.progress(), 0.0f);

    auto adv = ResourceAdvertisement::unpack(r.advertisement);
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->transfer_size, r.transfer_size);
    EXPECT_EQ(adv->data_size, 1000u);
    EXPECT_EQ(adv->num_parts, 3u);
    EXPECT_EQ(adv->hash, r.hash);
    EXPECT_EQ(adv->original_hash, r.hash);
    EXPECT_EQ(adv->random_hash, rh);
    EXPECT_EQ(adv->request_id, std::nullopt);
    // 0x01 is the encrypted flag alone; the from_source test reads 0x11 as encrypted plus
    // is_response.
    EXPECT_EQ(adv->flags.to_byte(), 0x01);
    // 3 parts at 4 bytes per map hash make 12 bytes.
    EXPECT_EQ(adv->hashmap.size(), 12u);
}

TEST(OutgoingResource, EmptyDataIsOnePartOf64Bytes) {
    SeededRandom rng(6);
    OutgoingResource r = make({}, rng, active_link());
    // Worked: (0 + 4) & ~15 is 0, and adding 64 gives 64. Even empty data yields one full part.
    EXPECT_EQ(r.transfer_size, 64u);
    EXPECT_EQ(r.num_parts, 1u);
    EXPECT_EQ(r.data_size, 0u);
}

// A spare buffer lends only its memory: leftover bytes, too little or too much room change
// nothing in the resource built in it.
TEST(OutgoingResource, BuiltInASpareBufferAsInAFreshOne) {
    const ResourceLinkParams link = active_link();
    const Bytes data = noise(3000, 2);
    SeededRandom fresh_rng(7);
    const OutgoingResource fresh = make(data, fresh_rng, link);
    // Covers no room at all, less room than the 1056-style output needs, and far more. Each buffer
    // is prefilled with 0xA5 so leftover bytes would show up in the comparison.
    for (const std::size_t room : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 16}) {
        Bytes spare(room, 0xA5);
        SeededRandom rng(7);
        auto r =
            OutgoingResource::create(data, std::nullopt, std::nullopt, link, false, 1000, false,
                                     std::nullopt, SegmentInfo{}, rng, std::move(spare));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fresh) << "room " << room;
    }
}

TEST(OutgoingResource, RefusesBeforeDrawingAnything) {
    struct Case {
        const char* name;
        ResourceLinkParams link;
        std::size_t metadata;
        ResourceErrorKind error;
    };
    // An inactive link and a link without a key are both refused as LinkNotActive, but at
    // different points in create.
    ResourceLinkParams inactive = active_link();
    inactive.active = false;
    ResourceLinkParams keyless = active_link();
    keyless.link_key.reset();
    const Case cases[] = {
        {"link not active", inactive, 0, ResourceErrorKind::LinkNotActive},
        {"metadata beyond 3 length bytes", active_link(), 16'777'216,
         ResourceErrorKind::ResourceTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingRandom rng(1);
        Bytes metadata(c.metadata, 0);
        auto r = OutgoingResource::create(Bytes{1, 2}, ByteView(metadata), std::nullopt, c.link,
                                          true, 0, false, std::nullopt, {}, rng);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rng.drawn, 0u);
        // prepare must refuse the same inputs with the same error, and it too must draw nothing.
        auto p = OutgoingResource::prepare(test_link_id(), 0, c.link, Bytes{1}, ByteView(metadata),
                                           false, rng);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), c.error);
        EXPECT_EQ(rng.drawn, 0u);
    }
    // prepare catches the missing key before drawing, so the 4 counted bytes all come from the
    // create call below.
    CountingRandom rng(1);
    EXPECT_EQ(
        OutgoingResource::prepare(test_link_id(), 0, keyless, {}, std::nullopt, false, rng).error(),
        ResourceErrorKind::LinkNotActive);
    EXPECT_EQ(OutgoingResource::create({}, std::nullopt, std::nullopt, keyless, false, 0, false,
                                       std::nullopt, {}, rng)
                  .error(),
              ResourceErrorKind::LinkNotActive);
    EXPECT_EQ(rng.drawn, 4u) << "the stream prefix is drawn before the key is looked at";
}

TEST(OutgoingResource, CompressesOnlyWhenAskedAndSmaller) {
    const ResourceLinkParams link = active_link();
    SeededRandom rng(7);
    Bytes text = text_data(20'000, 1), random = noise(20'000, 2);
    struct Case {
        const char* name;
        const Bytes& data;
        bool compress;
        bool compressed;
    };
    // The text case shows that asking is needed; the random case shows that a request to compress
    // is dropped when the output would not be smaller.
    const Case cases[] = {
        {"text, asked", text, true, true},
        {"text, not asked", text, false, false},
        {"random, asked", random, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The generator is shared across the cases, so each case draws different prefix, IV and
        // random hash bytes. Only sizes and flags are compared.
        auto r = OutgoingResource::create(c.data, std::nullopt, std::nullopt, link, c.compress, 0,
                                          false, std::nullopt, {}, rng);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flags.compressed, c.compressed);
        // data_size always reports the uncompressed length, even when the stream carries
        // compressed bytes.
        EXPECT_EQ(r->data_size, 20'000u);
        if (c.compressed)
            EXPECT_LT(r->transfer_size, 10'000u);
        else
            EXPECT_EQ(r->transfer_size, ((20'000u + 4) & ~15u) + 64);
    }
}

TEST(OutgoingResource, RequestAndResponseFlags) {
    const ResourceLinkParams link = active_link();
    SeededRandom rng(8);
    Bytes id(16, 0x77);
    // A request id with is_response false marks a request. The same id with is_response true marks
    // a response, and the advertisement timeout is kept only where given.
    auto request = OutgoingResource::create(Bytes{1}, std::nullopt, ByteView(id), link, true, 0,
                                            false, 20'000, {}, rng);
    auto response = OutgoingResource::create(Bytes{1}, std::nullopt, ByteView(id), link, true, 0,
                                             true, std::nullopt, {}, rng);
    auto req_adv = *ResourceAdvertisement::unpack(request->advertisement);
    auto resp_adv = *ResourceAdvertisement::unpack(response->advertisement);
    EXPECT_TRUE(req_adv.flags.is_request);
    EXPECT_FALSE(req_adv.flags.is_response);
    EXPECT_EQ(req_adv.request_id, id);
    EXPECT_EQ(request->adv_timeout_ms, 20'000u);
    EXPECT_FALSE(resp_adv.flags.is_request);
    EXPECT_TRUE(resp_adv.flags.is_response);
}

TEST(OutgoingResource, PrepareSplitsAboveOneSegment) {
    const ResourceLinkParams link = active_link();
    // 100 metadata bytes become a 103-byte prefix, 3 length bytes plus the metadata, so the data
    // sizes below subtract 103.
    Bytes metadata = text_data(100, 3);
    {
        SCOPED_TRACE("1,048,575 in all: one resource");
        SeededRandom rng(9);
        // 1,048,575 bytes in total, prefix included, is the largest size that still fits one
        // resource.
        Bytes data = noise(1'048'575 - 103, 4);
        auto p = OutgoingResource::prepare(test_link_id(), 0, link, data, ByteView(metadata), false,
                                           rng);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->segment_plan);
        EXPECT_EQ(p->resource.data_size, 1'048'575u);
        EXPECT_EQ(p->hash, p->resource.hash);
        EXPECT_EQ(p->advertisement, p->resource.advertisement);
        EXPECT_EQ(p->link_id, test_link_id());
        EXPECT_EQ(to_bytes(p->link_key.view()), to_bytes(link.link_key->view()));
        auto adv = *ResourceAdvertisement::unpack(p->advertisement);
        EXPECT_FALSE(adv.flags.split);
        EXPECT_TRUE(adv.flags.has_metadata);
    }
    SCOPED_TRACE("1,048,576 in all: two segments");
    SeededRandom rng(10);
    // One byte more splits into two segments. Segment 1 holds 1,048,575 bytes and segment 2 holds
    // the single last data byte.
    Bytes data = noise(1'048'576 - 103, 5);
    auto p =
        OutgoingResource::prepare(test_link_id(), 0, link, data, ByteView(metadata), false, rng);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->segment_plan);
    const SegmentPlan& plan = *p->segment_plan;
    EXPECT_EQ(plan.total_size, 1'048'576u);
    EXPECT_EQ(plan.total_segments, 2u);
    EXPECT_EQ(plan.next_segment, 2u);
    EXPECT_EQ(plan.prefix_len, 103u);
    EXPECT_EQ(plan.original_hash, p->hash);
    // Worked: 1,048,575 minus the 103 prefix bytes is 1,048,472. The plan keeps data only from
    // that offset on, which is the one byte of segment 2.
    EXPECT_EQ(plan.data_offset, 1'048'472u) << "segment 1's bytes are not kept";
    EXPECT_EQ(to_bytes(plan.data_view()), Bytes{data.back()});
    // The plan no longer holds segment 1's bytes, so rebuilding it is refused rather than
    // producing wrong data.
    EXPECT_EQ(OutgoingResource::build_segment(plan, 1, link, 0, rng).error(),
              ResourceErrorKind::InvalidRequest);
    EXPECT_EQ(p->resource.data_size, 1'048'575u) << "segment 1 holds 1,048,575 plain bytes";
    auto adv1 = *ResourceAdvertisement::unpack(p->advertisement);
    EXPECT_EQ(adv1.data_size, 1'048'576u);
    EXPECT_EQ(adv1.segment_index, 1u);
    EXPECT_EQ(adv1.total_segments, 2u);
    EXPECT_EQ(adv1.original_hash, adv1.hash);
    EXPECT_TRUE(adv1.flags.split);
    EXPECT_TRUE(adv1.flags.has_metadata);

    // Each later segment's advertisement carries the total size and the first segment's hash as
    // original_hash, while its own hash differs.
    auto seg2 = OutgoingResource::build_segment(plan, 2, link, 0, rng);
    ASSERT_TRUE(seg2);
    EXPECT_EQ(seg2->data_size, 1u);
    auto adv2 = *ResourceAdvertisement::unpack(seg2->advertisement);
    EXPECT_EQ(adv2.data_size, 1'048'576u);
    EXPECT_EQ(adv2.segment_index, 2u);
    EXPECT_EQ(adv2.original_hash, p->hash);
    EXPECT_NE(adv2.hash, p->hash);
    EXPECT_TRUE(adv2.flags.split);
    EXPECT_TRUE(adv2.flags.has_metadata);
}

TEST(OutgoingResource, SegmentBounds) {
    struct Case {
        std::uint64_t data_len, prefix;
        std::uint32_t k;
        std::uint64_t start, end;
    };
    // Segments are 1,048,575 bytes in prefix-plus-data terms; bounds are returned as data offsets
    // clamped to [0, data_len]. Index 0 behaves like 1. Worked, prefix 103 and k 2: 1,048,575 −
    // 103 = 1,048,472 up to 2,097,150 − 103 = 2,097,047.
    const Case cases[] = {
        {3'000'000, 0, 1, 0, 1'048'575},
        {3'000'000, 0, 0, 0, 1'048'575},
        {3'000'000, 0, 2, 1'048'575, 2'097'150},
        {3'000'000, 0, 3, 2'097'150, 3'000'000},
        {3'000'000, 0, 4, 3'000'000, 3'000'000},
        {3'000'000, 103, 1, 0, 1'048'472},
        {3'000'000, 103, 2, 1'048'472, 2'097'047},
        {1'048'473, 103, 2, 1'048'472, 1'048'473},
        {10, 1'048'575, 1, 0, 0},
        {10, 2'000'000, 2, 0, 10},
        {3'000'000, 0, 0xFFFF'FFFF, 3'000'000, 3'000'000},
    };
    for (const auto& c : cases) {
        SegmentPlan plan;
        plan.data = std::make_shared<const Bytes>(c.data_len);
        plan.prefix_len = c.prefix;
        auto [start, end] = OutgoingResource::segment_bounds(plan, c.k);
        EXPECT_EQ(start, c.start) << c.data_len << "/" << c.prefix << "/" << c.k;
        EXPECT_EQ(end, c.end) << c.data_len << "/" << c.prefix << "/" << c.k;
    }
}

// Fixture: a resource with the given number of parts, plus a packet helper on the same link and
// generator, so sent packets can be opened and matched.
struct Served {
    SeededRandom rng{11};
    ResourceLinkParams link = active_link();
    TestLinkPackets packets{link, rng};
    OutgoingResource r;
    explicit Served(std::uint64_t parts) {
        r = make(noise(data_len_for_parts(parts), parts), rng, link);
        EXPECT_EQ(r.num_parts, parts);
    }
    // Maps each Resource-context packet back to the index of the part it carries. Other packets,
    // such as hashmap updates, are skipped, so the list holds parts only.
    std::vector<std::size_t> part_indices(const std::vector<Bytes>& pkts) const {
        std::vector<std::size_t> out;
        for (const auto& p : pkts) {
            if (context_of(p) != PacketContext::Resource) continue;
            auto body = to_bytes(ByteView(p).subspan(kLinkHeader));
            const auto parts = parts_of(r);
            auto it = std::find(parts.begin(), parts.end(), body);
            // A body that matches no part would give parts.size(); the tests expect only real
            // indices.
            out.push_back(static_cast<std::size_t>(it - parts.begin()));
        }
        return out;
    }
};

TEST(OutgoingResource, ServesPartsInOrderOncePerRequest) {
    EventCaptureGuard events;
    Served s(10);
    s.r.retries = 2;
    // Asks for 5, 2, 5, 9, 2. The parts go out in ascending order, each once, as 2, 5, 9.
    auto out = s.r.handle_request(request_for(s.r, {5, 2, 5, 9, 2}), s.packets, 1500);
    ASSERT_TRUE(out);
    EXPECT_EQ(s.part_indices(*out), (std::vector<std::size_t>{2, 5, 9}));
    // The first kLinkHeader bytes of a part packet are fixed bytes around the link id. They are
    // compared literally.
    EXPECT_EQ(Bytes((*out)[0].begin(), (*out)[0].begin() + kLinkHeader),
              concat({Bytes{0x2C, 0x00}, test_link_id().bytes, Bytes{0x01}}));
    EXPECT_EQ(s.r.state, ResourceState::Transferring);
    EXPECT_EQ(s.r.retries, 0u);
    EXPECT_EQ(s.r.last_activity_ms, 1500u);
    EXPECT_EQ(s.r.sent_count(), 3u);
    // 3 distinct parts sent out of 10 gives 0.3.
    EXPECT_FLOAT_EQ(s.r.progress(), 0.3f);
    auto tx = events->of_kind("RESOURCE_TX_STATE");
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].field("status"), "Transferring");
    EXPECT_EQ(tx[0].field("retries"), "2") << "the value before the reset";
    auto rx = events->of_kind("RESOURCE_REQ_RX").at(0);
    EXPECT_EQ(rx.field("rh"), to_hex(ByteView(s.r.hash).first(4)));
    // n_req counts every requested hash, duplicates included, while matched counts distinct parts
    // sent.
    EXPECT_EQ(rx.field("n_req"), "5");
    EXPECT_EQ(rx.field("matched"), "3");
    // The reported first index is 2, not 5, which was listed first.
    EXPECT_EQ(rx.field("first_req_idx"), "2");
    EXPECT_EQ(rx.field("distinct_sent"), "3");
    EXPECT_EQ(rx.field("num_parts"), "10");
    EXPECT_EQ(rx.field("status"), "Transferring");

    // Sending every part moves on to the proof wait; a later request restarts that wait.
    s.r.retries = 5;
    // These seven parts complete all ten, which moves the resource from Transferring to
    // AwaitingProof and again clears retries.
    ASSERT_TRUE(s.r.handle_request(request_for(s.r, {0, 1, 3, 4, 6, 7, 8}), s.packets, 1600));
    EXPECT_EQ(s.r.state, ResourceState::AwaitingProof);
    EXPECT_EQ(s.r.retries, 0u);
    s.r.retries = 2;
    // A late request in AwaitingProof still resends the part, restarts the proof wait from 9000
    // and clears retries, without changing the state or progress.
    ASSERT_TRUE(s.r.handle_request(request_for(s.r, {1}), s.packets, 9000));
    EXPECT_EQ(s.r.state, ResourceState::AwaitingProof);
    EXPECT_EQ(s.r.retries, 0u);
    EXPECT_EQ(s.r.last_activity_ms, 9000u);
    EXPECT_EQ(s.r.progress(), 1.0f);
}

// With 300 parts, requests are matched only against map hashes from search_start up to the window
// end. Here that is 0 up to, but not including, 224.
TEST(OutgoingResource, RequestsMatchOnlyWithinTheWindow) {
    EventCaptureGuard events;
    Served s(300);
    // Part 224 lies just past the window and 250 well past it. Neither is sent, and the call still
    // succeeds with no packets.
    auto out = s.r.handle_request(request_for(s.r, {224, 250}), s.packets, 1500);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    auto miss = events->of_kind("RESOURCE_REQ_NO_MATCH").at(0);
    EXPECT_EQ(miss.field("n_req"), "2");
    EXPECT_EQ(miss.field("search_start"), "0");
    EXPECT_EQ(miss.field("search_end"), "224");
    // -1 marks that nothing matched.
    EXPECT_EQ(events->of_kind("RESOURCE_REQ_RX").at(0).field("first_req_idx"), "-1");
    // 223, the last index inside the window, is matched and sent.
    out = s.r.handle_request(request_for(s.r, {223}), s.packets, 1500);
    EXPECT_EQ(s.part_indices(*out), (std::vector<std::size_t>{223}));
}

TEST(OutgoingResource, ExhaustedRequestGetsTheNextHashmapSegment) {
    EventCaptureGuard events;
    Served s(200);
    // The receiver knows map hashes up to part 73 and asks for nothing more.
    auto out = s.r.handle_request(request_for(s.r, {}, s.r.map_hashes[73]), s.packets, 1500);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(context_of((*out)[0]), PacketContext::ResourceHmu);
    EXPECT_TRUE(events->of_kind("RESOURCE_REQ_NO_MATCH").empty());
    Bytes hmu = s.packets.open((*out)[0]);
    // The update carries the resource hash, a short header and then map hashes 74 to 147. That is
    // 74 hashes of 4 bytes, 296 bytes in all.
    Bytes expected = concat({s.r.hash, Bytes{0x92, 0x01, 0xC5, 0x01, 0x28}});
    for (std::size_t i = 74; i < 148; ++i)
        expected.insert(expected.end(), s.r.map_hashes[i].begin(), s.r.map_hashes[i].end());
    EXPECT_EQ(hmu, expected);
    EXPECT_EQ(s.r.search_start, 0u) << "end 74 is below 76";

    // Parts come before the update; an unknown last hash means the window's end.
    out = s.r.handle_request(request_for(s.r, {10, 11}, MapHash{0xFF, 0xFF, 0xFF, 0xFF}), s.packets,
                             1600);
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(context_of((*out)[2]), PacketContext::ResourceHmu);
    // Worked: the window start moves to 200 − 76 = 124, since this update reaches the final parts.
    EXPECT_EQ(s.r.search_start, 200u - 76);
    Bytes last = s.packets.open((*out)[2]);
    EXPECT_EQ(Bytes(last.begin() + 32, last.begin() + 36), (Bytes{0x92, 0x02, 0xC4, 52 * 4}))
        << "segment 200 / 74 = 2";
    // Worked: parts 148 to 199 are 52 hashes of 4 bytes, 208 bytes, after the 32-byte hash and 4
    // header bytes.
    EXPECT_EQ(last.size(), 36u + 52 * 4) << "parts 148-199";
}

TEST(OutgoingResource, RefusedRequestsChangeNothing) {
    EventCaptureGuard events;
    Served s(5);
    Bytes good = request_for(s.r, {0});
    Bytes other = good;
    // Byte 1 is the first byte of the resource hash, so this request names a different resource.
    other[1] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes payload;
        const char* reason;
    };
    // A plain request needs at least 33 bytes (flag plus hash), so 32 is short. An exhausted one
    // needs 1 + 4 + 32 = 37, so 36 is short.
    const Case cases[] = {
        {"empty", {}, "empty_req"},
        {"32 bytes", Bytes(32, 0), "truncated_req"},
        {"exhausted, 36 bytes", concat({Bytes{0xFF}, Bytes(35, 0)}), "truncated_req"},
        {"another hash", other, "hash_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying the whole resource before each call lets equality show that a refusal leaves
        // every field untouched.
        OutgoingResource before = s.r;
        auto out = s.r.handle_request(c.payload, s.packets, 5000);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), ResourceErrorKind::InvalidRequest);
        EXPECT_EQ(s.r, before);
        EXPECT_EQ(events->records.back().field("reason"), c.reason);
    }
    // Records 1 and 3 belong to the 32-byte case and the wrong-hash case. The wrong hash's first 4
    // bytes are logged.
    EXPECT_EQ(events->records[1].field("len"), "32");
    EXPECT_EQ(events->records[3].field("req_rh"), to_hex(ByteView(other).subspan(1, 4)));

    // Once Failed, even a valid request is refused as Cancelled, and the resource again stays
    // unchanged.
    s.r.state = ResourceState::Failed;
    OutgoingResource before = s.r;
    EXPECT_EQ(s.r.handle_request(good, s.packets, 5000).error(), ResourceErrorKind::Cancelled);
    EXPECT_EQ(s.r, before);
    EXPECT_EQ(events->records.back().field("reason"), "cancelled");
}

TEST(OutgoingResource, LinkThatCannotSendFailsTheRequest) {
    EventCaptureGuard events;
    Served s(100);
    // The link now refuses to send, so the first part send fails at index 3.
    s.packets.active = false;
    EXPECT_EQ(s.r.handle_request(request_for(s.r, {3}), s.packets, 5000).error(),
              ResourceErrorKind::LinkNotActive);
    EXPECT_EQ(events->records.back().field("reason"), "link_not_active_part");
    EXPECT_EQ(events->records.back().field("idx"), "3");
    // The state change made before the failed send is not rolled back.
    EXPECT_EQ(s.r.state, ResourceState::Transferring) << "what was done before stays";
    // An exhausted request reaches the update send, which fails with its own reason.
    EXPECT_EQ(s.r.handle_request(request_for(s.r, {}, s.r.map_hashes[73]), s.packets, 5000).error(),
              ResourceErrorKind::LinkNotActive);
    EXPECT_EQ(events->records.back().field("reason"), "link_not_active_hmu");
}

TEST(OutgoingResource, ProofMustMatchBothHalves) {
    Served s(3);
    // A valid proof is the 32-byte hash followed by the 32-byte expected proof, 64 bytes.
    Bytes good = concat({s.r.hash, s.r.expected_proof});
    Bytes wrong_second = good;
    // Byte 40 lies in the second half, so only the proof part is wrong.
    wrong_second[40] ^= 1;
    for (const Bytes& bad :
         {wrong_second, Bytes(good.begin(), good.end() - 1), concat({good, Bytes{0}})}) {
        OutgoingResource before = s.r;
        EXPECT_EQ(s.r.handle_proof(bad).error(), ResourceErrorKind::InvalidProof);
        EXPECT_EQ(s.r, before);
    }
    EXPECT_EQ(s.r.handle_proof(good), ResourceState::Complete)
        << "accepted straight from Advertised";
    // A completed resource has no deadline and stays idle even at the largest time.
    EXPECT_FALSE(s.r.next_deadline(500));
    EXPECT_EQ(s.r.poll_timeout(UINT64_MAX, 500).kind, ResourceTimeoutAction::Kind::Idle);
    s.r.state = ResourceState::Failed;
    EXPECT_EQ(s.r.handle_proof(good).error(), ResourceErrorKind::Cancelled);
}

// Polls at each deadline and counts the advertisement's resends until the watchdog gives up.
int advertisements_before_failing(OutgoingResource& r, std::uint64_t rtt) {
    int sends = 0;
    // The bound of 100 rounds keeps a watchdog that never fails from looping forever; -1 then
    // signals that.
    for (int i = 0; i < 100; ++i) {
        auto due = r.next_deadline(rtt);
        if (!due) return -1;
        // One millisecond early must be idle, so each deadline is exact and not merely reached.
        EXPECT_EQ(r.poll_timeout(*due - 1, rtt).kind, ResourceTimeoutAction::Kind::Idle);
        auto a = r.poll_timeout(*due, rtt);
        if (a.kind == ResourceTimeoutAction::Kind::Fail) {
            EXPECT_EQ(a.error, ResourceErrorKind::Timeout);
            return sends;
        }
        EXPECT_EQ(a.kind, ResourceTimeoutAction::Kind::Send);
        EXPECT_EQ(a.bytes, r.advertisement);
        ++sends;
    }
    return -1;
}

TEST(OutgoingResource, AdvertisementWatchdogLimits) {
    EventCaptureGuard events;
    {
        Served s(1);
        // Worked at rtt 500: 1000 start + 3000 + 1000 = 5000.
        EXPECT_EQ(*s.r.next_deadline(500), 1000u + 3000 + 1000);
        EXPECT_EQ(advertisements_before_failing(s.r, 500), 3) << "limit 4";
        EXPECT_EQ(s.r.state, ResourceState::Failed);
        EXPECT_EQ(s.r.adv_retries, 4u);
        EXPECT_EQ(events->records.back().field("adv_retries"), "4");
        EXPECT_EQ(events->records.back().field("status"), "Failed");
    }
    {
        SeededRandom rng(3);
        OutgoingResource r = make(noise(data_len_for_parts(4), 1), rng, active_link(), 1000);
        // A 1000 ms advertisement timeout gives 1000 + 1000 + 1000 = 3000, and the shorter timeout
        // allows more resends before failing.
        EXPECT_EQ(*r.next_deadline(500), 1000u + 1000 + 1000);
        EXPECT_EQ(advertisements_before_failing(r, 500), 8) << "limit 9";
    }
}

TEST(OutgoingResource, SilentReceiverFailsTheTransfer) {
    Served s(3);
    ASSERT_TRUE(s.r.handle_request(request_for(s.r, {0}), s.packets, 2000));
    // Worked at rtt 500: 2000 + 48,000 + 78,000 = 128,000, counted from the last request.
    EXPECT_EQ(*s.r.next_deadline(500), 2000u + 96 * 500 + 78'000);
    // Polling exactly at the deadline already fails.
    auto a = s.r.poll_timeout(2000 + 96 * 500 + 78'000, 500);
    ASSERT_EQ(a.kind, ResourceTimeoutAction::Kind::Fail);
    EXPECT_EQ(a.error, ResourceErrorKind::PartRequestTimeout);
    EXPECT_EQ(s.r.state, ResourceState::Failed);
    // A failed resource arms no further watchdog.
    EXPECT_FALSE(s.r.next_deadline(500));
}

TEST(OutgoingResource, ThreeProofQueriesThenProofTimeout) {
    Served s(1);
    // A one-part resource is fully sent by one request, so the proof wait starts at 2000.
    ASSERT_TRUE(s.r.handle_request(request_for(s.r, {0}), s.packets, 2000));
    ASSERT_EQ(s.r.state, ResourceState::AwaitingProof);
    const Bytes query = concat({s.r.hash, s.r.expected_proof});
    std::uint64_t now = 2000;
    for (int i = 1; i <= 3; ++i) {
        // Each wait is 3 × 500 + 10,000 = 11,500 ms from the previous deadline: 13,500, then
        // 25,000, then 36,500.
        EXPECT_EQ(*s.r.next_deadline(500), now + 3 * 500 + 10'000);
        now = *s.r.next_deadline(500);
        auto a = s.r.poll_timeout(now, 500);
        ASSERT_EQ(a.kind, ResourceTimeoutAction::Kind::QueryProof) << i;
        // The query sends the same 64 bytes a valid proof would contain.
        EXPECT_EQ(a.bytes, query);
        EXPECT_EQ(s.r.retries, static_cast<std::uint64_t>(i));
    }
    // After three queries the fourth deadline fails instead of querying again.
    auto a = s.r.poll_timeout(*s.r.next_deadline(500), 500);
    ASSERT_EQ(a.kind, ResourceTimeoutAction::Kind::Fail);
    EXPECT_EQ(a.error, ResourceErrorKind::ProofTimeout);
}

// A source over fixed bytes that can lie about its length, change between passes, fail its
// rewind or claim more bytes than the buffer holds; it records the buffer sizes it sees.
class ScriptedSource final : public ResourceSource {
public:
    explicit ScriptedSource(Bytes data) : data_(std::move(data)) {}
    // A positive offset claims more bytes than read can deliver; a negative one claims fewer.
    std::uint64_t total_len() override { return data_.size() + len_offset; }
    std::expected<void, ResourceSourceError> rewind() override {
        // Rewinds are counted from 1, so the default of 0 never fails.
        if (++rewinds == fail_rewind_at) return std::unexpected(ResourceSourceError::Unavailable);
        // The growth is applied only on the second rewind, so the first pass and the second pass
        // see different lengths.
        if (rewinds == 2) data_.resize(data_.size() + grow_on_second_pass);
        at_ = 0;
        return {};
    }
    std::expected<std::size_t, ResourceSourceError> read(MutByteView buf) override {
        largest_buffer = std::max(largest_buffer, buf.size());
        std::size_t n = std::min(buf.size(), data_.size() - at_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        // Reports one byte more than the buffer can hold, but only for reads that returned data,
        // so the end is still signalled with 0.
        if (n > 0 && overclaim) return buf.size() + 1;
        return n;
    }

    std::int64_t len_offset = 0;
    std::size_t grow_on_second_pass = 0;
    int fail_rewind_at = 0;
    bool overclaim = false;
    int rewinds = 0;
    // The largest read size seen shows how big a buffer from_source hands to the source.
    std::size_t largest_buffer = 0;

private:
    Bytes data_;
    std::size_t at_ = 0;
};

TEST(OutgoingResource, FromSourceStreamsAResponseThatAssembles) {
    Bytes body = text_data(3000, 4);
    ScriptedSource inner(body);
    // 19 prefix bytes are placed before the 3000-byte body, which gives the expected 3019.
    Bytes prefix{0x92, 0xC4, 0x10};
    prefix.resize(19, 0xAB);
    PrefixedSource source(prefix, inner);

    TransferLoop loop;
    Bytes id(16, 0xAB);
    auto r = OutgoingResource::from_source(source, id, loop.link(), loop.now(), loop.rng());
    ASSERT_TRUE(r) << debug_string(r.error());
    // Two rewinds mean the source is read in two full passes.
    EXPECT_EQ(inner.rewinds, 2);
    // Reads use the 464-byte part size as the buffer.
    EXPECT_EQ(inner.largest_buffer, 464u);
    EXPECT_EQ(r->data_size, 3019u);
    EXPECT_EQ(r->flags.to_byte(), 0x11) << "encrypted and is_response only";
    auto adv = *ResourceAdvertisement::unpack(r->advertisement);
    EXPECT_EQ(adv.request_id, id);
    EXPECT_EQ(adv.data_size, 3019u);
    // Running the resource through a full transfer loop shows that the streamed stream assembles
    // to the prefix followed by the body.
    auto result = loop.run(std::move(*r));
    EXPECT_EQ(result.data, concat({prefix, body}));

    ScriptedSource tiny(Bytes{1, 2, 3});
    ASSERT_TRUE(OutgoingResource::from_source(tiny, id, loop.link(), 0, loop.rng()));
    // A 3-byte source is still read with a 16-byte buffer, not a 3-byte one.
    EXPECT_EQ(tiny.largest_buffer, 16u) << "at least 16 bytes";
}

TEST(OutgoingResource, FromSourceRefusesASourceThatMisbehaves) {
    const ResourceLinkParams link = active_link();
    SeededRandom rng(12);
    struct Case {
        const char* name;
        std::int64_t len_offset;
        std::size_t grow;
        int fail_rewind_at;
        bool overclaim;
        ResourceSourceError error;
    };
    // Each case breaks one rule. Length mismatch, growth or a failed rewind are detected across
    // the passes, and an overclaimed read is refused as Unavailable.
    const Case cases[] = {
        {"delivers fewer bytes than its length", 1, 0, 0, false,
         ResourceSourceError::LengthChanged},
        {"delivers more bytes than its length", -1, 0, 0, false,
         ResourceSourceError::LengthChanged},
        {"grows between the passes", 0, 5, 0, false, ResourceSourceError::LengthChanged},
        {"first rewind fails", 0, 0, 1, false, ResourceSourceError::Unavailable},
        {"second rewind fails", 0, 0, 2, false, ResourceSourceError::Unavailable},
        {"claims more than the buffer", 0, 0, 0, true, ResourceSourceError::Unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource s(noise(2000, 1));
        s.len_offset = c.len_offset;
        s.grow_on_second_pass = c.grow;
        s.fail_rewind_at = c.fail_rewind_at;
        s.overclaim = c.overclaim;
        auto r = OutgoingResource::from_source(s, Bytes(16, 1), link, 0, rng);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ResourceError::source_failed(c.error));
    }
    ResourceLinkParams inactive = active_link();
    inactive.active = false;
    // A refused link stops from_source before any rewind, so the source is never touched.
    ScriptedSource s(Bytes{1});
    EXPECT_EQ(OutgoingResource::from_source(s, Bytes(16, 1), inactive, 0, rng).error(),
              ResourceErrorKind::LinkNotActive);
    EXPECT_EQ(s.rewinds, 0);
}

}  // namespace
