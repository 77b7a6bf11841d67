// Peer discovery and link-initiation rules: advertising data, the initiation decision, the
// keep rule, MTU payloads and the local name.
#include <gtest/gtest.h>

#include "core/src/bytes.hpp"
#include "std/src/interfaces/ble/links/links.hpp"
#include "std/tests/ble_test_util.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using fixtures::addr;
using vorlane_core::Bytes;

// Joins advertising structures written as separate pieces into one buffer, in the order given, so
// a case can put a structure header in front of a UUID's sixteen bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The service UUID in the byte order that parse_advert_data is given to look for, and another UUID
// of the same layout that serves as a UUID that is not ours.
const auto kOurs = uuid_on_air(BLE_SERVICE_UUID);
const auto kOther = uuid_on_air(BLE_TX_CHAR_UUID);
const Bytes kOursBytes(kOurs.begin(), kOurs.end());
const Bytes kOtherBytes(kOther.begin(), kOther.end());

// Every parse in this file looks for kOurs and nothing else.
AdvertInfo parse(const Bytes& ad) {
    return parse_advert_data(ad, kOurs);
}

TEST(ParseAdvertData, Structures) {
    struct Case {
        const char* name;
        Bytes ad;
        AdvertInfo expect;
    };
    // Manufacturer structures here are type 0xFF and company 0xFFFF, then a version byte and a
    // flags byte. A length under 5 is ignored. Version 2 is skipped, while 3 and 4 are taken. Only
    // the first taken record counts. The four hint bytes are read when the flags hold 0x10 and the
    // length is 9, but not when the length is 8.
    const IdentityHint hint{1, 2, 3, 4};
    // Each structure's length byte counts its type byte plus its content, so 17 is one 16-byte
    // UUID and 34 is two UUIDs and a spare byte. Lists of type 7 and 6 are searched and type 3 is
    // not. A zero length or a structure running past the end stops the walk, and what was found
    // before it stays. Expected values list the UUID found, the record found, the flags and the
    // hint.
    const std::vector<Case> cases = {
        {"zero first length", cat({{0, 7}, kOursBytes}), {}},
        {"complete list", cat({{17, 7}, kOursBytes}), {true, false, 0, {}}},
        {"incomplete list", cat({{17, 6}, kOursBytes}), {true, false, 0, {}}},
        {"two UUIDs and a spare byte",
         cat({{34, 7}, kOtherBytes, kOursBytes, {9}}),
         {true, false, 0, {}}},
        {"15 content bytes are not a UUID",
         cat({{16, 7}, Bytes(kOursBytes.begin(), kOursBytes.end() - 1)}),
         {}},
        {"other list type", cat({{17, 3}, kOursBytes}), {}},
        {"truncated structure ends the walk",
         cat({{17, 7}, kOursBytes, {9, 0xFF, 0xFF, 0xFF, 3, 0x10}}),
         {true, false, 0, {}}},
        {"record", {5, 0xFF, 0xFF, 0xFF, 3, 0x0B}, {false, true, 0x0B, {}}},
        {"record of length 4 ignored", {4, 0xFF, 0xFF, 0xFF, 3}, {}},
        {"version 2 ignored, a later one taken",
         {5, 0xFF, 0xFF, 0xFF, 2, 0x01, 5, 0xFF, 0xFF, 0xFF, 4, 0x02},
         {false, true, 0x02, {}}},
        {"other company ignored", {5, 0xFF, 0x34, 0x12, 3, 0x01}, {}},
        {"only the first accepted record counts",
         {5, 0xFF, 0xFF, 0xFF, 3, 0x01, 5, 0xFF, 0xFF, 0xFF, 3, 0x02},
         {false, true, 0x01, {}}},
        {"hint flag with length 8 gives no hint",
         {8, 0xFF, 0xFF, 0xFF, 3, 0x10, 1, 2, 3},
         {false, true, 0x10, {}}},
        {"hint", {9, 0xFF, 0xFF, 0xFF, 3, 0x10, 1, 2, 3, 4}, {false, true, 0x10, hint}},
        {"hint bytes without the flag",
         {9, 0xFF, 0xFF, 0xFF, 3, 0x00, 1, 2, 3, 4},
         {false, true, 0, {}}},
        {"unknown types skipped",
         cat({{2, 1, 6, 3, 9, 'V', 'K'}, {17, 7}, kOursBytes}),
         {true, false, 0, {}}},
        {"empty", {}, {}},
    };
    // The case name is printed with any failure, so a broken row can be told apart from the
    // others.
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.ad), c.expect) << c.name;
}

TEST(ParseAdvertData, AsOneWord) {
    const AdvertInfo info =
        parse(cat({{17, 7}, kOursBytes, {9, 0xFF, 0xFF, 0xFF, 3, 0x1A, 0xA1, 0xB2, 0xC3, 0xD4}}));
    // Traced from the expected word: the hint bytes A1 B2 C3 D4 fill the top four bytes with the
    // first hint byte lowest, the flags 0x1A sit in the third byte from the bottom, and the other
    // three low bytes each hold 1. An empty AdvertInfo packs to 0.
    EXPECT_EQ(info.word(), 0xD4C3B2A1'011A0101ULL);
    EXPECT_EQ(AdvertInfo{}.word(), 0u);
}

TEST(EvaluateAdvert, Decisions) {
    // The two addresses differ only in the top byte, so low is the smaller of the two.
    const BleAddress low = addr(0x400000000001);
    const BleAddress high = addr(0xC00000000001);
    const Bytes peripheral_only = {3, 0x01};
    struct Case {
        const char* name;
        BleAddress own, peer;
        std::optional<Bytes> mfr;
        bool fallback;
        InitiationDecision expect;
    };
    // A lower own address initiates. A higher one waits, unless the fallback is set. Equal
    // addresses leave nobody to initiate. A peer whose record is the peripheral-only one is
    // dialled even from a higher or equal address, and a record of version 2 is ignored.
    const std::vector<Case> cases = {
        {"own lower", low, high, {}, false, InitiationDecision::InitiateLowerAddress},
        {"own higher waits", high, low, {}, false, InitiationDecision::WaitPeerLowerAddress},
        {"own higher with fallback", high, low, {}, true, InitiationDecision::InitiateFallback},
        {"equal", low, low, {}, true, InitiationDecision::NobodyEqualAddresses},
        {"peripheral-only peer, own higher", high, low, peripheral_only, false,
         InitiationDecision::InitiatePeerPeripheralOnly},
        {"peripheral-only peer, equal", low, low, peripheral_only, false,
         InitiationDecision::InitiatePeerPeripheralOnly},
        {"old record version", high, low, Bytes{2, 0x01}, false,
         InitiationDecision::WaitPeerLowerAddress},
    };
    for (const Case& c : cases) {
        // Stays empty when the case carries no manufacturer data; otherwise it views the case's
        // bytes, which outlive the call.
        std::optional<vorlane_core::ByteView> mfr;
        if (c.mfr) mfr = vorlane_core::ByteView(*c.mfr);
        // The third argument says whether the peer advertised our service.
        auto a = evaluate_advert(c.own, c.peer, true, mfr, c.fallback);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->decision, c.expect) << c.name;
    }
}

TEST(EvaluateAdvert, RecordFields) {
    const BleAddress own = addr(0x1), peer = addr(0x2);
    const Bytes record = {3, 0x1C, 0xAA, 0xBB, 0xCC, 0xDD};  // slots present, 2 free, hint
    auto a = evaluate_advert(own, peer, true, vorlane_core::ByteView(record), false);
    ASSERT_TRUE(a);
    // Own 0x1 is below peer 0x2, so the decision is InitiateLowerAddress, and the flags come back
    // unchanged as 0x1C.
    EXPECT_EQ(*a, (PeerAdvert{true, true, 2, IdentityHint{0xAA, 0xBB, 0xCC, 0xDD},
                              InitiationDecision::InitiateLowerAddress, 0x1C}));
    // Free slots count only with the slot-count flag.
    const Bytes no_count = {3, 0x06};
    a = evaluate_advert(own, peer, true, vorlane_core::ByteView(no_count), false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->slots_present);
    EXPECT_EQ(a->free_slots, 0);
    EXPECT_EQ(a->flags, 0x06);

    // Not one of ours, whatever its record says.
    EXPECT_FALSE(evaluate_advert(own, peer, false, vorlane_core::ByteView(record), false));
    // Manufacturer data too long for one structure is left out.
    Bytes huge(253, 0);
    // 253 record bytes are left out, while the 252 left after pop_back are read.
    huge[0] = 3;
    huge[1] = 0x01;
    a = evaluate_advert(own, peer, true, vorlane_core::ByteView(huge), false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->record_found);
    huge.pop_back();
    a = evaluate_advert(own, peer, true, vorlane_core::ByteView(huge), false);
    EXPECT_TRUE(a->record_found);
}

TEST(InitiationDecision, NamesAndInitiators) {
    const char* names[] = {"initiate_peer_peripheral_only", "initiate_lower_address",
                           "wait_peer_lower_address",       "initiate_fallback",
                           "wait_we_are_peripheral_only",   "nobody_both_peripheral_only",
                           "nobody_equal_addresses"};
    // Bit v of 0b1011 tells whether value v initiates, so only values 0, 1 and 3 initiate: the
    // peer-peripheral-only, lower-address and fallback decisions.
    for (std::uint8_t v = 0; v < 7; ++v) {
        const auto d = static_cast<InitiationDecision>(v);
        EXPECT_EQ(decision_name(d), names[v]);
        EXPECT_EQ(initiates(d), ((0b1011 >> v) & 1) != 0) << names[v];
    }
}

TEST(KeepRule, Table) {
    // The identities differ in their first byte only, so low compares below high.
    BleIdentity low{}, high{};
    low[0] = 0x10;
    high[0] = 0x20;
    struct Case {
        const char* name;
        std::uint64_t silence;
        bool old_central, new_central;
        std::uint16_t old_payload, new_payload;
        BleIdentity own, peer;
        KeepChoice expect;
    };
    // Silence of 30000 or more abandons the old link, and 29999 does not. With equal roles, two
    // central links keep the old one and two peripheral links take the new one. With different
    // roles, the larger payload wins. At equal payloads, a peer identity at or above our own keeps
    // the central link, and a smaller one keeps the peripheral link.
    const std::vector<Case> cases = {
        {"silent 30000 replaced",
         30000,
         true,
         true,
         244,
         20,
         low,
         high,
         {false, KeepRule::Abandoned}},
        {"silent 29999 goes on", 29999, true, true, 244, 20, low, high, {true, KeepRule::SameRole}},
        {"both central keep old", 0, true, true, 20, 244, low, high, {true, KeepRule::SameRole}},
        {"both peripheral take new",
         0,
         false,
         false,
         244,
         20,
         low,
         high,
         {false, KeepRule::SameRole}},
        {"larger old payload stays",
         0,
         false,
         true,
         244,
         182,
         low,
         high,
         {true, KeepRule::DurerizMtu}},
        {"larger new payload wins",
         0,
         true,
         false,
         20,
         182,
         low,
         high,
         {false, KeepRule::DurerizMtu}},
        {"peer greater: central wins (new)",
         0,
         false,
         true,
         20,
         20,
         low,
         high,
         {false, KeepRule::DurerizIdentity}},
        {"peer greater: central wins (old)",
         0,
         true,
         false,
         20,
         20,
         low,
         high,
         {true, KeepRule::DurerizIdentity}},
        {"peer equal counts as greater",
         0,
         true,
         false,
         20,
         20,
         low,
         low,
         {true, KeepRule::DurerizIdentity}},
        {"peer smaller: peripheral wins",
         0,
         true,
         false,
         20,
         20,
         high,
         low,
         {false, KeepRule::DurerizIdentity}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_link_to_keep(c.silence, c.old_central, c.new_central, c.old_payload,
                                      c.new_payload, c.own, c.peer),
                  c.expect)
            << c.name;
    EXPECT_EQ(keep_rule_name(KeepRule::Abandoned), "abandoned");
    EXPECT_EQ(keep_rule_name(KeepRule::DurerizMtu), "dureriz_mtu");
    EXPECT_EQ(keep_rule_name(KeepRule::DurerizIdentity), "dureriz_identity");
    EXPECT_EQ(keep_rule_name(KeepRule::SameRole), "same_role");
}

// Both nodes apply the rule to the same two physical links, each seeing the other's roles
// mirrored, and must keep the same one.
TEST(KeepRule, BothEndsKeepTheSameLink) {
    BleIdentity a{}, b{};
    a[15] = 1;
    b[15] = 2;
    // Every pairing of the three payloads is tried, with the old link in either role.
    for (std::uint16_t pa : {20, 182, 244})
        for (std::uint16_t pb : {20, 182, 244})
            for (bool old_central : {false, true}) {
                // This node's old link is in role X; the peer sees it in the other role.
                const KeepChoice here =
                    choose_link_to_keep(0, old_central, !old_central, pa, pb, a, b);
                // The peer sees the same two links with the roles swapped and the identities
                // exchanged; the payloads of each link are the same at both ends.
                const KeepChoice there =
                    choose_link_to_keep(0, !old_central, old_central, pa, pb, b, a);
                EXPECT_EQ(here.keep_old, there.keep_old) << pa << " " << pb << " " << old_central;
            }
}

TEST(MtuPayload, Table) {
    // The payload is the MTU minus 3, held between 20 and 512. So 24 gives 21 and 185 gives 182,
    // anything up to 23 gives 20, and anything from 515 up gives 512, even the largest 64-bit
    // value.
    const std::pair<std::uint64_t, std::uint16_t> cases[] = {
        {0, 20},    {2, 20},    {3, 20},    {23, 20},     {24, 21},     {185, 182},
        {247, 244}, {515, 512}, {517, 512}, {65535, 512}, {65536, 512}, {~0ULL, 512},
    };
    for (auto [mtu, payload] : cases)
        EXPECT_EQ(mtu_payload(mtu), payload) << mtu;
}

TEST(LocalName, FromTheHint) {
    // The name is "VK-" followed by the hint's four bytes as eight lowercase hex digits.
    EXPECT_EQ(local_name({0x0a, 0x1b, 0x2c, 0x3d}), "VK-0a1b2c3d");
    // Any hint gives the same length: 3 characters of prefix and 8 hex digits.
    EXPECT_EQ(local_name({0xff, 0x00, 0x01, 0x80}).size(), 11u);
    EXPECT_EQ(format_hint(IdentityHint{0xde, 0xad, 0x00, 0x01}), "dead0001");
    // An absent hint prints as "unknown".
    EXPECT_EQ(format_hint(std::nullopt), "unknown");
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
