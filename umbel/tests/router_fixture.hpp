// Messages for an Umbel delivery destination in each of the forms they arrive in: the packed
// form (over a link), without its destination hash (one opportunistic packet) and encrypted
// as `umbel_data` (a propagated copy). Shared by the router's and the mailbox's tests.
#pragma once

#include <string_view>

#include "core/src/destination.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/random.hpp"
#include "umbel/tests/message_fixture.hpp"

namespace vorlane_umbel::test {

// [timestamp, title, content, {}], the timestamp as a float.
inline Bytes payload_of(std::string_view content, double timestamp = 1700000000.0) {
    Bytes out;
    vorlane_core::msgpack::write_array_len(out, 4);
    vorlane_core::msgpack::write_f64(out, timestamp);
    vorlane_core::msgpack::write_bin(out, Bytes{'h', 'i'});
    vorlane_core::msgpack::write_bin(
        out, vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                    content.size()));
    vorlane_core::msgpack::write_map_len(out, 0);
    return out;
}

// The packed message from `sender` to `destination`.
inline Bytes packed_message(const Identity& sender, const DestinationHash& destination,
                            std::string_view content) {
    return signed_message(sender, destination, payload_of(content));
}

// What one opportunistic packet carries: the packed form without its destination hash.
inline Bytes opportunistic_payload(const Bytes& packed) {
    return Bytes(packed.begin() + 16, packed.end());
}

// The propagated form for the recipient `identity`: its delivery destination hash, then the
// rest of the packed form encrypted to it.
inline Bytes umbel_data_for(const Identity& recipient, const Bytes& packed) {
    auto out = vorlane_core::Destination::create(recipient, vorlane_core::Direction::Out,
                                                 vorlane_core::DestinationType::Single, "umbel",
                                                 {"delivery"});
    auto sealed = out->encrypt(vorlane_core::ByteView(packed).subspan(16), std::nullopt,
                               vorlane_core::secure_random());
    Bytes data(out->hash.bytes.begin(), out->hash.bytes.end());
    data.insert(data.end(), sealed->begin(), sealed->end());
    return data;
}

}  // namespace vorlane_umbel::test
