// The host layer's names for the UTF-8 and white-space rules the protocol core defines.
#pragma once

#include "core/src/utf8.hpp"

namespace vorlane_std {

using vorlane_core::is_valid_utf8;
using vorlane_core::trim_white_space;
using vorlane_core::utf8_lossy;
using vorlane_core::utf8_sequence_length;
using vorlane_core::valid_utf8_prefix;
using vorlane_core::white_space_length;

}  // namespace vorlane_std
