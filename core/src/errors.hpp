// Error texts shared by the transport, the node core, the link layer and the resource layer.
#pragma once

#include <string_view>

#include "core/src/display.hpp"

namespace vorlane_core {

enum class ResourceSourceError {
    Unavailable,
    LengthChanged,
};

constexpr std::string_view to_string(ResourceSourceError e) {
    switch (e) {
        case ResourceSourceError::Unavailable:
            return "resource source unavailable";
        case ResourceSourceError::LengthChanged:
            return "resource source length changed";
    }
    return "";
}

constexpr std::string_view debug_string(ResourceSourceError e) {
    switch (e) {
        case ResourceSourceError::Unavailable:
            return "Unavailable";
        case ResourceSourceError::LengthChanged:
            return "LengthChanged";
    }
    return "";
}

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::ResourceSourceError);
