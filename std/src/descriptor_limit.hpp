// The process's limit on open descriptors. Servers that accept connections at others' will
// measure their share against it at every accept; a daemon raises it once at start.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlane_std {

// The soft limit; the largest value when it is unlimited or cannot be read.
std::uint64_t descriptor_limit();

// The soft limit before and after a raise, and the hard limit it was raised towards.
struct DescriptorLimits {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one, as a daemon does at start: its users hold a
// descriptor per connection, and the soft limit a shell or service manager hands down (often
// 1024) is meant for programs that cannot handle more.
DescriptorLimits raise_descriptor_limit();

// Logs under `target` the limit the process runs with: at info level, or a warning when it
// stayed below the hard limit.
void log_descriptor_limit(std::string_view target, const DescriptorLimits& limits);

}  // namespace vorlane_std
