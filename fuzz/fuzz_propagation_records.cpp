// The propagation records' decoders on arbitrary bytes. The first byte picks the decoder;
// wherever one succeeds, encoding the record and decoding that again gives the same record
// (floats compared by their bits, so a NaN sent stays that NaN).
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

using namespace vorlane_umbel;
using fuzz::check;
using fuzz::same_bits;

namespace {

// Two limits match when both are absent, or both hold the same alternative and are equal. A double
// is compared by its bits, so a NaN limit still matches itself after the round trip.
bool same_limit(const std::optional<GetLimit>& a, const std::optional<GetLimit>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->index() != b->index()) return false;
    if (const auto* f = std::get_if<double>(&*a)) return same_bits(*f, std::get<double>(*b));
    return *a == *b;
}

void upload(ByteView in) {
    auto e = decode_upload(in);
    if (!e) return;
    // A decoded upload must carry more than the minimum data, and its transient id must be the one
    // recomputed from that data.
    check(e->umbel_data.size() > kUmbelDataMinExclusive);
    check(e->transient_id == transient_id(e->umbel_data));
    // Re-encoding uses only the data, stamp and timestamp, so the decoder must keep nothing else
    // that the record depends on.
    auto back = decode_upload(encode_upload(e->umbel_data, e->stamp, e->timestamp));
    check(back && back->umbel_data == e->umbel_data && back->stamp == e->stamp &&
          back->transient_id == e->transient_id && same_bits(back->timestamp, e->timestamp));
    auto split = split_umbel_data(e->umbel_data);
    // Splitting must succeed on any accepted upload and leave exactly 16 bytes of the data outside
    // the encrypted part.
    check(split && split->encrypted.size() + 16 == e->umbel_data.size());
}

void get_request(ByteView in) {
    auto r = decode_get_request(in);
    if (!r) return;
    auto back = decode_get_request(encode_get_request(*r));
    check(back && back->wants == r->wants && back->haves == r->haves &&
          same_limit(back->limit, r->limit));
}

void get_list_reply(ByteView in) {
    auto r = decode_get_list_reply(in);
    if (!r) return;
    check(decode_get_list_reply(encode_get_list_reply(*r)) == *r);
}

void get_fetch_reply(ByteView in) {
    auto r = decode_get_fetch_reply(in);
    if (!r) return;
    check(decode_get_fetch_reply(encode_get_fetch_reply(*r)) == *r);
}

void offer_request(ByteView in) {
    auto r = decode_offer_request(in);
    if (!r) return;
    // The re-encode uses just the key and the offered ids, so equality also shows the record holds
    // no other field.
    check(decode_offer_request(encode_offer_request(r->peering_key, r->offered_ids)) == *r);
}

void offer_response(ByteView in) {
    auto r = decode_offer_response(in);
    if (!r) return;
    const Bytes again = encode_offer_response(*r);
    check(decode_offer_response(again) == *r);
    // Nothing but the shortest forms and the one-byte code form are read back the same.
    check(again.size() <= in.size());
}

void sync_payload(ByteView in) {
    auto p = decode_sync_payload(in);
    if (!p) return;
    auto back = decode_sync_payload(encode_sync_payload(p->timestamp, p->messages));
    check(back && back->messages == p->messages && same_bits(back->timestamp, p->timestamp));
}

void announce(ByteView in) {
    auto a = decode_node_announce(in);
    if (!a) return;
    auto wire = encode_node_announce(*a);
    // Encoding an announce can fail, so what was decoded must also be encodable.
    check(wire.has_value());
    check(decode_node_announce(*wire) == *a);
}

void invalid_stamp_reply(ByteView in) {
    // Only a length bound is checked: any input recognised as this reply is 3 to 14 bytes long.
    if (is_invalid_stamp_reply(in)) check(in.size() >= 3 && in.size() <= 14);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input returns early because the selector byte would not exist.
    if (size < 1) return 0;
    const ByteView in(data + 1, size - 1);
    // The selector is taken modulo 9. For example, a first byte of 20 gives 20 % 9 = 2, which
    // reaches the list-reply decoder. A one-byte input hands that decoder an empty view.
    switch (data[0] % 9) {
        case 0:
            upload(in);
            break;
        case 1:
            get_request(in);
            break;
        case 2:
            get_list_reply(in);
            break;
        case 3:
            get_fetch_reply(in);
            break;
        case 4:
            offer_request(in);
            break;
        case 5:
            offer_response(in);
            break;
        case 6:
            sync_payload(in);
            break;
        case 7:
            announce(in);
            break;
        case 8:
            invalid_stamp_reply(in);
            break;
    }
    return 0;
}
