/*
 * Checks the crypto primitives against known test vectors and against each other. Every SHA-256
 * path (incremental, copied, paired, resumed, two-message pieces and multi-lane) must equal the
 * plain one-shot digest. HMAC-SHA256, HMAC-MD5 and HKDF-SHA256 must reproduce fixed outputs and
 * hold their edge cases, AES-256-CBC must keep its sizes, error order and padding rule, and two
 * text helpers are checked last. Tests share only the helpers `str` and `block_with_last_byte` and
 * the constant NIST vectors, and each builds its own inputs, so they do not depend on run order.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/src/crypto/aes_cbc.hpp"
#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/hmac_impl.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/sha256_multi.hpp"
#include "core/src/crypto/sha256_pair.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_core::crypto;
using vorlane_core::test::H;
using vorlane_core::test::repeat;

namespace {

// Copies the characters into an owned byte vector with no terminating zero, so literals can feed
// calls that take `Bytes`.
Bytes str(std::string_view s) {
    return to_bytes(as_bytes(s));
}

TEST(Sha256, EmptyInputAndTruncatedHash) {
    auto empty = H("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_bytes(sha256({})), empty);
    // The truncated hash must be exactly the first 16 bytes of the full digest.
    EXPECT_EQ(to_bytes(truncated_hash({})), Bytes(empty.begin(), empty.begin() + 16));
    EXPECT_EQ(to_hex(sha256(str("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ConcatAndIncrementalMatchOneShot) {
    Bytes a = str("hello "), b = str("world");
    auto whole = sha256(str("hello world"));
    EXPECT_EQ(sha256_concat({a, b}), whole);
    Sha256 inc;
    inc.update(a);
    // The copy finishes on its own and still matches, which shows that copying a `Sha256` carries
    // its whole running state.
    Sha256 copy = inc;  // a state after a common prefix can be reused
    inc.update(b);
    EXPECT_EQ(inc.finish(), whole);
    copy.update(b);
    EXPECT_EQ(copy.finish(), whole);
}

TEST(Sha256, PairedLanesAndResumedChainsMatchOneShot) {
    // Two different inputs, so a lane that read the other's blocks or state would show.
    Bytes a(64 * 40 + 37), b(64 * 40 + 37);
    // The two inputs are 40 whole 64-byte blocks plus a 37-byte tail, so every block count and
    // tail below fits inside them.
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(i * 7 + 1);
        b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    // Zero blocks checks that the chain is left at its initial value; 17 and 40 run many
    // compressions in a row.
    for (std::size_t blocks : {0u, 1u, 2u, 17u, 40u}) {
        Sha256Chain ha = kSha256Initial, hb = kSha256Initial, hc = kSha256Initial;
        sha256_blocks_pair(ha, a.data(), hb, b.data(), blocks);
        // Only lane a is compared with the single-lane chain here; lane b is checked through its
        // resumed digest below.
        sha256_blocks(hc, a.data(), blocks);
        EXPECT_EQ(ha, hc) << blocks;
        for (std::size_t tail : {0u, 1u, 37u}) {
            const std::size_t done = blocks * 64;
            // Resuming needs the byte count already hashed because the final padding encodes the
            // total length. For example, blocks 17 and tail 37 give done = 1088, and finish() must
            // equal the one-shot hash of 1125 bytes.
            Sha256 ra = sha256_resume(ha, done), rb = sha256_resume(hb, done);
            ra.update(ByteView(a).subspan(done, tail));
            rb.update(ByteView(b).subspan(done, tail));
            EXPECT_EQ(ra.finish(), sha256(ByteView(a).first(done + tail))) << blocks << " " << tail;
            EXPECT_EQ(rb.finish(), sha256(ByteView(b).first(done + tail))) << blocks << " " << tail;
        }
    }
}

// Two messages in head, body and tail pieces hashed side by side equal the one-shot hashes of
// the joined bytes, with heads that do and don't fill a first block and bodies of 0 to many
// blocks (the packet hash and the map hash of a resource part among them).
TEST(Sha256, TwoMessagesInPiecesMatchJoined) {
    // 3000 bytes covers the farthest read: a body of 2000 from offset 100 ends at 2100, and a tail
    // of 56 from 2900 ends at 2956.
    Bytes bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const ByteView all(bytes);
    auto joined = [](const Sha256Pieces& m) { return sha256_concat({m.head, m.body, m.tail}); };
    for (std::size_t head : {0u, 1u, 17u, 56u})
        for (std::size_t body : {0u, 1u, 6u, 7u, 63u, 64u, 65u, 481u, 2000u})
            for (std::size_t tail : {0u, 4u, 56u}) {
                // Body lengths around 63, 64 and 65 combine with each head length so that the
                // joined message crosses block boundaries at different places.
                const Sha256Pieces a{all.subspan(0, head), all.subspan(100, body),
                                     all.subspan(2900, tail)};
                // The second message stays fixed with an empty head. Its views overlap the
                // first's, which is harmless because both are read-only.
                const Sha256Pieces b{{}, all.subspan(7, 464), all.subspan(2950, 4)};
                const auto [da, db] = sha256_two(a, b);
                EXPECT_EQ(da, joined(a)) << head << " " << body << " " << tail;
                EXPECT_EQ(db, joined(b)) << head << " " << body << " " << tail;
                // Swapping the arguments checks that each digest follows its own message and not
                // its position in the call.
                const auto [ea, eb] = sha256_two(b, a);
                EXPECT_EQ(ea, joined(b));
                EXPECT_EQ(eb, joined(a)) << head << " " << body << " " << tail;
            }
}

// Sixteen lanes and fewer, with messages ending on every side of the places the padding
// changes shape (55/56, 63/64, 119/120 bytes), of very different lengths in one call (lanes
// that finish early), and empty.
TEST(Sha256, SixteenLanesMatchOneByOne) {
    // Lane l reads from offset l, so the longest message, 699 bytes from offset kSha256Lanes-1,
    // still ends inside the buffer.
    Bytes bytes(700 + kSha256Lanes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 29 + 3);
    const ByteView all(bytes);
    std::vector<std::size_t> lengths;
    // Every length from 0 to 200 is listed. The hashed message is one leading byte plus these, so
    // both sides of each padding boundary occur.
    for (std::size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (std::size_t n : {247, 248, 255, 256, 500, 699})
        lengths.push_back(n);
    for (std::size_t lanes : {std::size_t{1}, std::size_t{9}, kSha256Lanes})
        for (std::size_t from = 0; from < lengths.size(); from += lanes) {
            std::vector<Sha256ByteThen> messages;
            for (std::size_t l = 0; l < lanes; ++l) {
                // The stride of 37 over the 207 lengths puts far-apart lengths into one call, so
                // some lanes finish many blocks before others.
                const std::size_t n = lengths[(from + l * 37) % lengths.size()];
                // The leading byte depends on the lane and the length, so lanes of equal length
                // still hash different messages.
                messages.push_back({static_cast<std::uint8_t>(l * 17 + n), all.subspan(l, n)});
            }
            std::vector<Sha256Digest> out(lanes);
            sha256_byte_then_multi(messages, out);
            // ASSERT stops at the first wrong lane, so one fault does not flood the log. The
            // expected value is the one-shot hash of the leading byte followed by the rest.
            for (std::size_t l = 0; l < lanes; ++l)
                ASSERT_EQ(out[l],
                          sha256_concat({ByteView(&messages[l].first, 1), messages[l].rest}))
                    << lanes << " " << messages[l].rest.size();
        }
}

// The lanes read each message straight from where it lies: with unreadable pages on both
// sides, messages flush against either edge hash right and read nothing outside.
TEST(Sha256, SixteenLanesReadNothingOutsideTheMessages) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Three pages start with no access. Only the middle one is made readable, so any read before
    // or after it faults and kills the test.
    void* map = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* middle = static_cast<std::uint8_t*>(map) + page;
    ASSERT_EQ(mprotect(middle, page, PROT_READ | PROT_WRITE), 0);
    for (std::size_t i = 0; i < page; ++i)
        middle[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (std::size_t n = 0; n <= 130; ++n) {
        std::vector<Sha256ByteThen> messages;
        for (std::size_t l = 0; l < kSha256Lanes; ++l) {
            // Even lanes start at the very first byte of the readable page and odd lanes end on
            // its last byte; n up to 130 spans more than two blocks.
            const std::uint8_t* at = l % 2 == 0 ? middle : middle + page - n;
            messages.push_back({static_cast<std::uint8_t>(l), ByteView(at, n)});
        }
        std::vector<Sha256Digest> out(kSha256Lanes);
        sha256_byte_then_multi(messages, out);
        for (std::size_t l = 0; l < kSha256Lanes; ++l)
            ASSERT_EQ(out[l], sha256_concat({ByteView(&messages[l].first, 1), messages[l].rest}))
                << n << " " << l;
    }
    munmap(map, 3 * page);
}

// `tag_hex` may be shorter than a full tag, in which case only that prefix is compared.
struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    std::string tag_hex;  // case 5 gives only the first 128 bits
};

TEST(HmacSha256, Rfc4231Cases) {
    const std::vector<HmacCase> cases = {
        {"1", repeat(0x0b, 20), str("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", str("Jefe"), str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", H("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeat(0x0c, 20), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeat(0xaa, 131), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131),
         str("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tag = hmac_sha256(c.key, c.data);
        // The hex is cut to the expected length, so the 32-hex-digit case checks only the first 16
        // bytes of the tag.
        EXPECT_EQ(to_hex(tag).substr(0, c.tag_hex.size()), c.tag_hex);
        // The keyed form gives the same tag one-shot and running.
        HmacSha256 keyed(c.key);
        EXPECT_EQ(keyed.mac({c.data}), tag);
        // Splitting the data at half its size makes `update` run twice. For "Hi There" that is 4
        // bytes and 4 bytes.
        keyed.update(ByteView(c.data).first(c.data.size() / 2));
        keyed.update(ByteView(c.data).subspan(c.data.size() / 2));
        EXPECT_EQ(keyed.finish(), tag);
        EXPECT_EQ(keyed.mac({c.data}), tag) << "finish() leaves the key ready for reuse";
        EXPECT_TRUE(hmac_sha256_verify(c.key, c.data, tag));
    }
}

TEST(HmacSha256, VerifyRejectsWrongLengthOrAnyDifference) {
    Bytes key = str("k"), data = str("data");
    auto tag = hmac_sha256(key, data);
    Bytes t(tag.begin(), tag.end());
    // A 31-byte prefix of the right tag must fail, as must the full tag with an extra zero byte
    // appended.
    EXPECT_FALSE(hmac_sha256_verify(key, data, ByteView(t).first(31)));
    Bytes longer = t;
    longer.push_back(0);
    EXPECT_FALSE(hmac_sha256_verify(key, data, longer));
    // Flipping the low bit of each of the 32 bytes in turn shows that every byte position takes
    // part in the comparison.
    for (std::size_t i = 0; i < 32; ++i) {
        Bytes bad = t;
        bad[i] ^= 0x01;
        EXPECT_FALSE(hmac_sha256_verify(key, data, bad)) << i;
    }
    // 64 is the SHA-256 block size: a short key is padded with zeros to it, so no key and 64 zero
    // bytes give the same tag.
    EXPECT_EQ(to_bytes(hmac_sha256({}, data)), to_bytes(hmac_sha256(Bytes(64, 0), data)))
        << "an empty key is a block of zeros";
}

TEST(HmacMd5, Rfc2202CasesAndEmptyInputs) {
    const std::vector<HmacCase> cases = {
        {"1", repeat(0x0b, 16), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2", str("Jefe"), str("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {"3", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"4", H("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {"5", repeat(0x0c, 16), str("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {"6", repeat(0xaa, 80), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"7", repeat(0xaa, 80),
         str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"empty key and data", {}, {}, "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the SHA-256 cases, every MD5 tag is full length and the hex must match whole.
        EXPECT_EQ(to_hex(hmac_md5(c.key, c.data)), c.tag_hex);
    }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    const Bytes a = str("abcdef");
    // Equal content of equal length is true, and two empty inputs also count as equal.
    EXPECT_TRUE(constant_time_equal(a, str("abcdef")));
    EXPECT_TRUE(constant_time_equal({}, {}));
    EXPECT_FALSE(constant_time_equal(a, str("abcdeg")));
    // A length difference alone, even with a matching prefix, makes the result false.
    EXPECT_FALSE(constant_time_equal(a, str("abcde")));
    EXPECT_FALSE(constant_time_equal(a, {}));
}

struct HkdfCase {
    const char* name;
    Bytes ikm;
    // The salt is optional so that an absent salt can differ from an empty one; A.3 passes an
    // empty vector, not nullopt.
    std::optional<Bytes> salt;
    Bytes info;
    std::string okm_hex;
};

TEST(HkdfSha256, Rfc5869Cases) {
    // The range is half-open and uses int, so range(0xb0, 0x100) yields the 80 bytes 0xb0 through
    // 0xff.
    auto range = [](int from, int to) {
        Bytes b;
        for (int i = from; i < to; ++i)
            b.push_back(static_cast<std::uint8_t>(i));
        return b;
    };
    const std::vector<HkdfCase> cases = {
        {"A.1", repeat(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", repeat(0x0b, 22), Bytes{}, Bytes{},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output length comes from the hex length; A.1's 84 digits ask for 42 bytes.
        Bytes out(c.okm_hex.size() / 2);
        std::optional<ByteView> salt;
        // Converts the owned optional salt into an optional view, keeping an absent salt absent.
        if (c.salt) salt = ByteView(*c.salt);
        hkdf_sha256(c.ikm, salt, ByteView(c.info), out);
        EXPECT_EQ(to_hex(out), c.okm_hex);
    }
}

TEST(HkdfSha256, AbsentSaltEqualsZeroSaltAndEmptySalt) {
    Bytes ikm = str("input key material");
    Bytes a(64), b(64), c(64);
    // An absent salt, 32 zero bytes (one hash length) and an empty view must all derive the same
    // 64 bytes.
    hkdf_sha256(ikm, std::nullopt, std::nullopt, a);
    hkdf_sha256(ikm, ByteView(Bytes(32, 0)), std::nullopt, b);
    hkdf_sha256(ikm, ByteView(), std::nullopt, c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(HkdfSha256, OutputIsPrefixOfLongerOutputAndEmptyBufferIsUntouched) {
    Bytes ikm = str("x");
    Bytes t12(64), t1(32);
    hkdf_sha256(ikm, std::nullopt, std::nullopt, t12);
    hkdf_sha256(ikm, std::nullopt, std::nullopt, t1);
    // The 32-byte output must be the first block of the 64-byte one, so a shorter request only
    // truncates.
    EXPECT_TRUE(std::equal(t1.begin(), t1.end(), t12.begin()));
    // An empty output view must be accepted; the test passes if the call returns without writing
    // or faulting.
    hkdf_sha256(ikm, std::nullopt, std::nullopt, MutByteView());
}

TEST(HkdfSha256, CounterWrapsPastBlock255) {
    // 256 blocks and a bit: block 256 is made with counter byte 0. Fixture computed from the
    // rule with an independent implementation.
    Bytes out(256 * 32 + 40);
    // Each HKDF block is keyed on the one before it. The last 40 bytes lie in blocks 257 and 258,
    // counting from 1, so they depend on the block built with counter 0.
    hkdf_sha256(str("abc"), std::nullopt, ByteView(), out);
    EXPECT_EQ(to_hex(ByteView(out).last(40)),
              "125b181af69b0a151fdbcd3fa8403f5e37e3d8adaffb425323e8f8fdcce8f8760b6cde2b7e1ea9d9");
}

// The plaintext and ciphertext are used as four 16-byte blocks; the tests compare them against
// 64-byte buffers.
const Bytes kNistKey = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIv = H("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain =
    H("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher =
    H("f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST(Aes256Cbc, NistSp80038aF25Encrypt) {
    // 80 bytes is the 64-byte plaintext plus one full padding block.
    Bytes out(80);
    auto n = aes256_cbc_encrypt(kNistKey, kNistIv, kNistPlain, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 80u) << "a whole block of padding follows a block-aligned plaintext";
    // Only the first 64 bytes are in the vector; the last block holds the padding.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kNistCipher);
}

TEST(Aes256Cbc, NistSp80038aF26Decrypt) {
    // Decryption writes as many bytes as the ciphertext holds, and the returned count is what
    // remains after padding is removed.
    Bytes out(64);
    auto n = aes256_cbc_decrypt(kNistKey, kNistIv, kNistCipher, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(out, kNistPlain);
    // The vector's last plaintext byte is 0x10, which the padding rule takes as 16 bytes.
    EXPECT_EQ(*n, 48u);
}

TEST(Aes256Cbc, EncryptSizesAndBufferBounds) {
    Bytes key(32, 1), iv(16, 2);
    struct Case {
        std::size_t n;
        std::size_t expected;
    };
    // The expected size is (n/16)*16+16: 15 gives 16, 16 gives 32 and 100 gives 112, so there is
    // always at least one padding byte.
    for (auto c : std::vector<Case>{{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}}) {
        Bytes plain(c.n, 0x41);
        Bytes exact((c.n / 16) * 16 + 16);
        auto r = aes256_cbc_encrypt(key, iv, plain, exact);
        ASSERT_TRUE(r) << c.n;
        EXPECT_EQ(*r, c.expected);
        // One byte short of the padded size must fail with OutputTooSmall rather than write a
        // partial result.
        Bytes short_by_one(exact.size() - 1);
        EXPECT_EQ(aes256_cbc_encrypt(key, iv, plain, short_by_one).error(),
                  AesCbcError::OutputTooSmall);
        Bytes back(exact.size());
        // Only the `*r` bytes actually produced are decrypted; `back` is as large as that
        // ciphertext, which decryption needs.
        auto d = aes256_cbc_decrypt(key, iv, ByteView(exact).first(*r), back);
        ASSERT_TRUE(d);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + *d), plain);
    }
    // 16 bytes of plaintext get a whole block of sixteen 0x10 bytes.
    Bytes out(32), back(32);
    ASSERT_TRUE(aes256_cbc_encrypt(key, iv, Bytes(16, 0), out));
    ASSERT_TRUE(aes256_cbc_decrypt(key, iv, out, back));
    // The second block decrypts to sixteen 0x10 bytes, the padding that follows an aligned
    // plaintext.
    EXPECT_EQ(Bytes(back.begin() + 16, back.end()), Bytes(16, 0x10));
}

// Checks run in a fixed order: key length 32, then IV length 16, then a ciphertext that is a
// non-zero multiple of 16, then output size.
TEST(Aes256Cbc, ArgumentChecksInOrder) {
    Bytes key(32, 1), iv(16, 2), out(64);
    EXPECT_EQ(aes256_cbc_encrypt(Bytes(31), iv, Bytes(3), out).error(),
              AesCbcError::InvalidKeyLength);
    EXPECT_EQ(aes256_cbc_encrypt(key, Bytes(15), Bytes(3), out).error(),
              AesCbcError::InvalidIvLength);
    // A 31-byte key is InvalidKeyLength whatever else is wrong.
    EXPECT_EQ(aes256_cbc_decrypt(Bytes(31), Bytes(3), Bytes(17), MutByteView()).error(),
              AesCbcError::InvalidKeyLength);
    EXPECT_EQ(aes256_cbc_decrypt(key, Bytes(17), Bytes(16), out).error(),
              AesCbcError::InvalidIvLength);
    // Empty ciphertext and 17 bytes both fail the multiple-of-16 rule.
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, Bytes(), out).error(), AesCbcError::InvalidCiphertext);
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, Bytes(17), out).error(), AesCbcError::InvalidCiphertext);
    Bytes small(15);
    // The output buffer must hold the whole ciphertext even though padding will shrink the result.
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, Bytes(16), small).error(), AesCbcError::OutputTooSmall);
}

// Encrypts one block of raw plaintext without padding by encrypting a 16-byte plaintext and
// keeping the first block, so the decrypted last byte is chosen by the test.
Bytes block_with_last_byte(ByteView key, ByteView iv, std::uint8_t last) {
    // CBC's first ciphertext block depends only on the key, the IV and the first plaintext block.
    // Decrypting it alone with the same IV therefore yields this plaintext, with the chosen last
    // byte as the padding byte.
    Bytes plain(16, 0x00);
    plain[15] = last;
    Bytes out(32);
    // EXPECT rather than ASSERT, because this helper returns a value and gtest's ASSERT needs a
    // void function.
    EXPECT_TRUE(aes256_cbc_encrypt(key, iv, plain, out));
    return Bytes(out.begin(), out.begin() + 16);
}

TEST(Aes256Cbc, PaddingByteRule) {
    Bytes key(32, 7), iv(16, 9), out(16);
    // 0x11 is 17, more than a block, so it is rejected.
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, block_with_last_byte(key, iv, 0x11), out).error(),
              AesCbcError::InvalidCiphertext);
    // 0x10 strips the whole block and leaves 0 bytes.
    EXPECT_EQ(*aes256_cbc_decrypt(key, iv, block_with_last_byte(key, iv, 0x10), out), 0u);
    EXPECT_EQ(*aes256_cbc_decrypt(key, iv, block_with_last_byte(key, iv, 0x00), out), 16u)
        << "a zero padding byte removes nothing";
    // 0x03 leaves 13 bytes even though the two bytes before it are 0x00, not 0x03.
    EXPECT_EQ(*aes256_cbc_decrypt(key, iv, block_with_last_byte(key, iv, 0x03), out), 13u)
        << "only the last byte is examined";
}

TEST(Text, FmtHexAndRetainAscii) {
    std::string sink = "x=";
    // fmt_hex appends lowercase hex after the existing "x=" without clearing the sink.
    fmt_hex(Bytes{0x0a, 0xff, 0x00}, sink);
    EXPECT_EQ(sink, "x=0aff00");
    // The literals are split because hex escapes are greedy: "\x80c" would be read as one escape.
    // Bytes 0x80 and above are dropped, while 0x7f is kept.
    EXPECT_EQ(retain_ascii("a\xc3\xa9"
                           "b\x7f\x80"
                           "c"),
              "ab\x7f"
              "c");
    EXPECT_EQ(retain_ascii(""), "");
}

}  // namespace
