// Small helpers shared by the storage tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "std/src/driver/error.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"

namespace vorlane_std {

// So that assertions can print the errors.
inline std::ostream& operator<<(std::ostream& os, const DriverError& e) {
    return os << to_string(e);
}
inline std::ostream& operator<<(std::ostream& os, const PlatformIoError& e) {
    return os << debug_string(e);
}

namespace test {

inline void write_bytes(const std::filesystem::path& path, vorlane_core::ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; empty when it cannot be read.
inline vorlane_core::Bytes read_bytes(const std::filesystem::path& path) {
    auto r = vorlane_std::read_file(path);
    return r ? *r : vorlane_core::Bytes{};
}

// The permission bits of a file or directory; 0 when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::filesystem::path root(const TempDir& dir) {
    return std::filesystem::path(dir.path());
}

}  // namespace test
}  // namespace vorlane_std
