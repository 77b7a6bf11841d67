// The few file operations the event log and the log file share.
#pragma once

#include <string>
#include <string_view>

namespace vorlane_std {

// Opens `path` for appending, creating it readable and writable by the owner only; a symbolic
// link at `path` is refused (ELOOP). -1 with errno set on failure.
int open_for_append(const std::string& path);

// Writes all of `first` and then `second` with as few system calls as the file allows; gives up
// silently at the first error other than an interruption.
void write_all(int fd, std::string_view first, std::string_view second = {});

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace vorlane_std
