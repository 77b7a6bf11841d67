// The data source of an outgoing resource: reports its length, can go back to its start and
// yields its bytes into a buffer the reader supplies, so a large value is never held whole.
#pragma once

#include <cstdint>
#include <expected>

#include "core/src/bytes.hpp"
#include "core/src/errors.hpp"
#include "core/src/saturating.hpp"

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

    // Reads `source` to its end through `buf`, hands every chunk to `consume` and gives the
    // number of bytes read. LengthChanged when the total passes or falls short of
    // `total_len`, asked afresh at each comparison; Unavailable when a read claims more
    // bytes than the buffer holds; a read error as it is.
    template <class Consume>
    static std::expected<std::uint64_t, ResourceSourceError> check_length(ResourceSource& source,
                                                                          MutByteView buf,
                                                                          Consume&& consume) {
        std::uint64_t sum = 0;
        for (;;) {
            auto n = source.read(buf);
            if (!n) return std::unexpected(n.error());
            if (*n > buf.size()) return std::unexpected(ResourceSourceError::Unavailable);
            if (*n == 0) {
                if (sum != source.total_len())
                    return std::unexpected(ResourceSourceError::LengthChanged);
                return sum;
            }
            sum = sat_add(sum, *n);
            if (sum > source.total_len())
                return std::unexpected(ResourceSourceError::LengthChanged);
            consume(ByteView(buf.data(), *n));
        }
    }
};

}  // namespace vorlane_core
