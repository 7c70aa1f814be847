#pragma once
// Reading a file that must be a regular file: opened without waiting, so a FIFO in its place is refused at
// once instead of blocking the program, checked through the descriptor that is read, and read only up to a
// bound, so a device such as /dev/zero cannot grow memory without end.
#include <cstddef>
#include <filesystem>
#include <string>

namespace gestrel {

// How a read can fail; the message names the file and what was found.
enum class RegularFileFailure { none, missing, not_regular, too_large, unreadable };

struct RegularFileText {
    std::string text;
    RegularFileFailure failure = RegularFileFailure::none;
    std::string message;  // empty when read
    bool ok() const { return failure == RegularFileFailure::none; }
};

// The whole file, at most max_bytes. With follow_link false a symbolic link in the file's place is refused
// as not regular (O_NOFOLLOW). `what` begins the messages ("The settings file", "The log file").
RegularFileText read_regular_file(const std::filesystem::path& file, std::size_t max_bytes, const std::string& what,
                                  bool follow_link = true);

// The kind of file found at a path (the path itself, links not followed), for messages: "a FIFO", "a
// folder", "a symbolic link", ...; and the same for a st_mode of stat.
std::string file_kind(const std::filesystem::path& file);
std::string file_kind_of_mode(unsigned mode);

}  // namespace gestrel
