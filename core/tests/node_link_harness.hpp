// Two node cores on one wire, "a" opening links to a destination that "b" registered, with
// small helpers to classify frames, craft hostile ones and read the log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/src/log.hpp"
#include "core/tests/node_sim.hpp"

namespace vorlane_core::test {

inline PacketType frame_type(ByteView f) {
    return static_cast<PacketType>(f[0] & 0x03);
}
inline std::uint8_t frame_context(ByteView f) {
    return f[(f[0] & 0x40) ? kHeader2Size - 1 : kHeader1Size - 1];
}
inline bool is_link_proof(const NodeSim::Frame& f) {
    return frame_type(f.bytes) == PacketType::Proof && frame_context(f.bytes) == 0xFF;
}
inline bool is_packet_proof(const NodeSim::Frame& f) {
    return frame_type(f.bytes) == PacketType::Proof && frame_context(f.bytes) == 0x00;
}
inline bool is_link_request(const NodeSim::Frame& f) {
    return frame_type(f.bytes) == PacketType::LinkRequest;
}
inline bool has_context(const NodeSim::Frame& f, PacketContext c) {
    return frame_context(f.bytes) == static_cast<std::uint8_t>(c);
}

// A packed header-1 packet to a link id.
inline Bytes link_packet(const LinkId& link_id, PacketType type, std::uint8_t context,
                         ByteView payload) {
    // Sized up front: growing a two-byte vector draws a spurious array-bounds warning at -O2.
    Bytes out;
    out.reserve(kHeader1Size + payload.size());
    out.push_back(static_cast<std::uint8_t>(0x0C | static_cast<std::uint8_t>(type)));
    out.push_back(0);
    out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
    out.push_back(context);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Destination link_destination_for(const Identity& identity, std::uint8_t proof) {
    Destination d =
        *Destination::create(identity, Direction::In, DestinationType::Single, "test", {"link"});
    d.proof_strategy = proof;
    return d;
}

struct LinkPair {
    NodeSim sim;
    NodeSim::Node& a;
    NodeSim::Node& b;
    Identity identity;
    Destination destination;

    explicit LinkPair(std::uint8_t proof = kProveNone, NodeCoreConfig ca = {},
                      NodeCoreConfig cb = {})
        : a(sim.add_node("a", std::move(ca))),
          b(sim.add_node("b", std::move(cb))),
          identity(Identity::from_rng(*b->rng)),
          destination(link_destination_for(identity, proof)) {
        sim.connect(a, 1, b, 1);
        b->register_destination(destination);
    }

    // Opens a link from a; the request is on the wire, not yet delivered.
    LinkId open() {
        auto r = a->open_link(destination.hash, identity.ed25519_public());
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        sim.take(a, std::move(r->output));
        return r->link_id;
    }
    LinkId establish() {
        const LinkId id = open();
        sim.settle();
        return id;
    }
    Link& link_at(NodeSim::Node& n, const LinkId& id) { return *n->links.at(id); }
};

// Every table of a node that a link leaves an entry in.
inline void expect_no_link_trace(NodeCore& n, const std::set<DestinationHash>& local) {
    EXPECT_TRUE(n.links.empty());
    EXPECT_TRUE(n.link_retries.empty());
    EXPECT_TRUE(n.link_aliases.empty());
    EXPECT_TRUE(n.link_origins.empty());
    EXPECT_TRUE(n.channel_receipts.empty());
    EXPECT_TRUE(n.pending_requests.empty());
    EXPECT_EQ(n.transport.local_destinations, local);
}
// Two node cores on one wire, "a" sending to Single destinations that "b" registers under
// `identity`, once a has learned their paths (and with them their keys).
struct DestinationPair {
    NodeSim sim;
    NodeSim::Node& a = sim.add_node("a");
    NodeSim::Node& b = sim.add_node("b");
    Identity identity = Identity::from_rng(*b->rng);

    DestinationPair() { sim.connect(a, 1, b, 1); }

    Destination single(std::string_view aspect, std::uint8_t proof = kProveNone) {
        Destination d = *Destination::create(identity, Direction::In, DestinationType::Single,
                                             "test", {aspect});
        d.proof_strategy = proof;
        return d;
    }
    DestinationHash registered(Destination d) {
        const DestinationHash h = d.hash;
        b->register_destination(std::move(d));
        return h;
    }
    // a asks for the path and b answers with a fresh announce.
    void learn_path(const DestinationHash& h) {
        sim.take(a, a->request_path(h));
        sim.advance(1'000);
        ASSERT_TRUE(a->transport.has_path(h));
    }
};

// Collects the text lines of the given targets, at every level, while it lives.
class LogCapture : public log::TextSink {
public:
    explicit LogCapture(std::initializer_list<std::string_view> targets) {
        for (auto t : targets) {
            log::Target& target = log::target(t);
            saved_.emplace_back(&target, target.level());
            target.set_level(log::Level::Trace);
        }
    }
    ~LogCapture() override {
        for (auto [target, level] : saved_)
            target->set_level(level);
    }

    static std::shared_ptr<LogCapture> install(std::initializer_list<std::string_view> targets) {
        auto c = std::make_shared<LogCapture>(targets);
        log::set_text_sink(c);
        return c;
    }

    void write(std::string_view, log::Level, std::string_view message) override {
        lines.emplace_back(message);
    }
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    std::vector<std::string> lines;

private:
    std::vector<std::pair<log::Target*, log::Level>> saved_;
};

// Installs a capture for one test and takes it out again.
struct LogCaptureGuard {
    std::shared_ptr<LogCapture> capture;
    explicit LogCaptureGuard(std::initializer_list<std::string_view> targets)
        : capture(LogCapture::install(targets)) {}
    ~LogCaptureGuard() { log::set_text_sink(nullptr); }
    LogCapture* operator->() const { return capture.get(); }
};

}  // namespace vorlane_core::test
