#include "umbel/tests/hash_count.hpp"

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_inits{0};
}  // namespace

// The context is the library's SHA256_CTX; this file never looks inside it.
extern "C" int __real_SHA256_Init(void* context);
extern "C" int __wrap_SHA256_Init(void* context) {
    g_inits.fetch_add(1, std::memory_order_relaxed);
    return __real_SHA256_Init(context);
}

namespace vorlane_umbel::test {

std::uint64_t sha256_inits() {
    return g_inits.load(std::memory_order_relaxed);
}

}  // namespace vorlane_umbel::test
