#pragma once
// Files that are not what a reader expects, made for real: FIFOs, links to devices, and folders on a small
// file system that is read-only or full (a tmpfs where this process may mount one).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace gestrel::test {

inline void make_fifo(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + file.string());
}

// Runs `work` and tells whether it ended by itself. A reader that waits for a writer of `fifo` (the fault
// looked for) is let go after `limit` by a writer that opens and closes the FIFO, so the test ends.
inline bool ends_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& work,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    try {
        done.get();
    } catch (...) {
    }
    return false;
}

// A small tmpfs mounted on a fresh folder for the object's life; `ok()` is false (with `why()`) where
// this process may not mount one (not root, no mount namespace rights).
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes) {
        std::random_device rd;
        _path = std::filesystem::temp_directory_path() / ("gestrel-fs-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(_path);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", _path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            _why = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "); needs root";
            std::filesystem::remove(_path);
            return;
        }
        _mounted = true;
    }
    ~SmallFileSystem() {
        if (_mounted) ::umount2(_path.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool ok() const { return _mounted; }
    const std::string& why() const { return _why; }
    const std::filesystem::path& path() const { return _path; }

    // From now on nothing can be written here, not even by root.
    void make_read_only() {
        if (::mount("tmpfs", _path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error(std::string("remount read-only failed: ") + std::strerror(errno));
    }
    // Fills the rest of the space with one file, so the next write fails with ENOSPC.
    void fill() {
        const std::filesystem::path filler = _path / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot make the filler");
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path _path;
    std::string _why;
    bool _mounted = false;
};

// Where no file system can be mounted: a file-size limit (ulimit -f) for this process, which holds for
// root too, so that writing more than `bytes` to any file fails with EFBIG ("File too large"), as on a
// full disk. Restored when the object goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &_old);
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = _old;
        small.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit _old{};
    void (*_handler)(int) = nullptr;
};

}  // namespace gestrel::test
