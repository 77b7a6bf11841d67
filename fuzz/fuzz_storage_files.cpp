// The readers of the storage's files on arbitrary bytes. The first input byte picks the
// reader: the known-destination map, the packet hash list, a ratchet file, the peer file, or a
// message-store file name. Whatever a reader accepts must survive its writer: written and read
// again it gives the same value (for the table files, the same bytes on the second write).
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "std/src/file_peer_store.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/file_ratchet_store.hpp"
#include "std/src/storage/table_files.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
using fuzz::same_bits;

namespace {

void known_destinations(ByteView in) {
    auto map = decode_known_destinations(in);
    if (!map) return;
    const Bytes once = encode_known_destinations(*map);
    auto again = decode_known_destinations(once);
    if (!again || again->size() != map->size()) std::abort();
    if (encode_known_destinations(*again) != once) std::abort();
}

void packet_hashlist(ByteView in) {
    auto hashes = decode_packet_hashlist(in);
    if (!hashes) return;
    if (decode_packet_hashlist(encode_packet_hashlist(*hashes)) != hashes) std::abort();
}

void ratchet_file(ByteView in) {
    auto file = decode_ratchet_file(in);
    if (!file) return;
    auto again = decode_ratchet_file(encode_ratchet_file(file->first, file->second));
    if (!again || again->first != file->first || !same_bits(again->second, file->second))
        std::abort();
}

void peers(ByteView in) {
    auto peers = FilePeerStore::decode_peers(in);
    if (!peers) return;
    if (FilePeerStore::decode_peers(FilePeerStore::encode_peers(*peers)) != peers) std::abort();
}

void message_name(ByteView in) {
    const std::string_view name(reinterpret_cast<const char*>(in.data()), in.size());
    auto parsed = parse_message_file_name(name);
    if (!parsed) return;
    const std::string written =
        parsed->tail_value ? format_message_file_name(parsed->message_id, parsed->received,
                                                      parsed->stamp_value, *parsed->tail_value)
                           : fmt::format("{}_{}_{}", to_hex(parsed->message_id), parsed->received,
                                         parsed->stamp_value);
    if (parse_message_file_name(written) != parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView in(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            known_destinations(in);
            break;
        case 1:
            packet_hashlist(in);
            break;
        case 2:
            ratchet_file(in);
            break;
        case 3:
            peers(in);
            break;
        default:
            message_name(in);
            break;
    }
    return 0;
}
