// What a scanned device advertises reaches parse_advert_data and evaluate_advert unchecked.
// Whatever it holds: the parse reads within the data, the word form agrees with the fields, a
// hint only comes with a record, a device that does not list our service is never evaluated,
// and the decision follows the record and the address order.
#include "fuzz/fuzz_check.hpp"
#include "std/src/interfaces/ble/links/links.hpp"

using namespace vorlane_std::interfaces::ble;
using fuzz::check;
using vorlane_core::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView all(data, size);
    const AdvertInfo info = parse_advert_data(all, uuid_on_air(BLE_SERVICE_UUID));
    const std::uint64_t w = info.word();
    check(((w & 1) != 0) == info.service_listed);
    check(((w >> 8 & 1) != 0) == info.record_found);
    check((w >> 16 & 0xFF) == info.flags);
    check(((w >> 24 & 1) != 0) == info.hint.has_value());
    check(!info.hint || (info.record_found && (info.flags & kRecordHintPresent) != 0));
    check(info.record_found || info.flags == 0);

    if (size < 13) return 0;
    const std::uint8_t mode = data[0];
    BleAddress own, peer;
    std::copy(data + 1, data + 7, own.bytes.begin());
    std::copy(data + 7, data + 13, peer.bytes.begin());
    const bool lists = mode & 1;
    const bool fallback = mode & 2;
    std::optional<ByteView> mfr;
    if (mode & 4) mfr = all.subspan(13);
    const std::optional<PeerAdvert> a = evaluate_advert(own, peer, lists, mfr, fallback);
    check(a.has_value() == lists);
    if (!a) return 0;
    check(a->free_slots <= 3);
    check(a->slots_present || a->free_slots == 0);
    check(a->record_found || (a->flags == 0 && !a->slots_present && !a->hint));
    check(static_cast<std::uint8_t>(a->decision) <= 6);
    if (a->record_found && (a->flags & kRecordPeripheralOnly)) {
        check(a->decision == InitiationDecision::InitiatePeerPeripheralOnly);
    } else if (address_key(own) == address_key(peer)) {
        check(a->decision == InitiationDecision::NobodyEqualAddresses);
    } else if (address_key(own) < address_key(peer)) {
        check(a->decision == InitiationDecision::InitiateLowerAddress);
    } else {
        check(a->decision == (fallback ? InitiationDecision::InitiateFallback
                                       : InitiationDecision::WaitPeerLowerAddress));
    }
    // The record as evaluated is the record as parsed from the same bytes.
    if (mfr && mfr->size() >= 2 && mfr->size() + 3 < 256) {
        const bool valid = (*mfr)[0] >= kRecordMinVersion;
        check(a->record_found == valid);
        if (valid) check(a->flags == (*mfr)[1]);
    }
    return 0;
}
