/*
 * Checks the token format against hand-built expectations. A token is the 16-byte IV, then the
 * AES-256-CBC ciphertext of the padded plaintext, then an HMAC-SHA256 tag over both. The 64-byte
 * key gives its first 32 bytes to the tag and its last 32 to the cipher. The static and keyed
 * forms of Token, in-place decryption, the hashing opener and sealer, and TokenStream writing into
 * a ChunkedBuffer are each compared with the one-shot `encrypt` helper, so all of them must
 * produce the same bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "core/src/crypto/crypto_error.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/crypto/token_hashing.hpp"
#include "core/src/crypto/token_in_place.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_core::crypto;
using vorlane_core::test::random_bytes;

namespace {

// Sizes the buffer with token_length and trims it to the count Token::encrypt reports, so callers
// compare exactly the token's bytes.
Bytes encrypt(ByteView key, ByteView iv, ByteView plain) {
    Bytes out(token_length(plain.size()));
    auto n = Token::encrypt(key, iv, plain, out);
    EXPECT_TRUE(n);
    out.resize(*n);
    return out;
}

// rng is declared first because members initialise in declaration order. The fixed seed 42 makes
// key (drawn first) and iv the same in every test.
class TokenTest : public ::testing::Test {
protected:
    std::mt19937_64 rng{42};
    Bytes key = random_bytes(rng, 64);
    Bytes iv = random_bytes(rng, 16);
};

TEST_F(TokenTest, LayoutAndSizes) {
    // Expected length is (n / 16) * 16 + 64. For n = 15 that is 64: IV 16, one padded block 16,
    // tag 32. For n = 16 it is 80, because a full extra padding block is added, so padding is
    // never empty.
    for (std::size_t n : {0, 1, 15, 16, 17, 100, 464}) {
        Bytes plain = random_bytes(rng, n);
        Bytes t = encrypt(key, iv, plain);
        EXPECT_EQ(t.size(), (n / 16) * 16 + 64) << n;
        EXPECT_EQ(Bytes(t.begin(), t.begin() + 16), iv);
        // The tag is keyed with the key's first 32 bytes and covers everything before the last 32
        // bytes, that is the IV and the ciphertext.
        auto tag = hmac_sha256(ByteView(key).first(32), ByteView(t).first(t.size() - 32));
        EXPECT_EQ(Bytes(t.end() - 32, t.end()), Bytes(tag.begin(), tag.end()));
        EXPECT_EQ(*Token::decrypt(key, t), plain);
    }
    // The empty plaintext is one encrypted block of sixteen 0x10 bytes.
    Bytes t = encrypt(key, iv, {});
    // The cipher key is the key's last 32 bytes; the single ciphertext block sits right after the
    // IV at offset 16.
    Bytes block(16);
    ASSERT_TRUE(
        aes256_cbc_decrypt(ByteView(key).subspan(32), iv, ByteView(t).subspan(16, 16), block));
    EXPECT_EQ(block, Bytes(16, 0x10));
}

TEST_F(TokenTest, ArgumentErrors) {
    // The key must be exactly 64 bytes, so 63 and 65 both fail; a 15-byte IV is InvalidData.
    Bytes out(200);
    EXPECT_EQ(Token::encrypt(Bytes(63), iv, Bytes(5), out).error(), TokenError::InvalidKeyLength);
    EXPECT_EQ(Token::encrypt(Bytes(65), iv, Bytes(5), out).error(), TokenError::InvalidKeyLength);
    EXPECT_EQ(Token::encrypt(key, Bytes(15), Bytes(5), out).error(), TokenError::InvalidData);
    // The buffer is 16 + 63 = 79 bytes, one short of token_length(20) = 80.
    Bytes small((20 / 16) * 16 + 63);
    EXPECT_EQ(Token::encrypt(key, iv, Bytes(20), small).error(), TokenError::BufferTooSmall);
    // 63 bytes is below the 64-byte minimum token of IV, one block and tag.
    EXPECT_FALSE(Token::decrypt(key, Bytes(63)));
    // TokenStream::create rejects a bad key or IV before anything reaches the sink.
    ChunkedBuffer sink(10);
    EXPECT_EQ(TokenStream::create(Bytes(10), iv, sink).error(), TokenError::InvalidKeyLength);
    EXPECT_EQ(TokenStream::create(key, Bytes(10), sink).error(), TokenError::InvalidData);
}

TEST_F(TokenTest, AnyFlippedBitFailsDecryption) {
    // 40 bytes give a token of 32 + 64 = 96 bytes, so 768 single-bit flips are tried, covering IV,
    // ciphertext and tag.
    Bytes plain = random_bytes(rng, 40);
    Bytes t = encrypt(key, iv, plain);
    for (std::size_t bit = 0; bit < t.size() * 8; ++bit) {
        Bytes bad = t;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(Token::decrypt(key, bad)) << bit;
    }
    Bytes other_key = key;
    other_key[40] ^= 1;  // a different cipher key with the right tag key still fails
    auto r = Token::decrypt(other_key, t);
    // Byte 40 lies in the cipher half, so the tag still verifies. Decryption may then fail on
    // padding or yield other bytes, and either outcome is accepted.
    EXPECT_TRUE(!r || *r != plain);
}

// A token keyed once gives the static form's bytes message after message, each under its own
// IV, and a copy works on its own.
TEST_F(TokenTest, KeyedOnceMatchesPerCallForm) {
    // Token::create checks the key length the same way the static calls do.
    EXPECT_EQ(Token::create(Bytes(63)).error(), TokenError::InvalidKeyLength);
    auto token = Token::create(key);
    ASSERT_TRUE(token);
    for (std::size_t n : {0, 1, 15, 16, 17, 100, 464, 1000}) {
        Bytes message_iv = random_bytes(rng, 16);
        Bytes plain = random_bytes(rng, n);
        Bytes expect = encrypt(key, message_iv, plain);
        Bytes out(expect.size());
        ASSERT_EQ(token->encrypt(message_iv, plain, out), expect.size()) << n;
        ASSERT_EQ(out, expect) << n;
        ASSERT_EQ(token->decrypt(expect), plain) << n;
    }
    // The copy decrypts a token made by the static form, so it needs nothing from the original.
    Token copy = *token;
    Bytes t = encrypt(key, iv, Bytes(40, 7));
    EXPECT_EQ(copy.decrypt(t), Bytes(40, 7));
    Bytes out(10);
    // A bad IV with a 10-byte buffer reports InvalidData rather than BufferTooSmall, so the IV is
    // checked before the room.
    EXPECT_EQ(token->encrypt(Bytes(15), Bytes(5), out).error(), TokenError::InvalidData);
    EXPECT_EQ(token->encrypt(iv, Bytes(20), out).error(), TokenError::BufferTooSmall);
    // tag_valid checks only the MAC; flipping byte 20, inside the ciphertext, breaks both it and
    // decrypt.
    EXPECT_TRUE(token->tag_valid(t));
    t[20] ^= 1;
    EXPECT_FALSE(token->decrypt(t));
    EXPECT_FALSE(token->tag_valid(t));
    EXPECT_FALSE(token->decrypt(Bytes(63)));
    EXPECT_FALSE(token->tag_valid(Bytes(63)));
}

// Decrypting into the token's own buffer, both forms: the IV is read before the plaintext
// overwrites it.
TEST_F(TokenTest, DecryptIntoTheTokenItself) {
    // 70 bytes give a token of 64 + 64 = 128 bytes.
    Bytes plain = random_bytes(rng, 70);
    auto token = Token::create(key);
    for (bool keyed : {false, true}) {
        // Re-encrypted on each pass because the previous pass overwrote t with plaintext.
        Bytes t = encrypt(key, iv, plain);
        auto n = keyed ? token->decrypt_into(t, t) : Token::decrypt_into(key, t, t);
        ASSERT_EQ(n, plain.size()) << keyed;
        // decrypt_into leaves the plaintext at the start of the buffer, over where the IV was.
        EXPECT_EQ(Bytes(t.begin(), t.begin() + 70), plain) << keyed;
    }
}

// Opening in place while hashing: the plaintext, and the hash of it from an offset on, over
// lengths around the slices and blocks of both lanes; a flipped bit anywhere, or a wrong key,
// gives nothing.
TEST_F(TokenTest, OpenInPlaceHashingMatchesDecryptAndHash) {
    // Lengths straddle the boundaries the hashing path works in, up to 70,000 bytes.
    for (std::size_t n : {0u, 3u, 4u, 5u, 47u, 48u, 100u, 4096u, 4097u, 5000u, 70'000u}) {
        const Bytes plain = random_bytes(rng, n);
        for (std::size_t from : {0u, 4u, 64u}) {
            Bytes t = encrypt(key, iv, plain);
            Sha256 h;
            h.update(Bytes{9});  // replaced, not appended to
            auto opened = open_token_in_place_hashing(key, t, from, h);
            // The opener returns the plaintext length.
            ASSERT_EQ(opened, n) << n << " " << from;
            // Unlike decrypt_into, the plaintext stays at offset 16, where the ciphertext was.
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), t.begin() + 16)) << n;
            // When from is not below n the hash is of nothing. For n = 4 and from = 4 the expected
            // digest is sha256 of an empty view.
            const ByteView hashed = from < n ? ByteView(plain).subspan(from) : ByteView{};
            EXPECT_EQ(h.finish(), sha256(hashed)) << n << " " << from;
        }
    }
    // 300 bytes give a token of 288 + 64 = 352 bytes.
    const Bytes good = encrypt(key, iv, random_bytes(rng, 300));
    const std::size_t end = good.size();
    // The positions are the first and last IV bytes, the first and last ciphertext bytes (end -
    // 33) and the first and last tag bytes.
    for (std::size_t at : std::array<std::size_t, 7>{0, 15, 16, 100, end - 33, end - 32, end - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x20;
        Sha256 h;
        EXPECT_FALSE(open_token_in_place_hashing(key, bad, 4, h)) << at;
    }
    Bytes other_tag_key = key;
    // Byte 3 lies in the tag-key half, so only the tag check can catch it.
    other_tag_key[3] ^= 1;
    Bytes t = good;
    Sha256 h;
    EXPECT_FALSE(open_token_in_place_hashing(other_tag_key, t, 4, h));
    EXPECT_FALSE(open_token_in_place_hashing(Bytes(63), t, 4, h));
    Bytes short_token(63);
    EXPECT_FALSE(open_token_in_place_hashing(key, short_token, 4, h));
}

// The sealer's token is the token's own bytes, each piece's digest is SHA-256(piece ‖ salt) cut
// to 4 bytes and the alongside state is the one-shot hash, on both paths: lengths around the
// cipher's and the hashes' blocks, pieces from 1 byte to more than the token (the resource part
// of MTU 500 among them), alongside data shorter and far longer than the token, and a megabyte.
TEST_F(TokenTest, HashingSealerMatchesTokenAndHashes) {
    using Path = HashingTokenSealer::Path;
    const std::array<std::uint8_t, 4> salt{0xde, 0xad, 0x01, 0x02};
    // The buffer has 7 spare bytes filled with 0x55, and the plaintext is copied in at offset 16
    // so the sealer encrypts in place.
    auto check = [&](const HashingTokenSealer& sealer, ByteView k, std::size_t n, std::size_t piece,
                     std::size_t along_len) {
        const Bytes plain = random_bytes(rng, n);
        const Bytes along = random_bytes(rng, along_len);
        const Bytes expect = encrypt(k, iv, plain);
        for (Path path : {Path::Fastest, Path::Library}) {
            Bytes t(token_length(n) + 7, 0x55);
            std::copy(plain.begin(), plain.end(), t.begin() + 16);
            auto sealed = sealer.seal(iv, n, t, piece, salt, along, path);
            ASSERT_TRUE(sealed) << n;
            const std::string where = std::to_string(n) + " " + std::to_string(piece) + " " +
                                      std::to_string(along_len) + " " +
                                      std::to_string(static_cast<int>(path));
            ASSERT_EQ(sealed->length, expect.size()) << where;
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), t.begin())) << where;
            // The last spare byte keeps 0x55, showing nothing is written past the token.
            EXPECT_EQ(t.back(), 0x55) << where;
            // A piece size of 0 is cut as 1-byte pieces.
            const std::size_t step = std::max<std::size_t>(piece, 1);
            // The count is a ceiling division. For n = 17 the token is 96 bytes, so pieces of 64
            // give 2 digests of 64 and 32 bytes.
            ASSERT_EQ(sealed->pieces.size(), (expect.size() + step - 1) / step) << where;
            for (std::size_t i = 0; i < sealed->pieces.size(); ++i) {
                const ByteView part =
                    ByteView(expect).subspan(i * step, std::min(step, expect.size() - i * step));
                // Only the digest's first 4 bytes are stored per piece.
                const Sha256Digest d = sha256_concat({part, ByteView(salt)});
                ASSERT_TRUE(std::equal(d.begin(), d.begin() + 4, sealed->pieces[i].begin()))
                    << where << " piece " << i;
            }
            EXPECT_EQ(sealed->alongside.finish(), sha256(along)) << where;
        }
    };
    // 17 lengths × 8 piece sizes × 5 alongside lengths give 680 cases, each run on both paths.
    const auto sealer = *HashingTokenSealer::create(key);
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 443u, 444u, 447u, 448u, 463u, 464u, 465u,
                          927u, 928u, 5000u})
        for (std::size_t piece : {0u, 1u, 16u, 63u, 64u, 65u, 464u, 6000u})
            for (std::size_t along_len : {0u, 63u, 64u, 65u, 3000u})
                check(sealer, key, n, piece, along_len);
    // Other keys, and the megabyte a resource segment carries.
    for (int round = 0; round < 3; ++round) {
        const Bytes other = random_bytes(rng, 64);
        check(*HashingTokenSealer::create(other), other, 1 + rng() % 3000, 464, rng() % 2000);
    }
    check(sealer, key, (1u << 20) + 3, 464, 1u << 20);

    EXPECT_EQ(HashingTokenSealer::create(Bytes(63)).error(), TokenError::InvalidKeyLength);
    Bytes room(token_length(10));
    // token_length(10) is 64. A 15-byte IV fails with InvalidData, and one byte less room fails
    // with BufferTooSmall.
    EXPECT_EQ(sealer.seal(Bytes(15), 10, room, 464, salt, {}).error(), TokenError::InvalidData);
    Bytes small(token_length(10) - 1);
    EXPECT_EQ(sealer.seal(iv, 10, small, 464, salt, {}).error(), TokenError::BufferTooSmall);
}

TEST_F(TokenTest, StreamCutAtRandomPointsEqualsOneShot) {
    // 200 random rounds with plaintexts up to 2,999 bytes and chunk sizes from 1 to 500.
    for (int round = 0; round < 200; ++round) {
        std::size_t n = rng() % 3000;
        Bytes plain = random_bytes(rng, n);
        Bytes expect = encrypt(key, iv, plain);
        std::size_t chunk = 1 + rng() % 500;
        ChunkedBuffer sink = chunk_vec_for_length(chunk, (n + 4) / 16 * 16 + 64);
        auto stream = TokenStream::create(key, iv, sink);
        ASSERT_TRUE(stream);
        std::size_t at = 0;
        while (at < n) {
            // Writes of 0 to 69 bytes, so empty writes also occur.
            std::size_t piece = std::min<std::size_t>(n - at, rng() % 70);
            stream->write(ByteView(plain).subspan(at, piece));
            at += piece;
        }
        stream->finish();
        ASSERT_EQ(sink.concatenated(), expect) << n;
        // Every chunk but the last is exactly chunk bytes long; the last may be shorter.
        for (std::size_t i = 0; i + 1 < sink.chunks().size(); ++i)
            ASSERT_EQ(sink.chunks()[i].size(), chunk);
        ASSERT_LE(sink.chunks().back().size(), chunk);
    }
}

TEST_F(TokenTest, StreamFinishRightAfterCreate) {
    // finish with nothing written gives the 64-byte token of the empty plaintext.
    ChunkedBuffer sink(1000);
    auto stream = TokenStream::create(key, iv, sink);
    stream->finish();
    EXPECT_EQ(sink.concatenated(), encrypt(key, iv, {}));
    EXPECT_EQ(sink.total_len(), 64u);
}

TEST(ChunkedBuffer, CutsIntoChunksAndZeroChunkSizeCountsAsOne) {
    // Chunks of 4 for 10 bytes give 4, 4 and 2. The 3-byte append leaves the first chunk short
    // until the next append tops it up.
    ChunkedBuffer b = chunk_vec_for_length(4, 10);
    b.append(Bytes{1, 2, 3});
    b.append(Bytes{4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(b.chunks().size(), 3u);
    EXPECT_EQ(b.chunks()[0], (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(b.chunks()[2], (Bytes{9, 10}));
    // A chunk size of 0 acts as 1, so 3 bytes make 3 chunks.
    ChunkedBuffer z = chunk_vec_for_length(0, 3);
    z.append(Bytes{1, 2, 3});
    EXPECT_EQ(z.chunks().size(), 3u);
}

TEST(CryptoError, Texts) {
    // "{}" gives the readable text and "{:?}" the enumerator's name.
    EXPECT_EQ(fmt::format("{}", CryptoError::NoPrivateKey), "No private key available");
    EXPECT_EQ(fmt::format("{:?}", CryptoError::NoPrivateKey), "NoPrivateKey");
    EXPECT_EQ(fmt::format("{}", CryptoError::InvalidKeyMaterial), "Invalid key material");
}

}  // namespace
