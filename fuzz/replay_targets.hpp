// The fuzz targets built into the replay program: each target's entry point is renamed at
// compile time, and CMake generates the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz_replay {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;
    Entry entry;
};

std::span<const Target> targets();

}  // namespace fuzz_replay
