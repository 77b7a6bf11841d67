// A harness for resource tests: a link stand-in that builds link packets the way a link does,
// test data of known part counts, and a loop that moves a whole transfer between a sender
// and a receiver, optionally losing, repeating and reordering what travels.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/src/crypto/token.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/resource.hpp"

namespace vorlane_core::test {

inline constexpr std::size_t kLinkHeader = 19;
inline constexpr std::uint64_t kPartSize = 464;  // MTU 500
inline constexpr std::uint64_t kMdu = 431;

inline ResourceLinkParams active_link(std::uint64_t seed = 1) {
    SeededRandom rng(seed);
    ResourceLinkParams link;
    link.mtu = 500;
    link.link_key = ResourceLinkKey(rng.bytes<64>());
    link.active = true;
    return link;
}

inline LinkId test_link_id() {
    LinkId id;
    id.bytes.fill(0x4C);
    return id;
}

// Packs link DATA packets (header type 1, context flag set) as the link does, encrypting
// with the link key under a fresh IV when asked; builds nothing while `active` is false.
class TestLinkPackets final : public ResourcePacketBuilder {
public:
    TestLinkPackets(const ResourceLinkParams& link, RandomSource& rng) : link_(link), rng_(rng) {}

    std::optional<Bytes> data_packet(ByteView payload, PacketContext context) override {
        if (!active) return std::nullopt;
        Bytes out = header(context);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    std::optional<Bytes> encrypted_packet(ByteView plaintext, PacketContext context) override {
        if (!active || !link_.link_key) return std::nullopt;
        Bytes out = header(context);
        const std::size_t at = out.size();
        out.resize(at + crypto::token_length(plaintext.size()));
        auto iv = rng_.bytes<16>();
        auto n = crypto::Token::encrypt(link_.link_key->view(), iv, plaintext,
                                        MutByteView(out).subspan(at));
        if (!n) return std::nullopt;
        return out;
    }

    // The plaintext of an encrypted packet this builder made.
    Bytes open(ByteView packet) const {
        auto plain = crypto::Token::decrypt(link_.link_key->view(), packet.subspan(kLinkHeader));
        EXPECT_TRUE(plain);
        return plain.value_or(Bytes{});
    }

    bool active = true;

private:
    static Bytes header(PacketContext context) {
        Bytes out(kLinkHeader, 0);
        out[0] = 0x2C;
        const LinkId id = test_link_id();
        std::copy(id.bytes.begin(), id.bytes.end(), out.begin() + 2);
        out[18] = static_cast<std::uint8_t>(context);
        return out;
    }

    const ResourceLinkParams& link_;
    RandomSource& rng_;
};

inline PacketContext context_of(ByteView packet) {
    return static_cast<PacketContext>(packet[18]);
}

inline Bytes noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Word salad: compresses several times over, unlike random bytes.
inline Bytes text_data(std::size_t n, std::uint64_t seed) {
    static constexpr std::string_view kWords[] = {"galden ",  "mesh ",    "umbel ", "store ",
                                                  "forward ", "segment ", "part ",  "proof\n"};
    std::mt19937_64 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        auto w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

inline Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parts of `r` as they travel.
inline std::vector<Bytes> parts_of(const OutgoingResource& r) {
    std::vector<Bytes> out;
    for (std::uint32_t k = 0; k < r.num_parts; ++k)
        out.push_back(to_bytes(r.part(k)));
    return out;
}

// Plain (uncompressed, no metadata) data length whose stream cuts into exactly `parts`
// parts of 464 bytes.
inline std::size_t data_len_for_parts(std::uint64_t parts) {
    return static_cast<std::size_t>(parts * kPartSize - 79);
}

// What can happen to each message on the way.
struct Chaos {
    double drop = 0;
    double duplicate = 0;
    bool reorder = false;
};

// Moves a transfer from an `OutgoingResource` (from `prepare`) to `IncomingResource`s, segment
// by segment, through two queues, a manual clock and both ends' watchdogs; stands in for the
// node's handlers, including the proof cache a sender's proof query reaches.
class TransferLoop {
public:
    explicit TransferLoop(Chaos chaos = {}, std::uint64_t seed = 9, std::uint8_t policy = 1)
        : rng_(seed), chaos_(chaos), dice_(seed), policy_(policy) {}

    struct Result {
        Bytes data;
        std::optional<Bytes> metadata;
        std::uint32_t segments = 0;
        // Segments sent compressed.
        std::uint32_t compressed = 0;
    };

    Result run(ByteView data, const std::optional<ByteView>& metadata, bool compress) {
        Result result;
        auto prepared =
            OutgoingResource::prepare(test_link_id(), now_, link_, data, metadata, compress, rng_);
        EXPECT_TRUE(prepared) << debug_string(prepared.error());
        if (!prepared) return result;
        plan_ = std::move(prepared->segment_plan);
        return drive(std::move(prepared->resource));
    }

    // A transfer of one resource built by the caller (with `link()`'s key).
    Result run(OutgoingResource resource) { return drive(std::move(resource)); }

    const ResourceLinkParams& link() const { return link_; }
    RandomSource& rng() { return rng_; }
    std::uint64_t now() const { return now_; }

private:
    Result drive(OutgoingResource first) {
        Result result;
        start_segment(std::move(first), result);
        bool done = false;
        for (int step = 0; step < 1'000'000 && !done && !failed_; ++step) {
            if (!to_receiver_.empty() || !to_sender_.empty())
                deliver(result, done);
            else
                advance_to_next_deadline();
        }
        EXPECT_TRUE(done) << "transfer did not finish";
        return result;
    }

    enum class Kind { Advertisement, Packet, Request, Proof };
    struct Msg {
        Kind kind;
        Bytes bytes;
    };
    using Queue = std::deque<Msg>;

    void send(Queue& q, Kind kind, Bytes bytes) {
        if (chaos_.drop > 0 && unit() < chaos_.drop) return;
        if (chaos_.duplicate > 0 && unit() < chaos_.duplicate) q.push_back({kind, bytes});
        q.push_back({kind, std::move(bytes)});
    }
    double unit() { return std::uniform_real_distribution<double>(0, 1)(dice_); }

    void start_segment(OutgoingResource r, Result& result) {
        if (r.flags.compressed) ++result.compressed;
        sender_ = std::move(r);
        send(to_receiver_, Kind::Advertisement, sender_->advertisement);
    }

    void deliver(Result& result, bool& done) {
        if (chaos_.reorder) {
            std::shuffle(to_receiver_.begin(), to_receiver_.end(), dice_);
            std::shuffle(to_sender_.begin(), to_sender_.end(), dice_);
        }
        Queue rx;
        rx.swap(to_receiver_);
        for (auto& msg : rx)
            receiver_gets(msg, result);
        Queue tx;
        tx.swap(to_sender_);
        for (auto& msg : tx) {
            sender_gets(msg, result, done);
            if (done || failed_) return;
        }
    }

    void receiver_gets(const Msg& msg, Result& result) {
        if (msg.kind == Kind::Advertisement) {
            auto adv = ResourceAdvertisement::unpack(msg.bytes);
            ASSERT_TRUE(adv);
            // A late copy of an advertisement whose resource is done (the node has dropped
            // that resource by then and would take it for a new offer) is not replayed here.
            if (completed_.contains(adv->hash)) return;
            if (receiver_) {
                if (auto req = receiver_->request_again(adv->hash, now_))
                    send(to_sender_, Kind::Request, std::move(*req));
                return;
            }
            auto accepted = IncomingResource::accept(*adv, kMdu, kPartSize, now_,
                                                     std::uint64_t{1} << 40, policy_);
            ASSERT_TRUE(accepted) << debug_string(accepted.error());
            receiver_ = std::move(accepted->resource);
            send(to_sender_, Kind::Request, std::move(accepted->request));
            return;
        }
        if (!receiver_) return;  // a straggler of a finished segment
        if (context_of(msg.bytes) == PacketContext::ResourceHmu) {
            auto req = receiver_->handle_hashmap_update(now_, packets_.open(msg.bytes));
            if (req) send(to_sender_, Kind::Request, std::move(*req));
            return;
        }
        EXPECT_EQ(context_of(msg.bytes), PacketContext::Resource);
        auto outcome = receiver_->receive_part(ByteView(msg.bytes).subspan(kLinkHeader), now_);
        if (outcome.kind == PartOutcome::Kind::RequestNext)
            send(to_sender_, Kind::Request, std::move(outcome.request));
        if (outcome.kind == PartOutcome::Kind::Complete) finish_segment(result);
    }

    void finish_segment(Result& result) {
        auto assembled = receiver_->assemble(link_);
        if (!assembled) {
            ADD_FAILURE() << "assembly: " << debug_string(assembled.error());
            failed_ = true;
            return;
        }
        if (receiver_->segment_index == 1) result.metadata = assembled->metadata;
        result.data.insert(result.data.end(), assembled->data.begin(), assembled->data.end());
        auto proof = receiver_->proof_payload();
        ASSERT_TRUE(proof);
        proof_cache_ = Bytes(proof->begin(), proof->end());
        completed_.insert(receiver_->hash);
        receiver_.reset();
        send(to_sender_, Kind::Proof, *proof_cache_);
    }

    void sender_gets(const Msg& msg, Result& result, bool& done) {
        if (msg.kind == Kind::Request) {
            // A request for an earlier segment is refused (hash mismatch) and ignored.
            if (auto packets = sender_->handle_request(msg.bytes, packets_, now_))
                for (auto& p : *packets)
                    send(to_receiver_, Kind::Packet, std::move(p));
            return;
        }
        auto st = sender_->handle_proof(msg.bytes);
        if (!st) return;  // a repeated proof of an earlier segment
        ++result.segments;
        if (!plan_ || plan_->next_segment > plan_->total_segments) {
            done = true;
            return;
        }
        auto next = OutgoingResource::build_segment(*plan_, plan_->next_segment, link_, now_, rng_);
        if (!next) {
            ADD_FAILURE() << "segment: " << debug_string(next.error());
            failed_ = true;
            return;
        }
        ++plan_->next_segment;
        start_segment(std::move(*next), result);
    }

    void advance_to_next_deadline() {
        constexpr std::uint64_t kRtt = 500;
        std::optional<std::uint64_t> due = sender_->next_deadline(kRtt);
        if (receiver_)
            if (auto d = receiver_->next_deadline(kRtt, 0, 0); d && (!due || *d < *due)) due = d;
        if (!due) {
            ADD_FAILURE() << "nothing in flight and no timer due";
            failed_ = true;
            return;
        }
        now_ = std::max(now_, *due);
        if (receiver_) {
            auto a = receiver_->poll_timeout(now_, kRtt, 0, 0);
            if (a.kind == ResourceTimeoutAction::Kind::Send)
                send(to_sender_, Kind::Request, std::move(a.bytes));
            if (a.kind == ResourceTimeoutAction::Kind::Fail) {
                ADD_FAILURE() << "receiver gave up: " << debug_string(a.error);
                failed_ = true;
            }
        }
        auto a = sender_->poll_timeout(now_, kRtt);
        if (a.kind == ResourceTimeoutAction::Kind::Send)
            send(to_receiver_, Kind::Advertisement, std::move(a.bytes));
        // The receiver's proof cache answers the query with the proof again.
        if (a.kind == ResourceTimeoutAction::Kind::QueryProof && proof_cache_ &&
            std::equal(proof_cache_->begin(), proof_cache_->begin() + 32, a.bytes.begin()))
            send(to_sender_, Kind::Proof, *proof_cache_);
        if (a.kind == ResourceTimeoutAction::Kind::Fail) {
            ADD_FAILURE() << "sender gave up: " << debug_string(a.error);
            failed_ = true;
        }
    }

    SeededRandom rng_;
    ResourceLinkParams link_ = active_link();
    TestLinkPackets packets_{link_, rng_};
    Chaos chaos_;
    std::mt19937_64 dice_;
    std::uint8_t policy_;
    std::uint64_t now_ = 1'000;
    std::optional<OutgoingResource> sender_;
    std::optional<SegmentPlan> plan_;
    std::optional<IncomingResource> receiver_;
    std::optional<Bytes> proof_cache_;
    std::set<Hash32> completed_;
    Queue to_receiver_, to_sender_;
    bool failed_ = false;
};

}  // namespace vorlane_core::test
