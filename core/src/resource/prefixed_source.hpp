// A resource source that yields a short prefix of its own and then everything an inner source
// yields, so framing bytes can go in front of streamed data without assembling the data.
#pragma once

#include <cstdint>

#include "core/src/resource/source.hpp"

namespace vorlane_core {

// Borrows `inner` exclusively for its whole life and never releases it. A read serves either
// prefix bytes or inner bytes, never both, so a read that reaches the end of the prefix may
// return fewer bytes than the buffer holds. No operation allocates.
class PrefixedSource final : public ResourceSource {
public:
    PrefixedSource(Bytes prefix, ResourceSource& inner)
        : prefix_(std::move(prefix)), inner_(inner) {}

    PrefixedSource(const PrefixedSource&) = delete;
    PrefixedSource& operator=(const PrefixedSource&) = delete;

    // The prefix length plus the inner length, asked afresh each time.
    std::uint64_t total_len() override;
    // Back to prefix byte 0, then the inner source's own rewind, whose result passes through
    // (position is reset even when that rewind fails).
    std::expected<void, ResourceSourceError> rewind() override;
    std::expected<std::size_t, ResourceSourceError> read(MutByteView buf) override;

    // Prefix bytes yielded since construction or the last rewind.
    std::uint64_t position() const { return position_; }
    ByteView prefix() const { return prefix_; }

private:
    Bytes prefix_;
    ResourceSource& inner_;
    std::uint64_t position_ = 0;
};

}  // namespace vorlane_core
