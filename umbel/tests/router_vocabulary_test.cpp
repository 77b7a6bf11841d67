// The renderings that log lines show of the router's words, as goldens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umbel/src/router/vocabulary.hpp"
#include "umbel/tests/message_fixture.hpp"

namespace vorlane_umbel {
namespace {

using vorlane_core::LinkId;
using vorlane_core::ResourceError;
using vorlane_core::ResourceErrorKind;

using vorlane_umbel::test::dest;

// Builds a message id whose first byte differs per case and whose last byte is 2, so a rendering
// that dropped, reversed or shortened the bytes would not match `id_text`. The other bytes keep
// the type's default, which the expected text takes to be zero.
MessageId id_of(std::uint8_t first) {
    MessageId id;
    id.bytes[0] = first;
    id.bytes[31] = 2;
    return id;
}

// "[first, 0, 0, …, 0, 2]".
std::string id_text(std::uint8_t first) {
    // The loop writes thirty zeros for positions 1 to 30, so with the first byte and the closing 2
    // the list has 32 elements, one per id byte.
    std::string s = fmt::format("[{}", first);
    for (int i = 1; i < 31; ++i)
        s += ", 0";
    return s + ", 2]";
}

// The goldens fix the form. There is always a decimal point with at least one digit after it
// ("1.0"), and there is no exponent at either end of the range: 1.5e20 becomes 21 digits then
// ".0", and 1e-7 becomes seven decimals. Only the digits the value needs are printed ("123.456").
TEST(RouterVocabulary, FloatsAreDecimalWithoutExponent) {
    const std::vector<std::pair<double, std::string>> doubles = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {1e-7, "0.0000001"},
        {1.5e20, "150000000000000000000.0"},
        {-2.5e-5, "-0.000025"},
        {1791397216.0, "1791397216.0"},
        {123.456, "123.456"}};
    // Streaming the expected text labels which case failed.
    for (const auto& [v, text] : doubles)
        EXPECT_EQ(debug_float(v), text) << text;
    // The float cases require the float overload to pick its shortest digits at float precision.
    // 0.1f widened to double would print as 0.10000000149011612.
    EXPECT_EQ(debug_float(0.1f), "0.1");
    EXPECT_EQ(debug_float(1e-6f), "0.000001");
    EXPECT_EQ(debug_float(1.0f), "1.0");
}

// An error that wraps another renders as its kind's name with the inner error in parentheses,
// nesting as deep as the wrapping goes (Node(Resource(Timeout))). A plain kind renders as its bare
// name, and a kind with fields renders them struct-style. The `{:?}` case shows the debug spec
// gives the same text.
TEST(RouterVocabulary, ErrorsRenderWithTheirPayloads) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fmt::format("{}",
                     RouterError::node(DeliveryError::plain(DeliveryError::Kind::ProofFailed))),
         "Node(ProofFailed)"},
        {fmt::format("{}", RouterError::node(DeliveryError::resource(ResourceErrorKind::Timeout))),
         "Node(Resource(Timeout))"},
        {fmt::format("{}", RouterError::plain(RouterError::Kind::NotFound)), "NotFound"},
        {fmt::format("{:?}", RouterError::propagation(PropagationError::Decryption)),
         "Propagation(Decryption)"},
        {fmt::format("{}", RouterError::message(MessageError::TooShort)), "Message(TooShort)"},
        {fmt::format("{}", RouterError::propagation_transport(PropagationUploadError::request(
                               vorlane_core::LinkRequestError::LinkNotActive))),
         "PropagationTransport(Request(LinkNotActive))"},
        {fmt::format("{}", RouterError::paper(PaperError::InvalidBase64)), "Paper(InvalidBase64)"},
        {fmt::format("{}", RouterError::stamp(StampError::InvalidCost)), "Stamp(InvalidCost)"},
        {fmt::format("{}", RouterError::plain(RouterError::Kind::CorruptSnapshot)),
         "CorruptSnapshot"},
        {fmt::format("{}", DeliveryError::limit_exceeded(500, 400)),
         "DeliveryLimitExceeded { size: 500, limit: 400 }"},
        {fmt::format("{}", DeliveryError::plain(DeliveryError::Kind::InvalidDeliveryDestination)),
         "InvalidDeliveryDestination"},
        {fmt::format("{}", DeliveryError::destination(vorlane_core::DestinationError::NoIdentity)),
         "Destination(NoIdentity)"},
        {fmt::format("{}", DeliveryError::send(vorlane_core::NodeSendErrorKind::NoPath)),
         "Send(NoPath)"},
        {fmt::format("{}", ReceiveError::plain(ReceiveError::Kind::ResourceSequence)),
         "ResourceSequence"},
        {fmt::format("{}", ReceiveError::message(MessageError::InvalidFormat)),
         "Message(InvalidFormat)"},
        {fmt::format("{}", ReceiveError::resource(ResourceError(ResourceErrorKind::Cancelled))),
         "Resource(Cancelled)"},
        {fmt::format("{}",
                     PropagationUploadError::plain(PropagationUploadError::Kind::UnknownNode)),
         "UnknownNode"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

// Enum states render as their names. Records render struct-style: an optional becomes Some(x) or
// None, a float takes `debug_float`'s form ("0.25", "0.0"), and bytes become a list of decimal
// numbers (Some([1, 2])).
TEST(RouterVocabulary, StatesAndRecords) {
    EXPECT_EQ(fmt::format("{}", MessageState::AwaitingCollection), "AwaitingCollection");
    EXPECT_EQ(fmt::format("{}", MessageState::Failed), "Failed");
    EXPECT_EQ(sync_state_name(sync_state::kNoAccess), "NoAccess");
    // A sync state with no name falls back to its number in decimal, so 0x42 renders as "66".
    EXPECT_EQ(sync_state_name(0x42), "66");
    EXPECT_EQ(fmt::format("{}", PropagationSyncStatus{sync_state::kReceiving, 0.25f, 1200}),
              "PropagationSyncStatus { state: Receiving, progress: 0.25, transfer_size: "
              "Some(1200) }");
    EXPECT_EQ(fmt::format("{}", PropagationSyncStatus{sync_state::kIdle, 0.0f, std::nullopt}),
              "PropagationSyncStatus { state: Idle, progress: 0.0, transfer_size: None }");
    EXPECT_EQ(fmt::format("{}", PropagationSyncResult{3, 1}),
              "PropagationSyncResult { received: 3, duplicates: 1 }");
    EXPECT_EQ(fmt::format("{}", DeliveryAnnounce{Bytes{1, 2}, 8, false}),
              "DeliveryAnnounce { display_name: Some([1, 2]), stamp_cost: Some(8), "
              "compression_supported: false }");
}

TEST(RouterVocabulary, EveryEventRenders) {
    // A link id renders as lowercase hex of its bytes, as the LinkId(abab…) goldens below show.
    LinkId link;
    link.bytes.fill(0xab);
    InboundStampRequest inbound{id_of(1), {}, 9};
    // The stamp is zeroed explicitly so that it renders as the fixed `zeros32` list.
    inbound.stamp.fill(0);
    // Inside events, a zeroed stamp and a value-initialized transient id both render as this
    // decimal list of 32 zeros, unlike the hex form their own debug strings use.
    const std::string zeros32 = [] {
        std::string s = "[0";
        for (int i = 1; i < 32; ++i)
            s += ", 0";
        return s + "]";
    }();
    // Each event renders as its name. A one-field event wraps its payload in parentheses, and a
    // many-field event is rendered struct-style. Message ids inside events are decimal byte lists;
    // `Duplicate` carries the raw bytes yet renders them the same way.
    const std::vector<std::pair<RouterEvent, std::string>> cases = {
        {router_event::MessageQueued{id_of(1)}, "MessageQueued(" + id_text(1) + ")"},
        {router_event::MessageState{id_of(7), MessageState::Delivered},
         "MessageState { message_id: " + id_text(7) + ", state: Delivered }"},
        {router_event::InboundRejected{DeliveryMethod::Direct,
                                       ReceiveError::plain(ReceiveError::Kind::ResourceTooLarge)},
         "InboundRejected { method: Direct, reason: ResourceTooLarge }"},
        {router_event::DirectLinkEstablished{dest(0x11), link, false},
         "DirectLinkEstablished { destination: Some(DestinationHash(" + std::string(32, '1') +
             ")), link_id: LinkId(abababababababababababababababab), is_initiator: false }"},
        {router_event::DirectLinkEstablished{std::nullopt, link, true},
         "DirectLinkEstablished { destination: None, link_id: "
         "LinkId(abababababababababababababababab), is_initiator: true }"},
        {router_event::Duplicate{id_of(3).bytes}, "Duplicate(" + id_text(3) + ")"},
        {router_event::DeliveryMethodFallback{id_of(4), DeliveryMethod::Opportunistic,
                                              DeliveryMethod::Direct, 431},
         "DeliveryMethodFallback { message_id: " + id_text(4) +
             ", requested: Opportunistic, chosen: Direct, packed_len: 431 }"},
        // An announce without app data: the decoder's defaults.
        {router_event::PeerAnnounced{dest(0x22), *DeliveryAnnounce::decode({})},
         "PeerAnnounced { destination: DestinationHash(" + std::string(32, '2') +
             "), announce: DeliveryAnnounce { display_name: None, stamp_cost: None, "
             "compression_supported: true } }"},
        {router_event::InvalidSignature{id_of(5)}, "InvalidSignature(" + id_text(5) + ")"},
        {router_event::InvalidStamp{id_of(6)}, "InvalidStamp(" + id_text(6) + ")"},
        {router_event::ResourceBuildPending{id_of(8)}, "ResourceBuildPending(" + id_text(8) + ")"},
        {router_event::StampPending{DeliveryStampRequest{id_of(9), 12}},
         "StampPending(DeliveryStampRequest { message_id: " + id_text(9) + ", target_cost: 12 })"},
        {router_event::InboundStampPending{inbound},
         "InboundStampPending(InboundStampRequest { message_id: " + id_text(1) +
             ", stamp: " + zeros32 + ", target_cost: 9 })"},
        {router_event::PropagationStampPending{PropagationStampRequest{id_of(2), {}, 16}},
         "PropagationStampPending(PropagationStampRequest { message_id: " + id_text(2) +
             ", transient_id: " + zeros32 + ", target_cost: 16 })"},
        {router_event::PropagationSyncState{{sync_state::kComplete, 1.0f, 99}},
         "PropagationSyncState(PropagationSyncStatus { state: Complete, progress: 1.0, "
         "transfer_size: Some(99) })"},
        {router_event::PropagationSyncComplete{{5, 2}},
         "PropagationSyncComplete(PropagationSyncResult { received: 5, duplicates: 2 })"},
        {router_event::PersistenceRequested{}, "PersistenceRequested"},
    };
    for (const auto& [event, want] : cases)
        EXPECT_EQ(fmt::format("{}", event), want);

    // The received message is not checked against a literal. Its rendering is whatever
    // Message::debug_string gives, and the event only adds the MessageReceived( ) wrapper around
    // it.
    Message m;
    m.method = DeliveryMethod::Opportunistic;
    const std::string received = fmt::format("{}", RouterEvent{router_event::MessageReceived{m}});
    EXPECT_EQ(received, "MessageReceived(" + m.debug_string() + ")");
}

}  // namespace
}  // namespace vorlane_umbel
