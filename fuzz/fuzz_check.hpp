// What the fuzz targets share: a property check that ends the run, as a crash libFuzzer
// reports with the input that caused it, when the property fails.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace fuzz
