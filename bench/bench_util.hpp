// Helpers shared by the benchmark programs.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>

#include "core/src/bytes.hpp"

namespace vorlane_core::bench {

// Reproducible pseudo-random bytes, standing in for ciphertext.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Word salad that bzip2 shrinks about fourfold, like message text.
inline Bytes text_bytes(std::size_t n) {
    static constexpr std::string_view kWords[] = {
        "galden ",   "mesh ",        "umbel ", "store ", "forward ", "segment ", "part ",
        "proof ",    "message ",     "the ",   "a ",     "of ",      "node ",    "link\n",
        "resource ", "propagation ", "peer ",  "sync ",  "offer ",   "stamp "};
    std::mt19937_64 rng(42);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        auto w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

// A reproducible, well-spread key (hash, id, blob) numbered `n`.
template <class T>
T key_from(std::uint64_t n) {
    T k{};
    for (std::size_t at = 0; at < sizeof(k); at += 8) {
        std::uint64_t w = detail::mix64(n * 4 + at / 8 + 1);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&k) + at, &w,
                    std::min<std::size_t>(8, sizeof(k) - at));
    }
    return k;
}

// Heap in use: small chunks and mmapped blocks.
inline std::uint64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// What `measure` gives when run in a forked child that does nothing else, as memory figures
// want a fresh process; none when the child failed.
template <class T, class Measure>
std::optional<T> in_fresh_process(Measure measure) {
    static_assert(std::is_trivially_copyable_v<T>);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const T v = measure();
        const bool sent = ::write(fds[1], &v, sizeof v) == sizeof v;
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    T v{};
    const bool got = pid > 0 && ::read(fds[0], &v, sizeof v) == sizeof v;
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (!got) return std::nullopt;
    return v;
}

}  // namespace vorlane_core::bench
