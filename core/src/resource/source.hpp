// The data source of an outgoing resource: reports its length, can go back to its start and
// yields its bytes into a buffer the reader supplies, so a large value is never held whole.
#pragma once

#include <cstdint>
#include <expected>

#include "core/src/bytes.hpp"
#include "core/src/errors.hpp"

namespace vorlane_core {

class ResourceSource {
public:
    virtual ~ResourceSource() = default;

    // Number of bytes the source yields from its start to its end.
    virtual std::uint64_t total_len() = 0;
    // Back to the start: the next read yields the first byte.
    virtual std::expected<void, ResourceSourceError> rewind() = 0;
    // Bytes written at the start of `buf`: at most its length, 0 only at the end of the data
    // (for a non-empty buffer). A read may return fewer bytes before the end; readers keep
    // reading until a read returns 0.
    virtual std::expected<std::size_t, ResourceSourceError> read(MutByteView buf) = 0;
};

}  // namespace vorlane_core
