/*
 * Counts every SHA256_Init call in the process through a link-time wrapper. While a ForcedDigest
 * lives on the calling thread, it also overwrites each SHA256_Final output with the chosen 32
 * bytes once the real function has run.
 */
#include "umbel/tests/hash_count.hpp"

#include <atomic>
#include <cstring>
#include <optional>

namespace {
std::atomic<std::uint64_t> g_inits{0};
// Thread-local, so a digest forced by one test thread never changes digests finished on another
// thread.
thread_local std::optional<std::array<std::uint8_t, 32>> t_forced;
}  // namespace

// The context is the library's SHA256_CTX; this file never looks inside it.
extern "C" int __real_SHA256_Init(void* context);
extern "C" int __wrap_SHA256_Init(void* context) {
    g_inits.fetch_add(1, std::memory_order_relaxed);
    return __real_SHA256_Init(context);
}

extern "C" int __real_SHA256_Final(unsigned char* out, void* context);
extern "C" int __wrap_SHA256_Final(unsigned char* out, void* context) {
    const int ok = __real_SHA256_Final(out, context);
    // The real Final has already finished the context, so only the output bytes change and its
    // return code is passed on unchanged.
    if (t_forced) std::memcpy(out, t_forced->data(), t_forced->size());
    return ok;
}

namespace vorlane_umbel::test {

std::uint64_t sha256_inits() {
    return g_inits.load(std::memory_order_relaxed);
}

ForcedDigest::ForcedDigest(const std::array<std::uint8_t, 32>& digest) {
    t_forced = digest;
}

ForcedDigest::~ForcedDigest() {
    t_forced.reset();
}

}  // namespace vorlane_umbel::test
