/*
 * Serves prefix bytes from position_ until they run out, then passes each read straight to the
 * inner source, so position_ stops at the prefix length.
 */
#include "core/src/resource/prefixed_source.hpp"

#include <algorithm>
#include <cstring>

namespace vorlane_core {

std::uint64_t PrefixedSource::total_len() {
    return prefix_.size() + inner_.total_len();
}

std::expected<void, ResourceSourceError> PrefixedSource::rewind() {
    position_ = 0;
    return inner_.rewind();
}

std::expected<std::size_t, ResourceSourceError> PrefixedSource::read(MutByteView buf) {
    // An empty buffer returns here before either part is read.
    if (buf.empty()) return 0;
    if (position_ < prefix_.size()) {
        std::size_t n = std::min<std::size_t>(prefix_.size() - position_, buf.size());
        std::memcpy(buf.data(), prefix_.data() + position_, n);
        position_ += n;
        return n;
    }
    return inner_.read(buf);
}

}  // namespace vorlane_core
