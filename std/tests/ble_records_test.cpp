// The BLE interface's shared records: text forms of addresses and identities, the GATT
// layout's UUIDs, address kinds, and the peer entries of the configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ble/links/links.hpp"
#include "std/tests/ble_test_util.hpp"

namespace vorlane_std::interfaces::ble {
namespace {

using fixtures::addr;

TEST(BleRecords, AddressesAndIdentitiesPrintInTheirFieldForms) {
    // The 48-bit key is laid out with its most significant byte first, and address_key returns the
    // same number.
    const BleAddress a = addr(0xAABBCCDDEEFF);
    EXPECT_EQ(a.bytes[0], 0xAA);
    EXPECT_EQ(a.bytes[5], 0xFF);
    // The field form is lowercase with no separators. The text form is uppercase with colons, and
    // keeps a leading zero in each group.
    EXPECT_EQ(addr_field(a), "aabbccddeeff");
    EXPECT_EQ(address_text(a), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(address_text(addr(0x0102030A0B0C)), "01:02:03:0A:0B:0C");
    EXPECT_EQ(address_key(a), 0xAABBCCDDEEFFULL);

    BleIdentity id{};
    // i * 17 gives 0x00, 0x11, up to 0xff, so each byte shows as a doubled hex digit. peer_field
    // prints only the first four bytes, and identity_field prints all sixteen.
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(peer_field(id), "00112233");
    EXPECT_EQ(identity_field(id), "00112233445566778899aabbccddeeff");
}

TEST(BleRecords, LayoutUuids) {
    // The four UUIDs of the layout differ only in their last hex digit.
    EXPECT_EQ(uuid_text(BLE_SERVICE_UUID), "37145b00-442d-4a94-917f-8f42c5da28e3");
    EXPECT_EQ(uuid_text(BLE_TX_CHAR_UUID), "37145b00-442d-4a94-917f-8f42c5da28e4");
    EXPECT_EQ(uuid_text(BLE_RX_CHAR_UUID), "37145b00-442d-4a94-917f-8f42c5da28e5");
    EXPECT_EQ(uuid_text(BLE_IDENTITY_CHAR_UUID), "37145b00-442d-4a94-917f-8f42c5da28e6");
    EXPECT_EQ(BLE_SERVICE_UUID.bytes[0], 0x37);
    const std::array<std::uint8_t, 16> on_air = {0xe3, 0x28, 0xda, 0xc5, 0x42, 0x8f, 0x7f, 0x91,
                                                 0x94, 0x4a, 0x2d, 0x44, 0x00, 0x5b, 0x14, 0x37};
    // The form carried over the air is checked against a fixed table.
    EXPECT_EQ(uuid_on_air(BLE_SERVICE_UUID), on_air);

    // Uppercase digits are accepted.
    EXPECT_EQ(parse_uuid("37145B00-442D-4A94-917F-8F42C5DA28E3"), BLE_SERVICE_UUID);
    // Refused: empty text, missing hyphens, one digit short, a non-hex digit, a wrong separator
    // and one digit too many.
    for (const char* bad :
         {"", "37145b00442d4a94917f8f42c5da28e3", "37145b00-442d-4a94-917f-8f42c5da28e",
          "37145b00-442d-4a94-917f-8f42c5da28eg", "37145b00+442d-4a94-917f-8f42c5da28e3",
          "37145b00-442d-4a94-917f-8f42c5da28e33"})
        EXPECT_FALSE(parse_uuid(bad)) << bad;

    EXPECT_EQ(std::vector<std::string_view>(kBleTxCharFlags.begin(), kBleTxCharFlags.end()),
              (std::vector<std::string_view>{"read", "notify"}));
    EXPECT_EQ(std::vector<std::string_view>(kBleRxCharFlags.begin(), kBleRxCharFlags.end()),
              (std::vector<std::string_view>{"write", "write-without-response"}));
}

TEST(BleRecords, EventVariantsKeepTheirNumbers) {
    // The seven of the message table, then the interface's own two.
    static_assert(std::variant_size_v<decltype(BleEvent::value)> == 9);
    // The variant index is what these tests pin, so reordering the alternatives moves Sighting off
    // 3 and CentralLinkDown off 6.
    BleEvent e{BleEvent::Sighting{}};
    EXPECT_EQ(e.value.index(), 3u);
    e.value = BleEvent::CentralLinkDown{addr(1)};
    EXPECT_EQ(e.value.index(), 6u);

    // An event sent after the main task dropped its receiver goes nowhere, and says so.
    auto [tx, rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    { auto gone = std::move(rx); }
    // The receiver was moved into the block and destroyed at its end, so the send reports Closed
    // instead of queueing.
    EXPECT_EQ(tx.try_send(BleEvent{BleEvent::PeripheralWriteClosed{addr(2)}}),
              channel::SendResult::Closed);
}

TEST(BleAddressKind, FromBluezAddressType) {
    struct Case {
        const char* type;
        std::uint64_t address;
        BleAddressKind kind;
    };
    // For "random", the top two bits of the first byte decide: 11 is static, 01 is resolvable, and
    // 00 and 10 are non-resolvable. "public" and "br/edr" give Public whatever the bits. The type
    // is matched exactly, so a capital letter, empty text or a trailing space gives Unknown.
    const Case cases[] = {
        {"random", 0xC00000000001, BleAddressKind::RandomStatic},
        {"random", 0x400000000001, BleAddressKind::RandomResolvable},
        {"random", 0x000000000001, BleAddressKind::RandomNonResolvable},
        {"random", 0x800000000001, BleAddressKind::RandomNonResolvable},
        {"public", 0xC00000000001, BleAddressKind::Public},
        {"br/edr", 0x400000000001, BleAddressKind::Public},
        {"Random", 0xC00000000001, BleAddressKind::Unknown},
        {"", 0x000000000001, BleAddressKind::Unknown},
        {"random ", 0x400000000001, BleAddressKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(address_kind_from_type(c.type, addr(c.address)), c.kind)
            << c.type << " " << std::hex << c.address;
    // 0xC0 has both top bits set, while 0xBF has only the highest one.
    EXPECT_TRUE(is_static_random(addr(0xC00000000000)));
    EXPECT_FALSE(is_static_random(addr(0xBFFFFFFFFFFF)));
}

TEST(BlePeerEntries, ParsesAddressesAndIdentities) {
    const BlePeerEntry a = BlePeerEntry::address(addr(0xAABBCCDDEEFF));
    const BlePeerEntry id = BlePeerEntry::identity_prefix({0x0a, 0x1b, 0x2c, 0x3d});
    struct Case {
        const char* entry;
        BlePeerEntry expect;
    };
    // Separators may be colons or hyphens, mixed, and surrounding blanks are trimmed. Eight hex
    // digits give an identity prefix, and thirty-two give the same prefix from their first four
    // bytes. Bare twelve-character text is read as six two-character groups, so "+AABBCCDDEEF"
    // becomes 0x0A, 0xAB, 0xBC, 0xCD, 0xDE and 0xEF.
    const Case cases[] = {
        {"aa:bb:cc:dd:ee:ff", a},
        {"AABBCCDDEEFF", a},
        {"aa-bb-cc-dd-ee-ff", a},
        {"  aa:BB-cc:dd:ee:ff\t", a},
        {"0a1b2c3d", id},
        {"0A1B2C3D00112233445566778899aabb", id},
        // The usual unsigned parser takes a "+" and any number of leading zeros.
        {"+a:bb:cc:dd:ee:00ff", BlePeerEntry::address(addr(0x0ABBCCDDEEFF))},
        {"+AABBCCDDEEF", BlePeerEntry::address(addr(0x0AABBCCDDEEF))},
        {"1:2:3:4:5:6", BlePeerEntry::address(addr(0x010203040506))},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> entries = {c.entry};
        // The list name only shows up in the error text.
        auto r = parse_ble_peer_entries("initiate_only", entries);
        ASSERT_TRUE(r) << c.entry;
        ASSERT_EQ(r->size(), 1u) << c.entry;
        EXPECT_EQ((*r)[0], c.expect) << c.entry;
    }
    // The low bit of the first byte tells the two kinds apart: 0 for an address, 1 for an identity
    // prefix.
    EXPECT_EQ(a.bytes()[0] & 1, 0);
    EXPECT_EQ(id.bytes()[0] & 1, 1);
    EXPECT_TRUE(id.matches_hint({0x0a, 0x1b, 0x2c, 0x3d}));
    // An identity prefix never matches an address, even one starting with the same four bytes.
    EXPECT_FALSE(id.matches_address(addr(0x0a1b2c3d0000)));

    // Blank and all-space entries are skipped, and the others keep their order.
    const std::vector<std::string> list = {"", "  ", "0a1b2c3d", "aa:bb:cc:dd:ee:ff"};
    auto r = parse_ble_peer_entries("accept_only", list);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<BlePeerEntry>{id, a}));
}

TEST(BlePeerEntries, RefusesWhatIsNeither) {
    // Each bad entry follows a good one, so a single bad entry fails the whole list. The bad
    // entries cover wrong digit counts, wrong group counts, an empty group, a group above 0xff, a
    // bare sign, a minus sign, non-hex digits and a plain word.
    for (const char* bad :
         {"0a1b2c3d4e", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aa:bb::dd:ee:ff",
          "1ff:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:+", "-a:bb:cc:dd:ee:ff", "0a1b2c3g", "AABBCCDDEEGG",
          "aabbccddeeff0", "peer"}) {
        const std::vector<std::string> entries = {"0a1b2c3d", bad};
        auto r = parse_ble_peer_entries("accept_only", entries);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(fmt::format("{}", r.error()),
                  fmt::format("BLEInterface accept_only entry '{}' is neither a BLE address "
                              "(AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer identity (8 or 32 "
                              "hex digits)",
                              bad));
    }
    const std::vector<std::string> spaced = {" 0a1b2c3d4e "};
    // The error keeps the entry as written, blanks included, not the trimmed text.
    EXPECT_EQ(parse_ble_peer_entries("initiate_only", spaced).error().entry, " 0a1b2c3d4e ")
        << "the entry as written";
}

TEST(BlePeerEntries, CountText) {
    // Zero means no limit and reads "any"; any other count is printed with "peer(s)".
    EXPECT_EQ(peer_count_text(0), "any");
    EXPECT_EQ(peer_count_text(1), "1 peer(s)");
    EXPECT_EQ(peer_count_text(12), "12 peer(s)");
}

}  // namespace
}  // namespace vorlane_std::interfaces::ble
