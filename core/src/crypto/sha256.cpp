#include "core/src/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/src/crypto/detail/evp.hpp"

namespace vorlane_core::crypto {

namespace detail {

const EVP_MD* sha256_md() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr) std::abort();  // libcrypto without SHA-256 cannot run this stack
        return m;
    }();
    return md;
}

struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_md_ctx(int index) {
    thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx[2]{
        std::unique_ptr<EVP_MD_CTX, CtxDeleter>{EVP_MD_CTX_new()},
        std::unique_ptr<EVP_MD_CTX, CtxDeleter>{EVP_MD_CTX_new()}};
    return ctx[index].get();
}

void check(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace detail

using detail::check;
using detail::CtxDeleter;
using detail::sha256_md;

Sha256Digest sha256(ByteView data) {
    EVP_MD_CTX* c = detail::thread_md_ctx();
    Sha256Digest out;
    check(EVP_DigestInit_ex2(c, sha256_md(), nullptr));
    check(EVP_DigestUpdate(c, data.data(), data.size()));
    check(EVP_DigestFinal_ex(c, out.data(), nullptr));
    return out;
}

Hash16 truncated_hash(ByteView data) {
    auto full = sha256(data);
    Hash16 out;
    std::copy_n(full.begin(), 16, out.begin());
    return out;
}

Sha256Digest sha256_concat(std::span<const ByteView> parts) {
    EVP_MD_CTX* c = detail::thread_md_ctx();
    Sha256Digest out;
    check(EVP_DigestInit_ex2(c, sha256_md(), nullptr));
    for (ByteView p : parts)
        check(EVP_DigestUpdate(c, p.data(), p.size()));
    check(EVP_DigestFinal_ex(c, out.data(), nullptr));
    return out;
}

Sha256Digest sha256_concat(std::initializer_list<ByteView> parts) {
    return sha256_concat(std::span<const ByteView>(parts.begin(), parts.size()));
}

struct Sha256::Ctx {
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    check(ctx_->md != nullptr);
    reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
    check(EVP_MD_CTX_copy_ex(ctx_->md.get(), other.ctx_->md.get()));
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) {
        if (!ctx_) ctx_ = std::make_unique<Ctx>();
        check(EVP_MD_CTX_copy_ex(ctx_->md.get(), other.ctx_->md.get()));
    }
    return *this;
}

void Sha256::reset() {
    check(EVP_DigestInit_ex2(ctx_->md.get(), sha256_md(), nullptr));
}

void Sha256::update(ByteView data) {
    check(EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest out;
    check(EVP_DigestFinal_ex(ctx_->md.get(), out.data(), nullptr));
    return out;
}

}  // namespace vorlane_core::crypto
