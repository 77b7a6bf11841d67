// The sending side of a node's channel, which no node operation offers, for the tests, fuzz
// targets and benchmarks: envelopes put on a link with Channel::send, and the resends its
// channel reports due, each transmission filed under a channel receipt so that its proof
// reaches Channel::mark_delivered.
#pragma once

#include <expected>

#include "core/src/node/node.hpp"

namespace vorlane_core::test {

// One message on the link, with the node's clock; the output carries the packet. Refusals are
// Channel::send's (a link that is not Active counts as Busy and changes nothing).
inline std::expected<NodeOutput, ChannelError> send_channel_message(NodeCore& node,
                                                                    const LinkId& link_id,
                                                                    std::uint16_t msg_type,
                                                                    ByteView data) {
    auto found = node.links.find(link_id);
    if (found == node.links.end() || found->second->state != LinkState::Active)
        return std::unexpected(ChannelErrorKind::Busy);
    Link& link = *found->second;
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

// What the node's tick does for channel retransmissions: every channel polled with the node's
// clock, each resend encrypted, filed under a fresh receipt and sent. Counts the channels that
// asked for their link to be torn down (the link itself is left alone).
inline NodeOutput resend_due_channel_envelopes(NodeCore& node, std::size_t* teardowns = nullptr) {
    const std::uint64_t now = node.now_ms();
    for (auto& [link_id, link] : node.links) {
        if (!link->channel) continue;
        for (auto& action : link->channel->poll_retransmits(now, link->rtt_ms())) {
            if (std::holds_alternative<retransmit::TearDown>(action)) {
                if (teardowns) ++*teardowns;
                continue;
            }
            auto& resend = std::get<retransmit::Resend>(action);
            auto packet =
                link->build_encrypted_packet(resend.packed, PacketContext::Channel, *node.rng);
            if (!packet) continue;
            node.register_channel_receipt(*packet, link_id, resend.sequence, now);
            node.send_link_packet(link_id, std::move(*packet));
        }
    }
    node.all_links_changed();
    return node.process_transport_actions();
}

}  // namespace vorlane_core::test
