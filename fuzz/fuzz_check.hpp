// What the fuzz targets share: a property check that ends the run, as a crash libFuzzer
// reports with the input that caused it, when the property fails.
#pragma once

#include <cstdlib>
#include <cstring>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Floats compared by their bits, so that a NaN read back must be the NaN written.
inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace fuzz
