// Reads a fuzz input as a script: bytes and byte runs, zeros once the input is used up.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/src/bytes.hpp"

namespace vorlane_core::fuzzing {

struct ScriptReader {
    ByteView in;
    std::size_t at = 0;
    bool more() const { return at < in.size(); }
    std::uint8_t byte() { return at < in.size() ? in[at++] : 0; }
    ByteView take(std::size_t n) {
        n = std::min(n, in.size() - at);
        ByteView v = in.subspan(at, n);
        at += n;
        return v;
    }
};

}  // namespace vorlane_core::fuzzing
