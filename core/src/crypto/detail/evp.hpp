// Internal to the crypto wrappers: the fetched digest and the per-thread scratch contexts.
#pragma once

#include <openssl/evp.h>

namespace vorlane_core::crypto::detail {

const EVP_MD* sha256_md();
// Scratch digest contexts owned by the calling thread; index 0 and 1 are independent.
EVP_MD_CTX* thread_md_ctx(int index = 0);
// Aborts on a failed libcrypto call: those fail only on allocation failure or misuse.
void check(int ok);

}  // namespace vorlane_core::crypto::detail
