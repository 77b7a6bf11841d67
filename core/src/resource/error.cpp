/*
 * Maps each ResourceErrorKind to a short name for debug output and a sentence for users, through
 * one table indexed by the enum's numeric value. SourceFailed also formats the source error it
 * wraps, using that error's own to_string or debug_string.
 */
#include "core/src/resource/error.hpp"

#include <fmt/format.h>

namespace vorlane_core {

namespace {

struct ErrorText {
    std::string_view name;
    std::string_view display;
};

// Rows must follow the enum's order, since text_of indexes by the kind's value; a reordered row
// gives another kind's text.
constexpr ErrorText kTexts[] = {
    {"InvalidAdvertisement", "invalid resource advertisement"},
    {"InvalidHashmap", "invalid resource hashmap"},
    {"HashMismatch", "resource hash mismatch"},
    {"Timeout", "resource transfer timed out"},
    {"PartRequestTimeout", "the peer stopped requesting parts (sender part-request watchdog)"},
    {"ProofTimeout", "all parts sent, no resource proof arrived (sender proof watchdog)"},
    {"Cancelled", "resource transfer cancelled"},
    {"RejectedByRemote", "remote rejected the resource transfer"},
    {"MaxRetriesExceeded", "resource max retries exceeded"},
    {"LinkNotActive", "link not active for resource transfer"},
    {"LinkClosed", "link closed during resource transfer"},
    {"CompressionUnsupported", "compression not supported"},
    {"CompressionFailed", "compression failed"},
    {"DecompressionFailed", "decompression failed"},
    {"CryptoError", "resource encryption/decryption failed"},
    {"TransferInProgress", "resource transfer already in progress"},
    {"NoPendingResource", "no pending resource advertisement"},
    {"InvalidProof", "invalid resource proof"},
    {"InvalidRequest", "invalid resource request"},
    {"ResourceTooLarge", "resource exceeds size limit"},
    {"LinkStateChanged", "link state changed during off-lock resource build"},
    {"SourceFailed", "resource source failed"},
};
// A row added or removed without the matching enum change stops compilation, but two swapped rows
// still compile.
static_assert(std::size(kTexts) == static_cast<std::size_t>(ResourceErrorKind::SourceFailed) + 1);

// k must lie between 0 and SourceFailed's value for the index to land inside the table.
const ErrorText& text_of(ResourceErrorKind k) {
    return kTexts[static_cast<std::size_t>(k)];
}

}  // namespace

std::string_view debug_string(ResourceErrorKind k) {
    return text_of(k).name;
}

std::string to_string(const ResourceError& e) {
    if (e.kind == ResourceErrorKind::SourceFailed)
        return fmt::format("resource source failed: {}", to_string(e.source));
    return std::string(text_of(e.kind).display);
}

std::string debug_string(const ResourceError& e) {
    if (e.kind == ResourceErrorKind::SourceFailed)
        return fmt::format("SourceFailed({})", debug_string(e.source));
    return std::string(text_of(e.kind).name);
}

}  // namespace vorlane_core
