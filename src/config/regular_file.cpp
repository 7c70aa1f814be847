/*
 * Reads a whole file into a string once the open descriptor has shown it to be a regular file
 * within the size bound. The kind check, the size check and the reads go through that one
 * descriptor, so a file renamed into its place meanwhile is not mixed in. Refusals and failed
 * system calls come back through failed() as a RegularFileText with a reason and a message, and
 * its text is filled only on success.
 */
#include "config/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gestrel {

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

RegularFileText failed(RegularFileFailure failure, std::string message) {
    RegularFileText out;
    out.failure = failure;
    out.message = std::move(message);
    return out;
}

}  // namespace

std::string file_kind_of_mode(unsigned mode) { return kind_of(static_cast<mode_t>(mode)); }

std::string file_kind(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return "nothing";
    return kind_of(st.st_mode);
}

RegularFileText read_regular_file(const std::filesystem::path& file, std::size_t max_bytes, const std::string& what,
                                  bool follow_link) {
    const std::string name = what + " " + file.string();
    // O_NONBLOCK keeps open() from waiting for a writer when a FIFO is at the path, and O_NOCTTY
    // keeps a terminal there from becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!follow_link) flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        // Saved at once, because building the message strings may change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return failed(RegularFileFailure::missing, name + " is missing");
        if (err == ELOOP && !follow_link) {
            return failed(RegularFileFailure::not_regular, name + " is a symbolic link, not a regular file");
        }
        if (err == ENXIO)
            return failed(RegularFileFailure::not_regular, name + " is " + file_kind(file) + ", not a regular file");
        return failed(RegularFileFailure::unreadable, name + " cannot be read: " + std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return failed(RegularFileFailure::unreadable, name + " cannot be read: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(RegularFileFailure::not_regular, name + " is " + kind_of(st.st_mode) + ", not a regular file");
    }
    const auto too_large = [&] {
        return failed(RegularFileFailure::too_large, name + " is larger than " + std::to_string(max_bytes) + " bytes");
    };
    // Refuses by the reported size before any buffer is allocated; a file of exactly max_bytes
    // passes.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    RegularFileText out;
    // The spare byte leaves room for the read that finds the end: a 10-byte file gets an 11-byte
    // buffer, the first full read leaves used at 10, and the next returns 0 without growing it.
    out.text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.text.size()) {
            if (used > max_bytes) return too_large();  // grew while read
            // Growth stops at max_bytes + 1, as one byte over the bound is enough to refuse. With
            // max_bytes 100 and a full 11-byte buffer, the new size is min(101, 4118) = 101; once
            // that is full too, 101 > 100 ends the read.
            out.text.resize(std::min(max_bytes + 1, used * 2 + 4096));
        }
        const ssize_t n = ::read(fd, out.text.data() + used, out.text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(RegularFileFailure::unreadable, name + " cannot be read: " + std::strerror(errno));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return too_large();
    out.text.resize(used);
    return out;
}

}  // namespace gestrel
