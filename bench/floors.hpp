// The bare primitives every benchmark measures the code against, in one place. Each is the
// library at its best for the job: what a careful programmer would write straight on the
// library with nothing of ours in between, run in the same program on the same bytes.
//
//   SHA-256          the low-level SHA256_Init/Update/Final on a stack state (on the same SHA
//                    instructions, about two thirds of the EVP digest path for short inputs)
//   HMAC-SHA256      inner and outer states keyed once; each tag copies them
//   AES-256-CBC      one EVP context per direction keyed once, the library's padding off;
//                    each message resets only the IV (re-keying costs a key schedule per
//                    message)
//   token            those two framed as IV | ciphertext | tag, both the keyed-once form and
//                    the form re-keyed on every call
//   HKDF-SHA256      RFC 5869 on the HMAC floor
//   Ed25519, X25519  libsodium as it is
//   durable write    a temporary file written and fsynced, renamed over the name, the
//                    directory fsynced: what any crash-safe store pays per file
//   durable batch    many new files written, the file system synced once, each renamed, the
//                    directory fsynced once: what a store pays per batch of files that share
//                    one sync
//   directory heads  readdir, then per entry openat + fstat + a 16-byte read + close: the
//                    least a store that knows its files by name and first bytes can read
//   directory stats  readdir, then per entry fstatat
//   marker scan      a memchr-style pass over a byte stream that stops at every frame marker
//                    and does nothing else: the least a stream decoder reads
//
// A ratio above 1 for code that calls one of these primitives means the floor is wrong.
//
// Include this header before any other OpenSSL header of a benchmark: the low-level SHA-256
// calls are deprecated in OpenSSL 3.0 (kept through the 3.x series).
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/framing/detail/scan.hpp"

namespace vorlane_core::bench::floors {

using Digest = std::array<std::uint8_t, 32>;

inline void ok(int r) {
    if (r != 1) std::abort();
}

inline Digest sha256(ByteView data) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), data.size());
    Digest out;
    SHA256_Final(out.data(), &c);
    return out;
}

// SHA-256 of the concatenation of `parts`, through one state.
inline Digest sha256(std::initializer_list<ByteView> parts) {
    SHA256_CTX c;
    SHA256_Init(&c);
    for (ByteView p : parts)
        SHA256_Update(&c, p.data(), p.size());
    Digest out;
    SHA256_Final(out.data(), &c);
    return out;
}

// Keys up to 64 bytes (every key the benchmarks use).
struct Hmac {
    SHA256_CTX inner;
    SHA256_CTX outer;

    explicit Hmac(ByteView key) { rekey(key); }

    void rekey(ByteView key) {
        std::uint8_t ipad[64], opad[64];
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint8_t k = i < key.size() ? key[i] : 0;
            ipad[i] = k ^ 0x36;
            opad[i] = k ^ 0x5C;
        }
        SHA256_Init(&inner);
        SHA256_Update(&inner, ipad, 64);
        SHA256_Init(&outer);
        SHA256_Update(&outer, opad, 64);
    }

    Digest tag(ByteView data) const {
        Digest d;
        SHA256_CTX c = inner;
        SHA256_Update(&c, data.data(), data.size());
        SHA256_Final(d.data(), &c);
        c = outer;
        SHA256_Update(&c, d.data(), d.size());
        SHA256_Final(d.data(), &c);
        return d;
    }
};

// AES-256-CBC with PKCS#7 padding done here: the library's own padding costs a final call
// per message and, when decrypting, holds the last block back for it.
struct AesCbc {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();

    // Keyed once, for both directions.
    explicit AesCbc(ByteView key) {
        init(enc, key.data(), nullptr, 1);
        init(dec, key.data(), nullptr, 0);
    }
    AesCbc(const AesCbc&) = delete;
    AesCbc& operator=(const AesCbc&) = delete;
    ~AesCbc() {
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_free(cipher);
    }

    // With `key` set the key schedule is computed again, as a one-shot call would; without it
    // only the IV is reset.
    std::size_t encrypt(const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                        std::uint8_t* out) {
        const std::size_t n = in.size();
        const std::size_t p = 16 - n % 16;
        std::memcpy(out, in.data(), n);
        std::memset(out + n, static_cast<int>(p), p);
        init(enc, key, iv, 1);
        int a = 0;
        ok(EVP_CipherUpdate(enc, out, &a, out, static_cast<int>(n + p)));
        return n + p;
    }
    std::optional<std::size_t> decrypt(const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                                       std::uint8_t* out) {
        if (in.empty() || in.size() % 16 != 0) return std::nullopt;
        init(dec, key, iv, 0);
        int a = 0;
        ok(EVP_CipherUpdate(dec, out, &a, in.data(), static_cast<int>(in.size())));
        const std::size_t p = out[in.size() - 1];
        if (p == 0 || p > 16) return std::nullopt;
        return in.size() - p;
    }

private:
    void init(EVP_CIPHER_CTX* c, const std::uint8_t* key, const std::uint8_t* iv, int enc_dir) {
        ok(EVP_CipherInit_ex2(c, key ? cipher : nullptr, key, iv, enc_dir, nullptr));
        // A fresh key schedule brings the library's padding back on.
        if (key) ok(EVP_CIPHER_CTX_set_padding(c, 0));
    }
};

// IV (16) | AES-256-CBC with PKCS#7 (key bytes 32-63) | HMAC-SHA256 over both (key bytes
// 0-31). With `rekey_each_call` every message keys the cipher and computes the HMAC pads
// again; otherwise both are keyed once.
class TokenCipher {
public:
    TokenCipher(ByteView key, bool rekey_each_call)
        : key_(key.begin(), key.end()),
          rekey_(rekey_each_call),
          mac_(key.first(32)),
          aes_(key.subspan(32, 32)) {}

    std::size_t encrypt(ByteView iv, ByteView plain, std::uint8_t* out) {
        std::memcpy(out, iv.data(), 16);
        const std::size_t n = aes_.encrypt(cipher_key(), iv.data(), plain, out + 16);
        if (rekey_) mac_.rekey(ByteView(key_).first(32));
        const Digest t = mac_.tag(ByteView(out, 16 + n));
        std::memcpy(out + 16 + n, t.data(), t.size());
        return n + 48;
    }

    std::optional<std::size_t> decrypt(ByteView token, std::uint8_t* out) {
        const std::size_t signed_len = token.size() - 32;
        if (rekey_) mac_.rekey(ByteView(key_).first(32));
        const Digest t = mac_.tag(token.first(signed_len));
        if (CRYPTO_memcmp(t.data(), token.data() + signed_len, 32) != 0) return std::nullopt;
        return aes_.decrypt(cipher_key(), token.data(), token.subspan(16, signed_len - 16), out);
    }

private:
    const std::uint8_t* cipher_key() const { return rekey_ ? key_.data() + 32 : nullptr; }

    Bytes key_;
    bool rekey_;
    Hmac mac_;
    AesCbc aes_;
};

// RFC 5869 with an empty info, as the stamp workblock uses it.
inline void hkdf_sha256(ByteView ikm, ByteView salt, std::uint8_t* out, std::size_t len) {
    const Digest prk = Hmac(salt).tag(ikm);
    Hmac expand(prk);
    Digest t{};
    std::uint8_t block[33];
    for (std::size_t done = 0, i = 1; done < len; ++i) {
        std::size_t in = 0;
        if (i > 1) {
            std::memcpy(block, t.data(), 32);
            in = 32;
        }
        block[in++] = static_cast<std::uint8_t>(i);
        t = expand.tag(ByteView(block, in));
        const std::size_t n = std::min<std::size_t>(32, len - done);
        std::memcpy(out + done, t.data(), n);
        done += n;
    }
}

// The file-system floors. Each returns false (or 0 entries) when a call fails.
// The floor of a stream decoder: counts the bytes equal to `a` or `b`. The next few bytes are
// tried one by one before a vector search starts, so a stream dense with markers (the
// all-escape one) scans at its best too.
inline std::size_t count_markers(ByteView s, std::uint8_t a, std::uint8_t b) {
    constexpr std::size_t kProbe = 4;
    std::size_t count = 0;
    const std::uint8_t* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t probe_end = std::min(n, i + kProbe);
        while (i < probe_end && p[i] != a && p[i] != b)
            ++i;
        if (i == probe_end) i += framing::detail::find_either(p + i, n - i, a, b);
        if (i < n) {
            ++count;
            ++i;
        }
    }
    return count;
}

namespace files {

inline bool durable_write(const char* dir, const char* tmp, const char* path, ByteView bytes) {
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(tmp, path) != 0) return false;
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return synced;
}

// Many new files of one directory made durable together: each written under its temporary
// name, the file system synced once, each renamed, and the directory fsynced once.
struct BatchFile {
    std::string tmp;
    std::string path;
    ByteView bytes;
};
inline bool durable_batch_write(const char* dir, const std::vector<BatchFile>& files) {
    std::vector<int> fds;
    fds.reserve(files.size());
    bool ok = true;
    for (const auto& f : files) {
        const int fd = ::open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok &= fd >= 0 &&
              ::write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size());
        fds.push_back(fd);
    }
    ok &= !fds.empty() && fds[0] >= 0 && ::syncfs(fds[0]) == 0;
    for (int fd : fds)
        ok &= fd >= 0 && ::close(fd) == 0;
    for (const auto& f : files)
        ok &= ::rename(f.tmp.c_str(), f.path.c_str()) == 0;
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok &= dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return ok;
}

// The number of regular files whose first 16 bytes were read.
inline std::size_t read_heads(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 0;
    const int dfd = ::dirfd(d);
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        std::uint8_t head[16];
        if (::fstat(fd, &st) == 0 && ::read(fd, head, sizeof head) == sizeof head) ++n;
        ::close(fd);
    }
    ::closedir(d);
    return n;
}

// The number of entries whose metadata was read.
inline std::size_t stat_entries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 0;
    const int dfd = ::dirfd(d);
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace files

}  // namespace vorlane_core::bench::floors
