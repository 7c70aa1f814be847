#pragma once
// Tools that write results fail loudly when a write fails: output cut off by a full disk or a closed pipe
// must never pass for a complete result. Each check says on standard error what could not be written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>

namespace gestrel::tool {

// The reason of the last failed write, for messages.
inline std::string write_error_text(int err) { return err ? std::strerror(err) : "the write failed"; }

// Standard output after everything was written: the stream flushed and the C buffer under it too. False
// (with the reason on standard error) when any write to it failed.
inline bool output_complete(const char* tool, std::ostream& out = std::cout) {
    errno = 0;
    out.flush();
    const int stream_err = errno;
    const bool stream_ok = !out.fail();
    errno = 0;
    const bool c_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int c_err = errno;
    if (stream_ok && c_ok) return true;
    std::cerr << tool << ": cannot write the output: " << write_error_text(stream_ok ? c_err : stream_err) << std::endl;
    return false;
}

// A results file after its last write: flushed and closed; false with the reason when that failed.
template <class FileStream>
bool file_complete(const char* tool, FileStream& file, const std::filesystem::path& name) {
    errno = 0;
    file.close();
    const int err = errno;
    if (!file.fail()) return true;
    std::cerr << tool << ": cannot write " << name.string() << ": " << write_error_text(err) << std::endl;
    return false;
}

}  // namespace gestrel::tool
