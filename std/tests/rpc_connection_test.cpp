// Frames, the handshake and the client exchange over in-memory streams and socket pairs.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <thread>

#include "core/src/crypto/sha256.hpp"
#include "std/src/rpc/rpc.hpp"
#include "std/tests/rpc_serve_util.hpp"
#include "std/tests/rpc_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;
using vorlane_core::SeededRandom;

// ---------------------------------------------------------------------------------------------
// Frames

TEST(RpcFrame, ReadsFramesInOrderThroughShortReads) {
    // Tests the blocking RPC frame reader and writer, the challenge handshake, auth-key
    // derivation, and one full call between our client and a server on its own thread. A frame is
    // a 4-byte big-endian length followed by the body; the header cases below show the limits.
    // MemoryStream stands in for a peer, with settable chunking, injected errors and counters, so
    // tests can check how much was read or written. The handshake digests are checked against
    // OpenSSL's HMAC directly. SeededRandom makes challenges repeatable, so one seed gives the
    // same challenge in several machines.
    Bytes wire = frame({});
    const Bytes body = text_bytes("hello");
    auto second = frame(body);
    wire.insert(wire.end(), second.begin(), second.end());
    wire.push_back(0xAA);  // the start of something else

    // The second argument 1 is what makes this read through short reads, as the test name says.
    MemoryStream s(wire, 1);
    auto empty = RpcConnection::read_message(s);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(RpcConnection::read_message(s), body);
    // The trailing 0xAA is never consumed: a read stops at the end of its frame.
    EXPECT_EQ(s.consumed(), wire.size() - 1) << "bytes after a frame stay in the stream";
}

TEST(RpcFrame, HeaderLimits) {
    struct Case {
        const char* header;
        std::uint64_t ceiling;
        std::string error;  // empty: accepted
    };
    // The read ceiling is 65536, so 0x00010000 passes and one more fails. 0xffffffff marks the
    // large form, and 0x80000000 is reported the same way even under the 128 MiB write ceiling
    // (0x08000000 = 134217728).
    const std::vector<Case> cases = {
        {"00010000", RPC_READ_CEILING, ""},
        {"00010001", RPC_READ_CEILING,
         "invalid message format: message length 65537 exceeds ceiling 65536"},
        {"ffffffff", RPC_READ_CEILING,
         "invalid message format: large message format not supported"},
        {"80000000", RPC_WRITE_CEILING,
         "invalid message format: large message format not supported"},
        {"08000000", RPC_WRITE_CEILING, ""},
        {"08000001", RPC_WRITE_CEILING,
         "invalid message format: message length 134217729 exceeds ceiling 134217728"},
        {"00000005", 4, "invalid message format: message length 5 exceeds ceiling 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        FrameHeader h;
        const Bytes raw = H(c.header);
        // FrameHeader is filled from the 4 decoded bytes before it is parsed.
        std::copy(raw.begin(), raw.end(), h.begin());
        auto len = parse_frame_header(h, c.ceiling);
        if (c.error.empty())
            EXPECT_TRUE(len.has_value());
        else
            EXPECT_EQ(display(len.error()), c.error);
    }
}

TEST(RpcFrame, RefusedHeaderReadsNoFurther) {
    // The large form's 8-byte length and a refused body are left unread.
    MemoryStream large(H("ffffffff 0000000000000010 aabb"));
    EXPECT_EQ(RpcConnection::read_message(large).error(),
              RpcError::invalid_message("large message format not supported"));
    // Only the 4-byte header is consumed; neither the large form's 8-byte length nor the body is
    // read.
    EXPECT_EQ(large.consumed(), 4u);

    MemoryStream big(cat(H("00010001"), Bytes(65537)));
    EXPECT_FALSE(RpcConnection::read_message(big).has_value());
    EXPECT_EQ(big.consumed(), 4u);
}

TEST(RpcFrame, EarlyEndAndStreamErrors) {
    // An empty stream, half a header, and a header promising 5 bytes with 2 delivered all end as
    // early eof.
    for (const char* wire : {"", "0000", "00000005 6162"}) {
        SCOPED_TRACE(wire);
        MemoryStream s(H(wire));
        auto r = RpcConnection::read_message(s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(display(r.error()), "I/O error: early eof");
    }
    MemoryStream reset(H("0000"));
    // An injected read error is reported with its own code, not as early eof.
    reset.read_error = std::make_error_code(std::errc::connection_reset);
    auto r = RpcConnection::read_message(reset);
    EXPECT_EQ(r.error().kind, RpcErrorKind::Io);
    EXPECT_EQ(r.error().io_code, std::errc::connection_reset);
    EXPECT_EQ(display(r.error()),
              "I/O error: " + std::make_error_code(std::errc::connection_reset).message());
}

TEST(RpcFrame, WritesHeaderThenBodyUpToTheCeiling) {
    // Even with the size argument 3, the output must be exactly one complete frame.
    MemoryStream s({}, 3);
    ASSERT_TRUE(RpcConnection::write_message(s, text_bytes("hello")).has_value());
    EXPECT_EQ(s.output, frame(text_bytes("hello")));

    MemoryStream empty;
    ASSERT_TRUE(RpcConnection::write_message(empty, {}).has_value());
    EXPECT_EQ(empty.output, H("00000000"));

    // 128 MiB goes out; one byte more is refused before anything is written.
    const Bytes huge(RPC_WRITE_CEILING + 1);
    MemoryStream sink;
    // The sink only counts bytes, so the 128 MiB body is not stored; 4 header bytes plus the body
    // must be counted.
    sink.keep_output = false;
    ASSERT_TRUE(RpcConnection::write_message(sink, ByteView(huge).first(RPC_WRITE_CEILING)));
    EXPECT_EQ(sink.written_bytes, 4 + RPC_WRITE_CEILING);
    MemoryStream refused;
    auto r = RpcConnection::write_message(refused, huge);
    EXPECT_EQ(display(r.error()),
              "invalid message format: message too large: 134217729 bytes exceeds ceiling "
              "134217728");
    // Zero write calls shows the size check happens before the header is sent.
    EXPECT_EQ(refused.write_calls, 0u);
}

TEST(RpcFrame, WriteFailures) {
    MemoryStream zero;
    // A write that reports zero bytes ends as an I/O error after one call, rather than being
    // retried forever.
    zero.accept_zero = true;
    auto r = RpcConnection::write_message(zero, text_bytes("x"));
    EXPECT_EQ(r.error().kind, RpcErrorKind::Io);
    EXPECT_EQ(zero.write_calls, 1u);

    MemoryStream broken;
    broken.write_error = std::make_error_code(std::errc::broken_pipe);
    EXPECT_EQ(RpcConnection::write_message(broken, text_bytes("x")).error().io_code,
              std::errc::broken_pipe);
}

TEST(RpcFrame, ErrorTexts) {
    EXPECT_EQ(display(RpcError::authentication_failed()), "authentication failed");
    EXPECT_EQ(display(RpcError::pickle("deserialize: x")), "pickle error: deserialize: x");
    EXPECT_EQ(fmt::format("{:?}", RpcError::invalid_message("expected dict")),
              "InvalidMessage(\"expected dict\")");
}

// ---------------------------------------------------------------------------------------------
// Handshake

RpcAuthKey key_of(std::uint8_t fill) {
    // Keys are 32 bytes, each set to fill.
    Bytes k(32, fill);
    return RpcAuthKey(k);
}

// Independent references straight from the library.
Bytes reference_hmac(const EVP_MD* md, const RpcAuthKey& key, ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const unsigned char nothing = 0;
    // A pointer to a local byte is passed for empty data, so HMAC never gets a null data pointer.
    HMAC(md, key.data(), 32, data.empty() ? &nothing : data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

TEST(RpcHandshake, ChallengeAndBothAnswerForms) {
    const RpcAuthKey key = key_of(0x11);
    SeededRandom rng(7);
    auto server = RpcHandshake::single(RpcHandshake::Half::Deliver, key, rng);
    auto challenge = server.next_output();
    ASSERT_TRUE(challenge.has_value());
    // 59 bytes: the 11-byte "#CHALLENGE#", the 8-byte "{sha256}" tag, then 40 more bytes.
    ASSERT_EQ(challenge->size(), 59u);
    EXPECT_EQ(Bytes(challenge->begin(), challenge->begin() + 19),
              text_bytes("#CHALLENGE#{sha256}"));
    // The digest covers everything after "#CHALLENGE#": the tag plus 40 bytes, 48 in all.
    const ByteView challenged = ByteView(*challenge).subspan(11);
    ASSERT_EQ(challenged.size(), 48u);

    // Our own answer to a "{sha256}" challenge is the 40-byte form.
    auto answer = answer_challenge_frame(key, *challenge);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, cat(text_bytes("{sha256}"), reference_hmac(EVP_sha256(), key, challenged)));

    struct Case {
        const char* name;
        Bytes answer;
        bool welcome;
    };
    const Bytes sha = *answer;
    const Bytes md5 = reference_hmac(EVP_md5(), key, challenged);
    Bytes untagged = sha;
    // Still 40 bytes long, but no longer starting with the tag.
    untagged[0] = 'X';
    Bytes flipped = sha;
    flipped.back() ^= 1;
    Bytes md5_flipped = md5;
    md5_flipped[0] ^= 0x80;
    const std::vector<Case> cases = {
        {"sha256 form", sha, true},
        {"legacy md5 form", md5, true},
        {"40 bytes without the tag", untagged, false},
        {"wrong sha256 digest", flipped, false},
        {"wrong md5 digest", md5_flipped, false},
        {"sha256 digest without the tag", Bytes(sha.begin() + 8, sha.end()), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeededRandom same(7);
        auto deliverer = RpcHandshake::single(RpcHandshake::Half::Deliver, key, same);
        ASSERT_EQ(deliverer.next_output(), *challenge);
        deliverer.on_frame(c.answer);
        // Every wrong answer gets "#FAILURE#", and failure() reports authentication failed.
        EXPECT_EQ(deliverer.next_output(), text_bytes(c.welcome ? "#WELCOME#" : "#FAILURE#"));
        EXPECT_EQ(deliverer.succeeded(), c.welcome);
        if (!c.welcome) {
            EXPECT_EQ(deliverer.failure(), RpcError::authentication_failed());
        }
    }
}

TEST(RpcHandshake, AnswersEveryChallengeShape) {
    const RpcAuthKey key = key_of(0x22);
    const Bytes random20 = H("000102030405060708090a0b0c0d0e0f10111213");
    struct Case {
        const char* name;
        Bytes challenge;
        Bytes answer;
    };
    const Bytes other_tag = cat(text_bytes("{sha512}"), random20);
    // The digest follows the tag. With no "{sha256}" tag, the answer is a bare MD5 HMAC over all
    // bytes after the prefix, any other tag included. "{sha256}" alone gives the tag plus a
    // SHA-256 HMAC over the tag itself.
    const std::vector<Case> cases = {
        {"no tag: md5 of the 20 bytes", cat(text_bytes("#CHALLENGE#"), random20),
         reference_hmac(EVP_md5(), key, random20)},
        {"bare prefix: md5 of nothing", text_bytes("#CHALLENGE#"),
         reference_hmac(EVP_md5(), key, {})},
        {"another tag: md5 over tag and bytes", cat(text_bytes("#CHALLENGE#"), other_tag),
         reference_hmac(EVP_md5(), key, other_tag)},
        {"tag alone", text_bytes("#CHALLENGE#{sha256}"),
         cat(text_bytes("{sha256}"), reference_hmac(EVP_sha256(), key, text_bytes("{sha256}")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_challenge_frame(key, c.challenge), c.answer);
    }
    // "#CHALLENGE" lacks the final '#', so it fails the prefix check too.
    for (const char* bad : {"hello", "#CHALLENGE", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(display(answer_challenge_frame(key, text_bytes(bad)).error()),
                  "invalid message format: missing #CHALLENGE# prefix");
    }
}

TEST(RpcHandshake, AnswererReadsTheVerdict) {
    const RpcAuthKey key = key_of(0x33);
    const Bytes challenge = text_bytes("#CHALLENGE#abc");
    // Only the exact "#WELCOME#" succeeds; a trailing or missing character counts as a failure.
    for (const char* verdict : {"#WELCOME#", "#FAILURE#", "#WELCOME#!", "#WELCOME", ""}) {
        SCOPED_TRACE(verdict);
        MemoryStream s(cat(frame(challenge), frame(text_bytes(verdict))));
        auto r = answer_challenge(s, key);
        // The answer is written whatever the verdict turns out to be.
        EXPECT_EQ(s.output, frame(reference_hmac(EVP_md5(), key, text_bytes("abc"))));
        if (std::string_view(verdict) == "#WELCOME#")
            EXPECT_TRUE(r.has_value());
        else
            EXPECT_EQ(r.error(), RpcError::authentication_failed());
    }
    // Not a challenge: nothing is written.
    MemoryStream s(frame(text_bytes("12345")));
    // The prefix check comes before any output, so a non-challenge leaves the stream untouched.
    EXPECT_EQ(display(answer_challenge(s, key).error()),
              "invalid message format: missing #CHALLENGE# prefix");
    EXPECT_TRUE(s.output.empty());
}

// Runs two machines against each other, frame by frame, as two ends of a connection would.
void exchange(RpcHandshake& a, RpcHandshake& b) {
    // Each turn drains both sides' pending output into the other. The loop ends when a turn moves
    // nothing, and the 16-turn cap stops a pair that never goes quiet.
    for (int turn = 0; turn < 16; ++turn) {
        bool moved = false;
        while (auto f = a.next_output()) {
            b.on_frame(*f);
            moved = true;
        }
        while (auto f = b.next_output()) {
            a.on_frame(*f);
            moved = true;
        }
        if (!moved) return;
    }
}

TEST(RpcHandshake, ServerAndClientMachines) {
    SeededRandom rng_a(1), rng_b(2);
    auto server = RpcHandshake::server(key_of(1), rng_a);
    auto client = RpcHandshake::client(key_of(1), rng_b);
    exchange(server, client);
    EXPECT_TRUE(server.succeeded());
    EXPECT_TRUE(client.succeeded());

    // Keys of different identities: the server says "#FAILURE#" and both fail.
    auto identity_a = vorlane_core::Identity::from_rng(rng_a);
    auto identity_b = vorlane_core::Identity::from_rng(rng_b);
    auto server2 = RpcHandshake::server(*derive_rpc_authkey(identity_a), rng_a);
    auto client2 = RpcHandshake::client(*derive_rpc_authkey(identity_b), rng_b);
    exchange(server2, client2);
    EXPECT_EQ(display(*server2.failure()), "authentication failed");
    EXPECT_EQ(display(*client2.failure()), "authentication failed");
}

TEST(RpcAuthKey, DigestOfThePrivateKey) {
    SeededRandom rng(9);
    auto identity = vorlane_core::Identity::from_rng(rng);
    auto key = derive_rpc_authkey(identity);
    ASSERT_TRUE(key.has_value());
    // The auth key is the SHA-256 of the identity's private key bytes.
    auto digest = vorlane_core::crypto::sha256(identity.private_key_bytes()->view());
    EXPECT_EQ(vorlane_core::to_bytes(key->view()), Bytes(digest.begin(), digest.end()));

    auto public_only = vorlane_core::Identity::from_public_key(identity.public_key_bytes());
    ASSERT_TRUE(public_only.has_value());
    // An identity with only a public key yields an error, not a key.
    auto none = derive_rpc_authkey(*public_only);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(fmt::format("{}", none.error()), "No private key available");
}

// ---------------------------------------------------------------------------------------------
// Both ends over a socket pair

// The server's side of one connection with a fixed reply, on a thread of its own.
struct OneShotServer {
    Served served;
    std::thread thread;

    // The thread moves the Fd out of the caller's object and captures this. served is written on
    // that thread, so it may only be read after join.
    OneShotServer(Fd& fd, RpcAuthKey key, RpcValue reply) {
        thread = std::thread([this, fd = std::move(fd), key = std::move(key),
                              reply = std::move(reply)]() mutable {
            // Every request gets the same fixed reply.
            served = serve_connection(std::move(fd), key, [&](const RpcRequest&) { return reply; });
        });
    }
    ~OneShotServer() {
        // Joining here keeps an early-returning test from destroying a joinable std::thread, which
        // would call std::terminate.
        if (thread.joinable()) thread.join();
    }
};

TEST(RpcCall, OurClientAgainstOurServer) {
    SocketPair pair;
    const RpcAuthKey key = key_of(0x5A);
    const RpcValue reply = RpcValue::dict({{RpcValue::str("timeout"), RpcValue::floating(9.5)}});
    OneShotServer server(pair.b, key, reply);

    const Bytes hash = H("00112233445566778899aabbccddeeff");
    auto request = RpcValue::dict({{RpcValue::str("get"), RpcValue::str("first_hop_timeout")},
                                   {RpcValue::str("destination_hash"), RpcValue::bytes(hash)}})
                       .to_msgpack_bytes();
    ASSERT_TRUE(request.has_value());
    FdStream stream(pair.a.get());
    auto result = RpcConnection::call(stream, key, *request);
    // Join before reading server.served; only then is the thread's write to it finished.
    server.thread.join();

    ASSERT_TRUE(result.has_value()) << display(result.error());
    EXPECT_EQ(*result, reply);
    EXPECT_FALSE(server.served.error.has_value()) << display(*server.served.error);
    ASSERT_TRUE(server.served.request.has_value());
    // The server parses the dict's "get" value into GetFirstHopTimeout and keeps destination_hash
    // as the request hash.
    EXPECT_EQ(server.served.request->kind, RpcRequestKind::GetFirstHopTimeout);
    EXPECT_EQ(server.served.request->hash, hash);
    EXPECT_EQ(server.served.format, RpcFormat::Msgpack);
}

TEST(RpcCall, WrongKeyFailsBothSides) {
    SocketPair pair;
    OneShotServer server(pair.b, key_of(1), RpcValue::boolean(true));
    FdStream stream(pair.a.get());
    // H("80") is an empty MessagePack map; the mismatched key means the request is never reached.
    auto result = RpcConnection::call(stream, key_of(2), H("80"));
    server.thread.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(display(result.error()), "authentication failed");
    ASSERT_TRUE(server.served.error.has_value());
    EXPECT_EQ(display(*server.served.error), "authentication failed");
    // The server records the authentication error and no request.
    EXPECT_FALSE(server.served.request.has_value());
}

TEST(RpcCall, PeerThatHangsUpIsAnIoError) {
    SocketPair pair;
    // The server end is closed before the call, so reading the challenge ends at early eof.
    pair.b.reset();
    FdStream stream(pair.a.get());
    auto result = RpcConnection::call(stream, key_of(1), H("80"));
    EXPECT_EQ(display(result.error()), "I/O error: early eof");
}

}  // namespace
}  // namespace vorlane_std::rpc
