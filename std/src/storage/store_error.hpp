// StorageError: the error of the propagation node's stores on disk, the message store and the
// peer store. The messaging layer wraps it in errors of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/src/display.hpp"

namespace vorlane_std {

enum class StorageError : std::uint8_t {
    Full,
    NotFound,
    Corrupt,
    Io,
};

constexpr std::string_view to_string(StorageError e) {
    switch (e) {
        case StorageError::Full:
            return "storage is full";
        case StorageError::NotFound:
            return "no such storage entry";
        case StorageError::Corrupt:
            return "stored data is corrupt";
        case StorageError::Io:
            return "storage I/O failed";
    }
    return "";
}

constexpr std::string_view debug_string(StorageError e) {
    switch (e) {
        case StorageError::Full:
            return "Full";
        case StorageError::NotFound:
            return "NotFound";
        case StorageError::Corrupt:
            return "Corrupt";
        case StorageError::Io:
            return "Io";
    }
    return "";
}

}  // namespace vorlane_std

VORLANE_DISPLAY_FORMATTER(vorlane_std::StorageError);
