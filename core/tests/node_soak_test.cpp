// Two node cores on one manual clock over a wire that loses, duplicates and reorders 5 % of
// the frames each, for the better part of an hour of node time: thousands of links opened and
// closed by either end (some retried under fresh keys, some never answered, some falling
// silent until they go stale), hundreds of resources and requests, channel messages both ways,
// each node driven by its own tick alone. Every byte handed to an application is checked
// against what its sender made and nothing arrives twice; every link is closed exactly once
// at each end; and at the end every table is back to the size it started at.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <set>

#include "core/src/msgpack.hpp"
#include "core/tests/channel_sender.hpp"
#include "core/tests/node_link_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// Seeds both the simulator (its wire faults and, through it, each node's random source) and the
// scenario's own rng_, so a failing run replays exactly.
constexpr std::uint64_t kSeed = 0x50A4;
// run() opens this many links, one per kOpenEveryMs, so the opening phase lasts about 2,000 × 400
// = 800,000 ms of node time before the 300,000 ms wind-down.
constexpr std::size_t kOpenings = 2'000;
// One opening per this much node time; the driver acts once per step.
constexpr std::uint64_t kOpenEveryMs = 400;
// Each step moves the clock this far and then reacts to the events, so a new opening comes every
// fourth step.
constexpr std::uint64_t kStepMs = 100;

// The tables a link, a request, a resource or a receipt leaves entries in.
struct TableSizes {
    std::size_t links, aliases, origins, retries, receipts, requests, request_resources,
        response_resources, local_destinations;
    // A snapshot of the table sizes: run() takes one per node before the first opening, and
    // check() compares it with a fresh one at the end.
    explicit TableSizes(const NodeCore& n)
        : links(n.links.size()),
          aliases(n.link_aliases.size()),
          origins(n.link_origins.size()),
          retries(n.link_retries.size()),
          receipts(n.channel_receipts.size()),
          requests(n.pending_requests.size()),
          request_resources(n.request_resources.size()),
          response_resources(n.response_resources.size()),
          local_destinations(n.transport.local_destinations.size()) {}
    bool operator==(const TableSizes&) const = default;
};

// Lets gtest print both snapshots when the EXPECT_EQ in check() fails.
std::ostream& operator<<(std::ostream& os, const TableSizes& t) {
    return os << "links=" << t.links << " aliases=" << t.aliases << " origins=" << t.origins
              << " retries=" << t.retries << " receipts=" << t.receipts
              << " requests=" << t.requests << " request_resources=" << t.request_resources
              << " response_resources=" << t.response_resources
              << " local_destinations=" << t.local_destinations;
}

// Payloads that say where they came from: a stream, an index within it, and a body that
// follows from both, so a receiver can tell a corrupt, repeated or misplaced one.
struct Stamp {
    // Drawn from next_stream_, which both nodes share, so no two openings or responders ever use
    // the same stream.
    std::uint64_t stream = 0;
    // Channel messages use 0, 1, 2… in order. Requests use 1,000 plus the count left (1002, then
    // 1001), a resource 2,000 and a request resource 3,000, so their (stream, index) pairs never
    // clash.
    std::uint32_t index = 0;
};

// Mixes stream, index and position into one byte, so a body built for another stamp, or shifted by
// one position, is unlikely to pass read_stamp.
std::uint8_t body_byte(const Stamp& s, std::size_t i) {
    std::uint64_t x = s.stream * 0x9E3779B97F4A7C15ull + s.index * 0xBF58476D1CE4E5B9ull + i;
    x ^= x >> 29;
    x *= 0x94D049BB133111EBull;
    return static_cast<std::uint8_t>(x >> 56);
}

// An 8-byte stream followed by a 4-byte index, both big-endian.
constexpr std::size_t kStampSize = 12;

// For stream 1, index 2 and body_len 3: fifteen bytes, with 01 in byte 7, 02 in byte 11, then
// body_byte for positions 0, 1 and 2.
Bytes stamped(const Stamp& s, std::size_t body_len) {
    Bytes out(kStampSize + body_len);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(s.stream >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<std::uint8_t>(s.index >> (24 - 8 * i));
    for (std::size_t i = 0; i < body_len; ++i)
        out[kStampSize + i] = body_byte(s, i);
    return out;
}

// The stamp of an intact payload; none for a corrupt one.
std::optional<Stamp> read_stamp(ByteView data) {
    // Shorter than a header: treated as corrupt. A bare header with no body is accepted.
    if (data.size() < kStampSize) return std::nullopt;
    Stamp s;
    for (int i = 0; i < 8; ++i)
        s.stream = (s.stream << 8) | data[i];
    for (int i = 0; i < 4; ++i)
        s.index = (s.index << 8) | data[8 + i];
    // Every body byte is recomputed from the header just read, so one flipped or misplaced byte
    // rejects the whole payload.
    for (std::size_t i = kStampSize; i < data.size(); ++i)
        if (data[i] != body_byte(s, i - kStampSize)) return std::nullopt;
    return s;
}

// A request or response value: the stamped payload as one MessagePack bin.
Bytes bin_value(ByteView payload) {
    Bytes out;
    msgpack::write_bin(out, payload);
    return out;
}
std::optional<Stamp> read_bin_stamp(ByteView value) {
    std::size_t pos = 0;
    auto bin = msgpack::read_bin(value, pos);
    // Trailing bytes after the bin also count as corrupt; the value must be exactly one bin.
    if (!bin || pos != value.size()) return std::nullopt;
    return read_stamp(*bin);
}
// What b answers on "/big" to a request stamped `s`: too large for a packet.
Bytes big_answer(const Stamp& s) {
    // index % 4 picks a body of 2,000, 3,500, 5,000 or 6,500 bytes. Request 1001 gets 3,500 and
    // request 1002 gets 5,000.
    return bin_value(stamped(s, 2'000 + (s.index % 4) * 1'500));
}

NodeCoreConfig soak_config() {
    NodeCoreConfig c;
    // Silent links are found stale within seconds rather than minutes.
    c.keepalive_interval = 5;
    // 1,048,576 bytes, well above the largest resource sent here (12,000 body bytes plus the
    // stamp).
    c.max_incoming_resource_size = 1 << 20;
    return c;
}

// Drives the scenario: a opens every link toward b's destination, both ends send stamped traffic,
// and the events each step collects are checked against what the sender made.
class Soak {
public:
    // Unanswered openings target nobody_ instead of b. FirstRequestLost loses a's first link
    // request on purpose. A FallsSilent link loses every frame carrying its id after it is
    // established, and drive() never closes it.
    enum class Kind { Plain, FirstRequestLost, Unanswered, FallsSilent };

    // Members are initialised in declaration order. identity_ draws from b's random source, so b_
    // must come first. a_ and b_ are references into the simulator's deque, which keeps them valid
    // as nodes are added.
    Soak()
        : sim_(kSeed),
          a_(sim_.add_node("a", soak_config())),
          b_(sim_.add_node("b", soak_config())),
          identity_(Identity::from_rng(*b_->rng)),
          destination_(link_destination_for(identity_, kProveNone)),
          rng_(kSeed) {
        // Each copy is lost, doubled or held back with a 5 % chance. Arrival is 5 to 25 ms after
        // sending, or 60 ms later still when reordered.
        sim_.connect(a_, 1, b_, 1,
                     WireFaults{.drop = 0.05,
                                .duplicate = 0.05,
                                .reorder = 0.05,
                                .delay_ms = 5,
                                .jitter_ms = 20,
                                .reorder_delay_ms = 60});
        // b accepts every resource a offers.
        destination_.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
        b_->register_destination(destination_);
        // b answers both paths itself in on_b_event.
        const RequestPolicy all{RequestPolicy::Kind::AllowAll, {}};
        b_->register_request_handler(destination_.hash, "/echo", all);
        b_->register_request_handler(destination_.hash, "/big", all);
        // Unanswered openings go to this hash; check() expects none of them to be established.
        nobody_.bytes.fill(0x6E);
        // Checked for every copy before the wire's own faults.
        sim_.drop_if = [this](const NodeSim::Frame& f) { return deliberately_lost(f); };
    }

    void run() {
        start_a_ = std::make_unique<TableSizes>(*a_);
        start_b_ = std::make_unique<TableSizes>(*b_);
        std::uint64_t next_open = 0;
        // Openings are timed by the clock, not by the step count, so the schedule stays fixed
        // whatever the step does.
        while (opened_ < kOpenings) {
            if (sim_.now_ms() >= next_open) {
                open_one();
                next_open += kOpenEveryMs;
            }
            step();
        }
        // Whatever is still open is closed by its opener; then the timers run out.
        for (auto& [origin, o] : openings_)
            if (!o.closed && !o.close_sent) close_from_a(o);
        // 3,000 steps with no new work, so that establishment, staleness and request timers all
        // run out.
        for (std::uint64_t spent = 0; spent < 300'000; spent += kStepMs)
            step();
    }

    void check() {
        // Every link must be gone at both ends, including silenced and half-established ones.
        for (auto* n : {&a_, &b_})
            EXPECT_TRUE((*n)->links.empty()) << (*n)->links.size() << " links left";
        EXPECT_EQ(TableSizes(*a_), *start_a_);
        EXPECT_EQ(TableSizes(*b_), *start_b_);

        // Each opening ended once, under the id it was opened with; each link b took part in
        // ended once at b.
        for (const auto& [origin, o] : openings_) {
            // Exactly one LinkClosed per opening at a. A missing close or a second one both fail
            // here.
            EXPECT_EQ(o.closes, 1) << origin.hex();
            if (o.kind == Kind::Unanswered) {
                EXPECT_FALSE(o.established) << origin.hex();
            }
        }
        for (const auto& [id, r] : responders_)
            EXPECT_EQ(r.closes, 1) << id.hex();
        // Every close at b belongs either to an established responder or to an orphan, so no close
        // at b goes unaccounted for.
        EXPECT_EQ(closes_b_, responders_.size() + orphans_b_.size());

        // Everything was exercised, and the bulk of it got through the wire.
        auto reasons = [](const std::map<int, std::size_t>& m) {
            std::string s;
            for (auto [r, n] : m)
                s += fmt::format(" {}:{}", r, n);
            return s;
        };
        const std::string summary = fmt::format(
            "a's close reasons:{}; b's:{}; established {} ({} after a retry); messages {}/{}, "
            "{} retransmits; resources {}/{}; requests {} ({} as resources): {} answered ({} "
            "big), {} timed out; frames {} ({} lost)",
            reasons(close_reasons_a_), reasons(close_reasons_b_), established_,
            established_after_retry_, messages_delivered_, messages_sent_, retransmits_,
            resources_delivered_, resources_sent_, requests_sent_, request_resources_sent_,
            responses_, big_responses_, timeouts_, frames_, frames_lost_);
        // Attaches the summary to every expectation below that fails.
        SCOPED_TRACE(summary);
        EXPECT_EQ(opened_, kOpenings);
        // With 2,000 openings this needs more than 1,200 established, although roughly a tenth are
        // Unanswered.
        EXPECT_GT(established_, kOpenings * 6 / 10);
        EXPECT_GT(established_after_retry_, 100u);
        EXPECT_GT(close_reasons_a_[1], 150u) << "establishment timed out";
        EXPECT_GT(close_reasons_a_[4], 25u) << "went stale";
        EXPECT_GT(close_reasons_a_[5], 100u) << "channel torn down";
        EXPECT_GT(close_reasons_a_[0], 500u) << "closed by a";
        EXPECT_GT(close_reasons_a_[3], 100u) << "closed by b";
        EXPECT_GT(messages_sent_, 3'000u);
        EXPECT_GT(messages_delivered_, messages_sent_ * 8 / 10);
        EXPECT_GT(retransmits_, 100u);
        EXPECT_GT(resources_sent_, 300u);
        EXPECT_GT(resources_delivered_, resources_sent_ * 6 / 10);
        EXPECT_GT(requests_sent_, 500u);
        EXPECT_GT(responses_, requests_sent_ * 6 / 10);
        EXPECT_GT(big_responses_, 100u);
        EXPECT_GT(request_resources_sent_, 50u);
        EXPECT_GT(timeouts_, 10u);
        EXPECT_GT(frames_, 40'000u);
        // More than 4 % of copies lost, against the 5 % drop chance.
        EXPECT_GT(frames_lost_, frames_ / 25);
    }

private:
    struct Opening {
        Kind kind = Kind::Plain;
        LinkId origin;
        bool established = false;
        bool close_sent = false;
        bool closed = false;
        int closes = 0;
        // Decided at establishment: b sends the close, but only if b still holds the link by then.
        bool b_closes = false;
        // Set 1 to 20 seconds after establishment. drive() closes once the clock passes it.
        std::uint64_t close_at_ms = 0;
        std::uint64_t stream = 0;
        std::uint32_t messages_left = 0;
        std::uint32_t messages_sent = 0;
        std::uint32_t requests_left = 0;
        bool resource_left = false;
        bool request_resource_left = false;
    };
    // One per link b established. Its stream carries b's messages toward a.
    struct Responder {
        std::uint64_t stream = 0;
        std::uint32_t messages_left = 0;
        std::uint32_t messages_sent = 0;
        int closes = 0;
    };

    // Both bounds inclusive.
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // Installed as the simulator's drop_if, so it runs synchronously inside each carry, for frames
    // in both directions.
    bool deliberately_lost(const NodeSim::Frame& f) {
        // Set only for the duration of open_one's take, so it loses just the request that
        // open_link produced. Requests sent later, from ticks, pass.
        if (lose_next_request_ && f.from == "a" && is_link_request(f)) {
            lose_next_request_ = false;
            return true;
        }
        // Frames with bit 0x40 of the first byte set, or shorter than 18 bytes, are never
        // silenced. Otherwise bytes 2 to 17 are read as a link id.
        if (silenced_.empty() || (f.bytes[0] & 0x40) || f.bytes.size() < 2 + 16) return false;
        LinkId id;
        std::copy_n(f.bytes.begin() + 2, id.bytes.size(), id.bytes.begin());
        return silenced_.contains(id);
    }

    void open_one() {
        // Below 0.1 is Unanswered, 0.1 to 0.2 FirstRequestLost, 0.2 to 0.32 FallsSilent, and the
        // remaining 68 % Plain. A roll of 0.25 gives FallsSilent.
        const double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
        const Kind kind = roll < 0.1    ? Kind::Unanswered
                          : roll < 0.2  ? Kind::FirstRequestLost
                          : roll < 0.32 ? Kind::FallsSilent
                                        : Kind::Plain;
        auto r = a_->open_link(kind == Kind::Unanswered ? nobody_ : destination_.hash,
                               identity_.ed25519_public());
        // A failed ASSERT ends only this method; the run carries on without the opening.
        ASSERT_TRUE(r);
        ++opened_;
        lose_next_request_ = kind == Kind::FirstRequestLost;
        sim_.take(a_, std::move(r->output));
        lose_next_request_ = false;
        // Keyed by the id open_link returned. a's events for the link arrive under this id even
        // when the link now runs under another after a retry.
        Opening& o = openings_[r->link_id];
        o.kind = kind;
        o.origin = r->link_id;
    }

    void step() {
        sim_.advance(kStepMs);
        // Copies are tallied and cleared every step, so the record does not grow across the run's
        // 11,000 steps.
        frames_ += sim_.frames.size();
        for (const auto& f : sim_.frames)
            frames_lost_ += f.dropped ? 1 : 0;
        sim_.frames.clear();
        // Each list is emptied before handling. Events caused by the handlers' own sends land in
        // the fresh list and are handled next step.
        for (auto& e : std::exchange(a_.events, {}))
            on_a_event(e);
        for (auto& e : std::exchange(b_.events, {}))
            on_b_event(e);
        const std::uint64_t now = sim_.now_ms();
        for (const LinkId& origin : std::vector<LinkId>(active_.begin(), active_.end()))
            drive(openings_.at(origin), now);
        // Iterates over a copy, since the loop body erases from talking_.
        for (const LinkId& id : std::vector<LinkId>(talking_.begin(), talking_.end())) {
            Responder& r = responders_.at(id);
            send_messages(b_, id, r.stream, r.messages_left, r.messages_sent);
            // Once every message is out, b's link leaves talking_. Refused sends keep their count
            // and retry next step.
            if (r.messages_left == 0) talking_.erase(id);
        }
    }

    // What a does on an established link, then its close.
    void drive(Opening& o, std::uint64_t now) {
        // Messages go out before requests, resources and the close.
        send_messages(a_, o.origin, o.stream, o.messages_left, o.messages_sent);
        if (o.requests_left > 0) {
            const Stamp s{o.stream, 1'000 + o.requests_left};
            // A response too large for a packet goes as a resource, compressed: rarer.
            const bool big = chance(0.2);
            const Bytes value = bin_value(stamped(s, between(0, 200)));
            auto sent = a_->send_request(o.origin, big ? "/big" : "/echo", value);
            // A refused request is not counted. requests_left stays as it was, so the same request
            // is tried again next step.
            if (sent) {
                // The exact bytes a expects back, keyed by request id: b's /big answer for the
                // same stamp, or the echoed value for /echo.
                awaiting_[sent->request_id] = big ? big_answer(s) : value;
                sim_.take(a_, std::move(sent->output));
                ++requests_sent_;
                --o.requests_left;
            }
        }
        // A request resource goes before any plain resource. The plain one waits until it has gone
        // out.
        if (o.request_resource_left) {
            // A body of 600 to 5,000 bytes. b echoes it back, usually as a resource, since the
            // echo is unlikely to fit a packet.
            const Bytes value = bin_value(stamped({o.stream, 3'000}, between(600, 5'000)));
            auto sent = a_->send_request_resource(o.origin, "/echo", value);
            if (sent) {
                awaiting_[sent->request_id] = value;
                sim_.take(a_, std::move(sent->output));
                ++request_resources_sent_;
                ++requests_sent_;
                o.request_resource_left = false;
            }
        } else if (o.resource_left) {
            const Bytes data = stamped({o.stream, 2'000}, between(0, 12'000));
            auto sent = a_->send_resource(o.origin, data, std::nullopt, chance(0.05));
            if (sent) {
                sim_.take(a_, std::move(sent->output));
                ++resources_sent_;
                o.resource_left = false;
            }
        }
        // FallsSilent links are never closed here; they end by going stale or at the end of run().
        if (o.kind == Kind::FallsSilent || o.close_sent || now < o.close_at_ms) return;
        // The opener lets its channel empty first, for a while.
        const Link* link = a_->get_link(o.origin);
        // While a's channel still has unsent messages, the close waits up to 10,000 ms past
        // close_at_ms.
        const bool draining = link && link->channel && !link->channel->tx_ring.empty();
        if (draining && now < o.close_at_ms + 10'000) return;
        if (o.b_closes) {
            // b knows the link by its current id, which differs from origin after a retry. If b
            // has already dropped the link, a closes it instead.
            if (link && b_->links.contains(link->link_id)) {
                sim_.take(b_, b_->close_link(link->link_id));
                o.close_sent = true;
                return;
            }
        }
        close_from_a(o);
    }

    void close_from_a(Opening& o) {
        sim_.take(a_, a_->close_link(o.origin));
        o.close_sent = true;
    }

    // Message indices come from `sent`, so each stream runs 0, 1, 2… as take_message demands. The
    // first refused send stops the loop, and the rest wait for the next step.
    void send_messages(NodeSim::Node& n, const LinkId& id, std::uint64_t stream,
                       std::uint32_t& left, std::uint32_t& sent) {
        while (left > 0) {
            auto out = send_channel_message(*n, id, 9, stamped({stream, sent}, between(0, 300)));
            if (!out) return;
            sim_.take(n, std::move(*out));
            ++messages_sent_;
            ++sent;
            --left;
        }
    }

    void on_a_event(const NodeEvent& e) {
        if (const auto* up = std::get_if<LinkEstablished>(&e)) {
            ASSERT_TRUE(up->initiator);
            // at() throws for an id a never opened, which fails the test.
            Opening& o = openings_.at(up->link_id);
            ASSERT_FALSE(o.established);
            o.established = true;
            ++established_;
            const Link* link = a_->get_link(o.origin);
            ASSERT_TRUE(link);
            // After a retry the live link carries an id other than the one the opening began with.
            if (link->link_id != o.origin) ++established_after_retry_;
            // A close handled earlier keeps the opening out of active_.
            if (!o.closed) active_.insert(o.origin);
            o.stream = next_stream_++;
            o.close_at_ms = sim_.now_ms() + between(1'000, 20'000);
            o.b_closes = chance(0.25);
            // Up to 8 messages and 2 requests. There is a 25 % chance of a resource and a 6 %
            // chance of a request resource.
            o.messages_left = static_cast<std::uint32_t>(between(0, 8));
            o.requests_left = static_cast<std::uint32_t>(between(0, 2));
            o.resource_left = chance(0.25);
            o.request_resource_left = chance(0.06);
            // Silenced under the live id, since that is the id its frames carry.
            if (o.kind == Kind::FallsSilent) silenced_.insert(link->link_id);
        } else if (const auto* closed = std::get_if<LinkClosed>(&e)) {
            // a opened every link, so every close at a must be on the initiator side.
            EXPECT_TRUE(closed->initiator);
            Opening& o = openings_.at(closed->link_id);
            ++o.closes;
            o.closed = true;
            active_.erase(o.origin);
            ++close_reasons_a_[closed->reason];
        } else if (const auto* message = std::get_if<MessageReceived>(&e)) {
            take_message(message->data);
        } else if (const auto* response = std::get_if<ResponseReceived>(&e)) {
            // Erasing the entry after the match means a second answer to the same request fails
            // the ASSERT.
            auto it = awaiting_.find(response->request_id);
            ASSERT_NE(it, awaiting_.end()) << "a response to no request, or a second one";
            EXPECT_EQ(response->data, it->second);
            // Over 500 bytes counts as big, which takes in every /big answer and also every echoed
            // request resource.
            if (it->second.size() > 500) ++big_responses_;
            awaiting_.erase(it);
            ++responses_;
        } else if (const auto* timed_out = std::get_if<RequestTimedOut>(&e)) {
            // The erase returns 1 only while the request is still awaited, so a time-out after an
            // answer, or a second time-out, fails.
            ASSERT_EQ(awaiting_.erase(timed_out->request_id), 1u) << "a time-out after an answer";
            ++timeouts_;
        } else if (std::holds_alternative<ChannelRetransmit>(e)) {
            ++retransmits_;
        }
    }

    void on_b_event(const NodeEvent& e) {
        if (const auto* up = std::get_if<LinkEstablished>(&e)) {
            ASSERT_FALSE(up->initiator);
            // A second establishment of the same id at b fails here.
            auto [it, fresh] = responders_.try_emplace(up->link_id);
            ASSERT_TRUE(fresh);
            it->second.stream = next_stream_++;
            it->second.messages_left = static_cast<std::uint32_t>(between(0, 6));
            talking_.insert(up->link_id);
        } else if (const auto* closed = std::get_if<LinkClosed>(&e)) {
            EXPECT_FALSE(closed->initiator);
            ++closes_b_;
            ++close_reasons_b_[closed->reason];
            talking_.erase(closed->link_id);
            if (auto it = responders_.find(closed->link_id); it != responders_.end())
                ++it->second.closes;
            else
                // Never established: a request whose proof or RTT was lost.
                EXPECT_TRUE(orphans_b_.insert(closed->link_id).second) << "closed twice";
        } else if (const auto* message = std::get_if<MessageReceived>(&e)) {
            take_message(message->data);
        } else if (const auto* done = std::get_if<ResourceCompleted>(&e)) {
            // b's own outgoing resources (large responses) also complete here and are ignored;
            // only resources from a are checked.
            if (done->outgoing) return;
            auto s = read_stamp(done->data);
            ASSERT_TRUE(s) << "a corrupt resource";
            // Deduplicated by stamp, so a resource delivered twice fails even under a different
            // resource id.
            EXPECT_TRUE(resources_seen_.insert({s->stream, s->index}).second)
                << "a resource delivered twice";
            ++resources_delivered_;
        } else if (const auto* request = std::get_if<RequestReceived>(&e)) {
            auto s = read_bin_stamp(request->data);
            ASSERT_TRUE(s) << "a corrupt request";
            EXPECT_TRUE(requests_seen_.insert({s->stream, s->index}).second)
                << "a request handed on twice";
            // /big is always answered as a resource. /echo gets a plain response when the echo
            // fits a packet, and a resource otherwise.
            if (request->path == "/big") {
                auto sent = b_->send_response_resource(request->link_id, request->request_id,
                                                       big_answer(*s));
                if (sent) sim_.take(b_, std::move(sent->output));
            } else if (b_->response_fits_packet(request->link_id, request->data.size())) {
                auto sent = b_->send_response(request->link_id, request->request_id, request->data);
                if (sent) sim_.take(b_, std::move(*sent));
            } else {
                auto sent = b_->send_response_resource(request->link_id, request->request_id,
                                                       request->data);
                if (sent) sim_.take(b_, std::move(sent->output));
            }
        }
    }

    // A channel message at either end: intact, and next in its stream.
    void take_message(ByteView data) {
        auto s = read_stamp(data);
        ASSERT_TRUE(s) << "a corrupt channel message";
        // Starts at 0 for an unseen stream. Both directions share the map, since streams never
        // clash.
        std::uint32_t& next = next_message_[s->stream];
        // A repeat or a gap fails. Messages left undelivered when their link closes are simply
        // never counted.
        ASSERT_EQ(s->index, next) << "stream " << s->stream << ": repeated or out of order";
        ++next;
        ++messages_delivered_;
    }

    NodeSim sim_;
    NodeSim::Node& a_;
    NodeSim::Node& b_;
    Identity identity_;
    Destination destination_;
    DestinationHash nobody_;
    std::mt19937_64 rng_;
    std::unique_ptr<TableSizes> start_a_, start_b_;

    bool lose_next_request_ = false;
    // Live ids of FallsSilent links whose frames deliberately_lost discards.
    std::set<LinkId> silenced_;
    std::map<LinkId, Opening> openings_;
    std::map<LinkId, Responder> responders_;
    // Openings established and not yet closed; b's links with messages still to send.
    std::set<LinkId> active_, talking_;
    std::set<LinkId> orphans_b_;
    // Request id → exact expected response. An entry leaves on its answer or its time-out.
    std::map<Hash16, Bytes> awaiting_;
    std::map<std::uint64_t, std::uint32_t> next_message_;
    std::set<std::pair<std::uint64_t, std::uint32_t>> resources_seen_, requests_seen_;
    std::uint64_t next_stream_ = 1;

    // Totals for the summary and the lower bounds in check().
    std::size_t opened_ = 0, established_ = 0, established_after_retry_ = 0;
    std::size_t closes_b_ = 0;
    std::map<int, std::size_t> close_reasons_a_, close_reasons_b_;
    std::size_t messages_sent_ = 0, messages_delivered_ = 0, retransmits_ = 0;
    std::size_t resources_sent_ = 0, resources_delivered_ = 0;
    std::size_t requests_sent_ = 0, request_resources_sent_ = 0, responses_ = 0, big_responses_ = 0,
                timeouts_ = 0;
    std::size_t frames_ = 0, frames_lost_ = 0;
};

// Runs the whole soak and then checks it. The test fails on any delivery error, double close or
// table left changed.
TEST(NodeSoak, LossyWireLeavesEveryTableAsItFoundIt) {
    Soak soak;
    soak.run();
    soak.check();
}

}  // namespace
}  // namespace vorlane_core::test
