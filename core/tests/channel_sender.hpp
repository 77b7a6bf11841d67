// The sending side of a node's channel, which no node operation offers, for the tests, fuzz
// targets and benchmarks: an envelope put on a link with Channel::send and its packet filed
// under a channel receipt, so that its proof reaches Channel::mark_delivered. Resends are the
// node's tick's.
#pragma once

#include <expected>

#include "core/src/node/node.hpp"

namespace vorlane_core::test {

// One message on the link (any id the application knows it by), with the node's clock; the
// output carries the packet. Refusals are Channel::send's (a link that is not Active counts as
// Busy and changes nothing).
inline std::expected<NodeOutput, ChannelError> send_channel_message(NodeCore& node,
                                                                    const LinkId& given,
                                                                    std::uint16_t msg_type,
                                                                    ByteView data) {
    const Link* record = node.get_link(given);
    if (!record || record->state != LinkState::Active)
        return std::unexpected(ChannelErrorKind::Busy);
    const LinkId link_id = record->link_id;
    Link& link = *node.links.at(link_id);
    const std::uint64_t now = node.now_ms();
    Channel& channel = link.channel_mut(link.rtt_ms());
    node.link_changed(link_id);
    auto sent = channel.send(msg_type, data, now, Link::mdu(link.mtu));
    if (!sent) return std::unexpected(sent.error());
    // An Active link always encrypts; were it to fail, the entry's timer resends it.
    if (auto packet =
            link.build_encrypted_packet(sent->packed, PacketContext::Channel, *node.rng)) {
        node.register_channel_receipt(*packet, link_id, sent->sequence, now);
        node.send_link_packet(link_id, std::move(*packet));
    }
    return node.process_transport_actions();
}

}  // namespace vorlane_core::test
