// The mutual challenge and response at the start of every RPC connection, without I/O.
//
// Each side proves it holds the 32-byte authentication key: the deliverer sends "#CHALLENGE#",
// the tag "{sha256}" and 40 random bytes; the answerer replies with "{sha256}" and the
// HMAC-SHA256 of everything after the prefix, or (older peers) with the bare 16-byte HMAC-MD5
// of it; the deliverer sends the verdict "#WELCOME#" or "#FAILURE#". The server delivers
// first and then answers; the client answers first and then delivers.
//
// `RpcHandshake` is the exchange as a state machine over whole frames, so the blocking client
// and the asynchronous server drive the same logic: write every frame `next_output` gives,
// then stop if the machine failed or succeeded, else read one frame (ceiling
// `RPC_READ_CEILING`) and hand it to `on_frame`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/random.hpp"
#include "std/src/rpc/error.hpp"

namespace vorlane_std::rpc {

using vorlane_core::ByteView;

// The shared secret of the RPC channel. Wiped when destroyed; never formatted.
using RpcAuthKey = vorlane_core::SecretBytes<32>;

inline constexpr std::string_view kChallengePrefix = "#CHALLENGE#";
inline constexpr std::string_view kDigestTag = "{sha256}";
inline constexpr std::string_view kWelcome = "#WELCOME#";
inline constexpr std::string_view kFailure = "#FAILURE#";
inline constexpr std::size_t kChallengeRandomLen = 40;

// The SHA-256 digest of the identity's 64 private-key bytes; NoPrivateKey for an identity
// that holds only public keys.
std::expected<RpcAuthKey, vorlane_core::CryptoError> derive_rpc_authkey(
    const vorlane_core::Identity& identity);

// The answer to a challenge frame: InvalidMessage "missing #CHALLENGE# prefix" when it does
// not start with the prefix; the 40-byte SHA-256 form when the tag follows the prefix, else
// the 16-byte HMAC-MD5 of everything after the prefix (an unknown tag included).
std::expected<vorlane_core::Bytes, RpcError> answer_challenge_frame(const RpcAuthKey& key,
                                                                    ByteView challenge);

// Whether `answer` is right for the challenged message (the bytes after the prefix): 16 bytes
// of HMAC-MD5, or 40 bytes of "{sha256}" and HMAC-SHA256. The tags are compared in constant
// time.
bool answer_is_right(const RpcAuthKey& key, ByteView challenged, ByteView answer);

class RpcHandshake {
public:
    enum class Half : std::uint8_t {
        // Send a challenge, judge the answer, send the verdict.
        Deliver,
        // Read a challenge, send the answer, read the verdict.
        Answer,
    };

    // Deliver then Answer.
    static RpcHandshake server(const RpcAuthKey& key, vorlane_core::RandomSource& rng);
    // Answer then Deliver.
    static RpcHandshake client(const RpcAuthKey& key, vorlane_core::RandomSource& rng);
    // One half only. `rng` is used by a Deliver half, for the challenge's random bytes.
    static RpcHandshake single(Half half, const RpcAuthKey& key, vorlane_core::RandomSource& rng);

    // The next frame to write, in order; none when there is nothing to write now.
    std::optional<vorlane_core::Bytes> next_output();
    // Both halves passed.
    bool succeeded() const { return step_ == Step::Done; }
    // The failure that ends the exchange; frames still waiting in `next_output` (a
    // "#FAILURE#" verdict) are to be written before the connection closes.
    const std::optional<RpcError>& failure() const { return failure_; }
    // Waiting for the peer's next frame.
    bool wants_frame() const {
        return step_ == Step::AwaitAnswer || step_ == Step::AwaitChallenge ||
               step_ == Step::AwaitVerdict;
    }
    // A frame from the peer; ignored unless `wants_frame`.
    void on_frame(ByteView frame);

private:
    enum class Step : std::uint8_t {
        AwaitAnswer,
        AwaitChallenge,
        AwaitVerdict,
        Done,
        Failed,
    };

    RpcHandshake(std::vector<Half> halves, const RpcAuthKey& key, vorlane_core::RandomSource& rng);
    void start_half();
    void finish_half();
    void fail(RpcError e);

    std::vector<Half> halves_;
    std::size_t current_ = 0;
    Step step_ = Step::Done;
    RpcAuthKey key_;
    vorlane_core::RandomSource* rng_;
    // What our challenge authenticates: the tag and the random bytes.
    std::array<std::uint8_t, kDigestTag.size() + kChallengeRandomLen> challenged_{};
    std::vector<vorlane_core::Bytes> out_;
    std::size_t out_next_ = 0;
    std::optional<RpcError> failure_;
};

}  // namespace vorlane_std::rpc
