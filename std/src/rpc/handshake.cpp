/*
 * Carries out the RPC challenge and response: free functions derive the key, compute an answer and
 * judge one, and `RpcHandshake` runs its halves in order. Each half queues outgoing frames in
 * `out_`, which the driver drains with `next_output`, and advances `step_` as `on_frame` receives
 * the peer's frames. The constructor already starts the first half, so a Deliver-first machine has
 * its challenge queued before any frame arrives.
 */
#include "std/src/rpc/handshake.hpp"

#include <algorithm>

#include "core/src/crypto/hmac_impl.hpp"
#include "core/src/crypto/sha256.hpp"

namespace vorlane_std::rpc {

namespace crypto = vorlane_core::crypto;
using vorlane_core::as_bytes;

namespace {

// Compares only the leading bytes, so callers that need an exact match also compare sizes, as the
// verdict check does.
bool starts_with(ByteView data, std::string_view prefix) {
    return data.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), data.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

vorlane_core::Bytes token(std::string_view text) {
    return vorlane_core::to_bytes(as_bytes(text));
}

}  // namespace

std::expected<RpcAuthKey, vorlane_core::CryptoError> derive_rpc_authkey(
    const vorlane_core::Identity& identity) {
    auto private_key = identity.private_key_bytes();
    if (!private_key) return std::unexpected(private_key.error());
    auto digest = crypto::sha256(private_key->view());
    RpcAuthKey key(ByteView(digest.data(), digest.size()));
    // The local digest is wiped once `key` holds its own copy.
    vorlane_core::secure_wipe(digest.data(), digest.size());
    return key;
}

std::expected<vorlane_core::Bytes, RpcError> answer_challenge_frame(const RpcAuthKey& key,
                                                                    ByteView challenge) {
    if (!starts_with(challenge, kChallengePrefix))
        return std::unexpected(RpcError::invalid_message("missing #CHALLENGE# prefix"));
    // The MAC covers everything after the prefix, the "{sha256}" tag included when present.
    const ByteView challenged = challenge.subspan(kChallengePrefix.size());
    if (starts_with(challenged, kDigestTag)) {
        auto tag = crypto::HmacSha256(key.view()).mac({challenged});
        vorlane_core::Bytes answer = token(kDigestTag);
        answer.insert(answer.end(), tag.begin(), tag.end());
        return answer;
    }
    auto tag = crypto::hmac_md5(key.view(), challenged);
    return vorlane_core::Bytes(tag.begin(), tag.end());
}

bool answer_is_right(const RpcAuthKey& key, ByteView challenged, ByteView answer) {
    // The form is chosen by length: 16 bytes for HMAC-MD5, or 8 + 32 = 40 bytes starting with the
    // tag for HMAC-SHA256; any other length is wrong.
    if (answer.size() == 16) {
        auto tag = crypto::hmac_md5(key.view(), challenged);
        return crypto::constant_time_equal(ByteView(tag.data(), tag.size()), answer);
    }
    if (answer.size() == kDigestTag.size() + 32 && starts_with(answer, kDigestTag)) {
        // The keyed object wipes its key-derived state when it goes.
        auto tag = crypto::HmacSha256(key.view()).mac({challenged});
        return crypto::constant_time_equal(ByteView(tag.data(), tag.size()),
                                           answer.subspan(kDigestTag.size()));
    }
    return false;
}

// `rng` is kept as a pointer and used each time a Deliver half starts, so it must outlive the
// handshake until then.
RpcHandshake::RpcHandshake(std::vector<Half> halves, const RpcAuthKey& key,
                           vorlane_core::RandomSource& rng)
    : halves_(std::move(halves)), key_(key), rng_(&rng) {
    start_half();
}

RpcHandshake RpcHandshake::server(const RpcAuthKey& key, vorlane_core::RandomSource& rng) {
    return RpcHandshake({Half::Deliver, Half::Answer}, key, rng);
}

RpcHandshake RpcHandshake::client(const RpcAuthKey& key, vorlane_core::RandomSource& rng) {
    return RpcHandshake({Half::Answer, Half::Deliver}, key, rng);
}

RpcHandshake RpcHandshake::single(Half half, const RpcAuthKey& key,
                                  vorlane_core::RandomSource& rng) {
    return RpcHandshake({half}, key, rng);
}

void RpcHandshake::start_half() {
    if (current_ >= halves_.size()) {
        step_ = Step::Done;
        return;
    }
    if (halves_[current_] == Half::Answer) {
        step_ = Step::AwaitChallenge;
        return;
    }
    // `challenged_` gets the tag and 40 random bytes and is kept, because AwaitAnswer verifies
    // against these same 48 bytes; the frame is 11 + 48 = 59 bytes.
    std::copy(kDigestTag.begin(), kDigestTag.end(), challenged_.begin());
    rng_->fill(vorlane_core::MutByteView(challenged_).subspan(kDigestTag.size()));
    vorlane_core::Bytes challenge = token(kChallengePrefix);
    challenge.insert(challenge.end(), challenged_.begin(), challenged_.end());
    out_.push_back(std::move(challenge));
    step_ = Step::AwaitAnswer;
}

void RpcHandshake::finish_half() {
    ++current_;
    start_half();
}

// `out_` is left as it is, so a queued "#FAILURE#" verdict is still handed out.
void RpcHandshake::fail(RpcError e) {
    step_ = Step::Failed;
    failure_ = std::move(e);
}

std::optional<vorlane_core::Bytes> RpcHandshake::next_output() {
    if (out_next_ >= out_.size()) return std::nullopt;
    vorlane_core::Bytes frame = std::move(out_[out_next_++]);
    // Once the last queued frame is taken the vector is emptied and the index reset, so neither
    // grows over the exchange.
    if (out_next_ == out_.size()) {
        out_.clear();
        out_next_ = 0;
    }
    return frame;
}

void RpcHandshake::on_frame(ByteView frame) {
    switch (step_) {
        case Step::AwaitAnswer:
            if (answer_is_right(key_, challenged_, frame)) {
                // The verdict is queued before `finish_half`, so when another half follows, its
                // challenge is written after the "#WELCOME#".
                out_.push_back(token(kWelcome));
                finish_half();
            } else {
                out_.push_back(token(kFailure));
                fail(RpcError::authentication_failed());
            }
            return;
        case Step::AwaitChallenge: {
            auto answer = answer_challenge_frame(key_, frame);
            // A frame without the prefix fails the exchange without sending anything to the peer.
            if (!answer) {
                fail(answer.error());
                return;
            }
            out_.push_back(std::move(*answer));
            step_ = Step::AwaitVerdict;
            return;
        }
        case Step::AwaitVerdict:
            // The size test makes this an exact match, so "#WELCOME#" followed by more bytes
            // fails.
            if (frame.size() == kWelcome.size() && starts_with(frame, kWelcome)) {
                finish_half();
            } else {
                fail(RpcError::authentication_failed());
            }
            return;
        case Step::Done:
        case Step::Failed:
            return;
    }
}

}  // namespace vorlane_std::rpc
