/*
 * Checks the proof-of-work stamp helpers: a workblock of 256-byte HKDF-SHA256 rounds, compared
 * with OpenSSL's own HKDF; the value of a hash as its leading zero bits; whether a hash meets a
 * cost; and the search that draws random 32-byte candidates and hashes each after a SHA-256 state
 * already fed the workblock. The search tests also pin down when the cancel flag is read and that
 * refused costs yield nothing without a draw.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <atomic>
#include <random>

#include "core/src/crypto/sha256.hpp"
#include "core/src/stamp.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;
using vorlane_core::test::random_bytes;

namespace {

using Hash = std::array<std::uint8_t, 32>;

// HKDF-SHA256 straight from the library, as an independent reference for the workblock.
Bytes reference_hkdf(ByteView ikm, ByteView salt, std::size_t len) {
    // No info parameter is set, so only key and salt enter the derivation; derive returns 1 on
    // success.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(len);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Round r is bytes 256r to 256r + 255 of the workblock.
Bytes round_of(const Bytes& workblock, std::size_t r) {
    return Bytes(workblock.begin() + r * 256, workblock.begin() + (r + 1) * 256);
}

// Round r is HKDF(material, salt = SHA-256(material ‖ packed r), 256 bytes); a two-round workblock
// starts with the one-round workblock, so a round does not depend on the count.
TEST(StampWorkblock, RoundsAreHkdfOfTheMaterialSaltedWithTheIndex) {
    Bytes material = H("00112233445566778899aabbccddeeff");
    EXPECT_TRUE(stamp_workblock(material, 0).empty());
    Bytes one = stamp_workblock(material, 1);
    Bytes two = stamp_workblock(material, 2);
    ASSERT_EQ(one.size(), 256u);
    ASSERT_EQ(two.size(), 512u);
    EXPECT_EQ(round_of(two, 0), one);

    // The index as a MessagePack unsigned integer in its smallest form.
    Bytes big = stamp_workblock(material, 257);
    // MessagePack packs 0 to 127 as one byte, 128 to 255 after 0xCC and 256 to 65535 as two
    // big-endian bytes after 0xCD; 257 rounds are made so that index 256 exists.
    const std::vector<std::pair<std::size_t, Bytes>> index_forms = {
        {0, H("00")}, {1, H("01")}, {127, H("7F")}, {128, H("CC 80")}, {256, H("CD 0100")}};
    for (const auto& [r, packed] : index_forms) {
        SCOPED_TRACE(r);
        auto salt = crypto::sha256(concat({material, packed}));
        EXPECT_EQ(round_of(big, r), reference_hkdf(material, salt, 256));
    }
    // Another material gives another workblock.
    EXPECT_NE(stamp_workblock(H("01"), 1), stamp_workblock(H("02"), 1));
}

// A hash of zeros except the given bytes; byte 0 is the most significant.
Hash hash_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Hash h{};
    for (auto [i, v] : bytes)
        h[i] = v;
    return h;
}

TEST(StampHash, ValueCountsLeadingZeroBits) {
    // 0x00 then 0x01 gives 8 + 7 = 15 leading zeros.
    EXPECT_EQ(stamp_hash_value(hash_with({{0, 0x00}, {1, 0x01}})), 15u);
    EXPECT_EQ(stamp_hash_value(hash_with({{0, 0x80}})), 0u);
    EXPECT_EQ(stamp_hash_value(hash_with({{31, 0x01}})), 255u);
    EXPECT_EQ(stamp_hash_value(Hash{}), 256u);
}

// The cases fit this rule: a hash read as a big-endian number meets cost c when it is at most
// 2^(256 − c), and a cost above 256 is refused even for zero; so exactly 2^240 meets 16 with only
// fifteen zero bits.
TEST(StampHash, CostBoundaries) {
    struct Case {
        const char* name;
        Hash hash;
        unsigned cost;
        bool valid;
    };
    Hash ones;
    ones.fill(0xFF);
    const std::vector<Case> cases = {
        {"cost 0 takes anything", ones, 0, true},
        {"cost 257 refuses even zero", Hash{}, 257, false},
        {"cost 256, zero", Hash{}, 256, true},
        {"cost 256, one", hash_with({{31, 0x01}}), 256, true},
        {"cost 256, two", hash_with({{31, 0x02}}), 256, false},
        {"cost 1, exactly 2^255", hash_with({{0, 0x80}}), 1, true},
        {"cost 1, 2^255 + 1", hash_with({{0, 0x80}, {31, 0x01}}), 1, false},
        {"cost 1, below 2^255", hash_with({{0, 0x7F}, {31, 0xFF}}), 1, true},
        {"cost 16, exactly 2^240", hash_with({{1, 0x01}}), 16, true},
        {"cost 16, 2^240 + 1", hash_with({{1, 0x01}, {31, 0x01}}), 16, false},
        {"cost 16, sixteen zero bits", hash_with({{2, 0xFF}}), 16, true},
        {"cost 16, fifteen zero bits", hash_with({{1, 0x01}, {2, 0x01}}), 16, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamp_hash_meets(c.hash, c.cost), c.valid) << c.name;
}

TEST(Stamp, ValidAndValueAgreeWithTheStampHash) {
    EXPECT_TRUE(stamp_valid({}, 0, {}));
    EXPECT_FALSE(stamp_valid({}, 257, {}));
    std::mt19937_64 rng(3);
    Bytes workblock = stamp_workblock(H("abcdef"), 2);
    for (int i = 0; i < 2000; ++i) {
        Bytes stamp = random_bytes(rng, 32);
        auto hash = crypto::sha256(concat({workblock, stamp}));
        unsigned value = stamp_value(workblock, stamp);
        ASSERT_EQ(value, stamp_hash_value(hash));
        // value + 1 is checked too, since a hash that is exactly a power of two meets one bit more
        // than its leading zeros.
        for (unsigned cost : {1u, value, value + 1, 256u})
            ASSERT_EQ(stamp_valid(stamp, cost, workblock), stamp_hash_meets(hash, cost));
        // A hash with `value` leading zeros meets that cost and never one two bits higher.
        ASSERT_TRUE(stamp_valid(stamp, value, workblock));
        // With value leading zeros the hash is at least 2^(255 − value), which is above 2^(254 −
        // value).
        ASSERT_FALSE(stamp_valid(stamp, value + 2, workblock));
    }
}

// Counts its draws and raises a flag at the given one, so a test sees when a search looks.
class FlaggingRandom final : public RandomSource {
public:
    // draws is counted before the compare, so raise_at 0 never raises the flag.
    FlaggingRandom(std::atomic<bool>& flag, int raise_at) : flag_(flag), raise_at_(raise_at) {}
    void fill(MutByteView out) override {
        // The flag goes up before the bytes are filled, so the draw that raises it still hands out
        // a full candidate.
        if (++draws == raise_at_) flag_.store(true);
        inner_.fill(out);
    }
    int draws = 0;

private:
    std::atomic<bool>& flag_;
    int raise_at_;
    SeededRandom inner_{1};
};

TEST(StampSearch, FindsAStampFromTheWorkblockState) {
    const Bytes material = H("0102030405");
    const Bytes workblock = stamp_workblock(material, 3);
    // The state has taken the workblock; searches start from it and must leave it unchanged.
    crypto::Sha256 state;
    state.update(workblock);
    SeededRandom random(7), reference(7);
    // Cost 0: the first candidate drawn, with its value.
    auto free = search_stamp(state, 0, random);
    ASSERT_TRUE(free);
    // reference shares random's seed, so its first 32 bytes are the first candidate drawn.
    EXPECT_EQ(free->stamp, reference.bytes<32>());
    EXPECT_EQ(free->value, stamp_value(workblock, free->stamp));
    for (unsigned cost : {1u, 8u, 12u}) {
        auto found = search_stamp(state, cost, random);
        ASSERT_TRUE(found);
        EXPECT_TRUE(stamp_valid(found->stamp, cost, workblock)) << cost;
        EXPECT_EQ(found->value, stamp_value(workblock, found->stamp)) << cost;
    }
    // The state searched from is left as it was.
    crypto::Sha256 copy = state;
    // Finishing a copy shows what the state holds without touching it.
    EXPECT_EQ(copy.finish(), crypto::sha256(workblock));

    // The third argument is the round count, 3 as in the workblock; costs 255 to 257 give a
    // StampCostError carrying the cost.
    auto by_generate = generate_stamp(material, 8, 3, random);
    ASSERT_TRUE(by_generate);
    EXPECT_TRUE(stamp_valid(by_generate->stamp, 8, workblock));
    for (unsigned cost : {255u, 256u, 257u})
        EXPECT_EQ(generate_stamp(material, cost, 3, random).error(), StampCostError{cost});
}

TEST(StampSearch, TheCancelFlagIsReadBeforeTheFirstCandidateAndAfterEachChunk) {
    crypto::Sha256 state;
    struct Case {
        const char* name;
        bool raised_before;
        int raise_at_draw;
        std::size_t chunk;
        int draws;
    };
    // Candidates come 64 to a draw; cost 200 is never met here.
    const Case cases[] = {
        {"raised before", true, 0, 64, 0},
        {"raised during the first draw, chunk 1", false, 1, 1, 1},
        {"chunk 0 counts as 1", false, 1, 0, 1},
        {"chunk 100: seen after the hundredth candidate", false, 1, 100, 2},
        {"raised at the third draw, chunk 64", false, 3, 64, 3},
    };
    for (const Case& c : cases) {
        std::atomic<bool> cancel{c.raised_before};
        FlaggingRandom random(cancel, c.raise_at_draw);
        // At 64 candidates a draw, chunk 100 ends in the second draw, where the flag raised in the
        // first is seen; chunk 64 checks after each draw, so a flag raised at the third stops the
        // search right after it.
        EXPECT_EQ(search_stamp(state, 200, random, &cancel, c.chunk), std::nullopt) << c.name;
        EXPECT_EQ(random.draws, c.draws) << c.name;
    }
    // A cost no search could meet gives none at once.
    std::atomic<bool> never{false};
    FlaggingRandom random(never, 0);
    // Cost 255 gives nothing before any draw, as the count of 0 shows.
    EXPECT_EQ(search_stamp(state, 255, random), std::nullopt);
    EXPECT_EQ(random.draws, 0);
}

}  // namespace
