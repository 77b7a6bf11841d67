// Resource transfers over links: the shared formats and both ends.
#pragma once

#include "core/src/resource/advertisement.hpp"
#include "core/src/resource/bz2.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/hashmap.hpp"
#include "core/src/resource/incoming.hpp"
#include "core/src/resource/link_params.hpp"
#include "core/src/resource/outgoing.hpp"
#include "core/src/resource/payloads.hpp"
#include "core/src/resource/source.hpp"
#include "core/src/resource/state.hpp"
