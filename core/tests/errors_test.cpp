/*
 * Pins the exact display text, the debug form and, for transport errors, the one-byte code of each
 * send and request error, plus the shared helpers that name an interface and print a hash in hex.
 * Each test walks a table of cases and formats every value with fmt's "{}" and "{:?}" specifiers,
 * so any change to wording, spacing or code numbering fails here. The last test checks when
 * interface_ref uses a name from the map and when it falls back to a numbered form or "None".
 */
#include <gtest/gtest.h>

#include "core/src/errors.hpp"

using namespace vorlane_core;

namespace {

// Transport errors carry a one-byte code as well as two texts. A wrapped packet or announce error
// shows its inner kind inside the debug form, as in PacketError(TooShort).
TEST(TransportSendError, TextsDebugFormsAndCodes) {
    struct Case {
        TransportSendError e;
        std::uint8_t code;
        const char* text;
        const char* debug;
    };
    // The packet_too_large case shows that the excess is worked out, not passed in: app_data 333
    // against a budget of 332 prints as 1 B over.
    const Case cases[] = {
        {TransportSendError::pacing_delay(1500), 14, "pacing delay, ready at 1500 ms",
         "PacingDelay { ready_at_ms: 1500 }"},
        {TransportSendError::no_path(), 13, "no path to destination", "NoPath"},
        {PacketError::TooShort, 15, "packet error: packet too short", "PacketError(TooShort)"},
        {AnnounceError(AnnounceErrorKind::HashMismatch), 4,
         "announce error: Destination hash mismatch", "AnnounceError(HashMismatch)"},
        {AnnounceError(AnnounceErrorKind::PayloadTooShort), 0,
         "announce error: Announce payload too short", "AnnounceError(PayloadTooShort)"},
        {AnnounceError(AnnounceErrorKind::ExplicitHashCannotAnnounce), 12,
         "announce error: Explicit-hash destinations cannot be announced",
         "AnnounceError(ExplicitHashCannotAnnounce)"},
        {AnnounceError::packet_too_large(500, 500, 333, 332), 9,
         "announce error: Announce is 500 B against a 500 B MTU: app_data is 333 B of a 332 B "
         "budget (1 B over)",
         "AnnounceError(PacketTooLarge { packed: 500, mtu: 500, app_data: 333, budget: 332 })"},
        {AnnounceError::pack(PacketError::PayloadTooLarge), 10,
         "announce error: Failed to pack announce packet: payload too large",
         "AnnounceError(Pack(PayloadTooLarge))"},
    };
    for (const auto& c : cases) {
        // The case's text is streamed after a failed code check, so the report names the row that
        // broke.
        EXPECT_EQ(c.e.code(), c.code) << c.text;
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
        EXPECT_EQ(fmt::format("{:?}", c.e), c.debug);
    }
    // 255 differs from every code in the table above, which run from 0 to 15.
    EXPECT_EQ(kSendSuccessCode, 255);
    // Each announce kind keeps its own code when wrapped.
    for (std::uint8_t k = 0; k < kAnnounceErrorKinds; ++k)
        EXPECT_EQ(TransportSendError(AnnounceErrorKind{k}).code(), k);
}

// Node errors carry no code, only texts. Pacing delay is the one kind built by a factory with a
// value; every other kind converts straight from the enum brought in by using enum.
TEST(NodeSendError, TextsAndDebugForms) {
    struct Case {
        NodeSendError e;
        const char* text;
        const char* debug;
    };
    using enum NodeSendErrorKind;
    // These texts must stay exact, since the test compares whole strings.
    const Case cases[] = {
        {NoPath, "no path to destination", "NoPath"},
        {TooLarge, "data too large for single packet", "TooLarge"},
        {NoLink, "no link available", "NoLink"},
        {LinkFailed, "link failed", "LinkFailed"},
        {Busy, "busy", "Busy"},
        // No blank before "ms", unlike the transport's text.
        {NodeSendError::pacing_delay(1500), "pacing delay until 1500ms",
         "PacingDelay { ready_at_ms: 1500 }"},
        {EncryptionFailed, "encryption failed", "EncryptionFailed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
        EXPECT_EQ(fmt::format("{:?}", c.e), c.debug);
    }
}

TEST(LinkRequestError, TextsAndDebugForms) {
    using enum LinkRequestError;
    // Each row is a plain tuple, unpacked below with structured bindings into the value, its
    // display text and its debug form.
    const std::tuple<LinkRequestError, const char*, const char*> cases[] = {
        {LinkNotFound, "link not found", "LinkNotFound"},
        {LinkNotActive, "link not active", "LinkNotActive"},
        {PayloadTooLarge, "payload exceeds link MDU", "PayloadTooLarge"},
        {RequestNotFound, "request not found", "RequestNotFound"},
        {EncryptionFailed, "packet encryption failed", "EncryptionFailed"},
        {EncodingFailed, "msgpack encoding failed", "EncodingFailed"},
    };
    for (const auto& [e, text, debug] : cases) {
        EXPECT_EQ(fmt::format("{}", e), text);
        EXPECT_EQ(fmt::format("{:?}", e), debug);
    }
    // One line covers ResourceSourceError: the display form of one value and the debug form of
    // another, joined by a literal separator.
    EXPECT_EQ(fmt::format("{} / {:?}", ResourceSourceError::LengthChanged,
                          ResourceSourceError::Unavailable),
              "resource source length changed / Unavailable");
}

// interface_ref looks the id up in the map each time it is called. So naming 7 after the first
// call changes the result for 7, while 8 stays unnamed and keeps the numbered fallback.
TEST(SharedTexts, InterfaceReferencesAndHashes) {
    InterfaceNames names;
    EXPECT_EQ(interface_ref(7, names), "iface:7");
    names[7] = "TCP uplink";
    EXPECT_EQ(interface_ref(7, names), "TCP uplink");
    EXPECT_EQ(interface_ref(8, names), "iface:8");
    EXPECT_EQ(interface_ref(7), "iface:7");
    EXPECT_EQ(interface_ref(std::optional<std::uint64_t>{7}, names), "TCP uplink");
    // An absent optional prints None, whatever the map holds.
    EXPECT_EQ(interface_ref(std::nullopt, names), "None");
    // The largest 64-bit id prints in full as an unsigned decimal.
    EXPECT_EQ(interface_ref(UINT64_MAX), "iface:18446744073709551615");

    // to_hex writes two lowercase digits per byte and keeps the leading zero, so 0x0A gives "0a".
    const std::uint8_t one = 0x0A;
    EXPECT_EQ(to_hex(ByteView(&one, 1)), "0a");
    // A hash formats as its bytes in lowercase hex. Giving the first byte a value apart from the
    // fill shows that printing starts at bytes[0].
    DestinationHash h;
    h.bytes.fill(0xAB);
    h.bytes[0] = 0x0A;
    EXPECT_EQ(fmt::format("{}", h), "0aababababababababababababababab");
}

}  // namespace
