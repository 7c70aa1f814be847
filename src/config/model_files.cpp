#include "config/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "config/errors.hpp"
#include "config/regular_file.hpp"

namespace fs = std::filesystem;

namespace gestrel {

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_checked_hook;

void run_checked_hook(const fs::path& file) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_checked_hook;
    }
    if (hook) hook(file);
}

[[noreturn]] void cannot_read(const fs::path& file, int err) {
    throw RuntimeError("Cannot read the model file " + file.string() + ": " + std::strerror(err));
}

// The most a checksum table holds: a line of about a hundred bytes per model file.
constexpr std::size_t kMaxTableBytes = std::size_t{1} << 20;

// The lines of a table as (sha256, key). Only a regular file is read, and only up to its bound.
std::vector<std::pair<std::string, std::string>> table_lines(const fs::path& table, const std::string& what,
                                                             const std::string& restore) {
    const RegularFileText read = read_regular_file(table, kMaxTableBytes, "The model checksum table");
    if (read.failure == RegularFileFailure::missing) {
        throw FileNotFoundError("The model checksum table " + table.string() + " is missing, so " + what +
                                " cannot be checked; restore it with: " + restore);
    }
    if (!read.ok())
        throw RuntimeError(read.message + ", so " + what + " cannot be checked; restore it with: " + restore);
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(read.text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0) continue;
        lines.emplace_back(line.substr(0, 64), line.substr(66));
    }
    return lines;
}

std::string pinned_value(const fs::path& table, const std::string& key, const fs::path& file,
                         const std::string& restore) {
    for (const auto& [sha, listed] : table_lines(table, file.string(), restore)) {
        if (listed == key) return sha;
    }
    throw RuntimeError("No checksum is pinned for the model " + key + " in " + table.string() +
                       "; add its sha256 line there before loading " + file.string());
}

// A read-only descriptor of a regular file. Opened without waiting, so a pipe in the file's place is
// refused instead of blocking.
int open_model(const fs::path& file, const std::string& restore) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || err == ENOENT || err == ENOTDIR || err == ELOOP) {
        throw FileNotFoundError("The model file " + file.string() + " is missing; restore it with: " + restore);
    }
    cannot_read(file, err);
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

class Sha256 {
public:
    Sha256() : _ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
            throw RuntimeError("sha256 is not available");
    }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(_ctx.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(_ctx.get(), digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 0xF];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> _ctx;
};

// Everything the descriptor reads from its start, hashed.
std::string hash_through(int fd, const fs::path& file) {
    Sha256 sha;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(file, errno);
        if (n == 0) return sha.hex();
        sha.add(buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

// Everything the descriptor reads from its start.
void read_through(int fd, const fs::path& file, std::vector<std::uint8_t>& into) {
    struct stat st {};
    into.clear();
    if (::fstat(fd, &st) == 0 && st.st_size > 0) into.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    for (;;) {
        if (used == into.size()) into.resize(used + (std::size_t{1} << 16));
        const ssize_t n = ::pread(fd, into.data() + used, into.size() - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(file, errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    into.resize(used);
}

// The check of one open file; `into` receives the bytes it was made on. Every check hashes: what was
// found intact before may have been replaced since.
void check_open_file(int fd, const fs::path& file, const fs::path& table, const std::string& key,
                     const std::string& restore, std::vector<std::uint8_t>* into) {
    const std::string expected = pinned_value(table, key, file, restore);
    std::string actual;
    if (into) {
        read_through(fd, file, *into);
        actual = sha256_of_bytes(into->data(), into->size());
    } else {
        actual = hash_through(fd, file);
    }
    if (actual != expected) {
        throw RuntimeError("The model file " + file.string() + " is damaged or not the expected one (sha256 " + actual +
                           ", expected " + expected + "); restore it with: " + restore);
    }
    run_checked_hook(file);
}

fs::path table_of(const fs::path& file) { return file.parent_path().parent_path() / "SHA256SUMS"; }
std::string key_of(const fs::path& file) {
    return file.parent_path().filename().string() + "/" + file.filename().string();
}

}  // namespace

std::string sha256_of_bytes(const void* data, std::size_t size) {
    Sha256 sha;
    sha.add(data, size);
    return sha.hex();
}

std::string sha256_of_file(const fs::path& file) {
    const Descriptor d{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (d.fd < 0) throw RuntimeError("Cannot read the model file " + file.string());
    return hash_through(d.fd, file);
}

std::vector<std::string> pinned_keys(const fs::path& table, const std::string& restore) {
    std::vector<std::string> keys;
    for (auto& [sha, key] : table_lines(table, "its files", restore)) keys.push_back(std::move(key));
    return keys;
}

std::vector<std::uint8_t> read_checked_model_file(const fs::path& file, const fs::path& table, const std::string& key,
                                                  const std::string& restore) {
    const Descriptor d{open_model(file, restore)};
    std::vector<std::uint8_t> bytes;
    check_open_file(d.fd, file, table, key, restore, &bytes);
    return bytes;
}

std::vector<std::uint8_t> read_checked_model_file(const fs::path& file) {
    return read_checked_model_file(file, table_of(file), key_of(file));
}

CheckedModelFile::CheckedModelFile(const fs::path& file) : CheckedModelFile(file, table_of(file), key_of(file)) {}

CheckedModelFile::CheckedModelFile(const fs::path& file, const fs::path& table, const std::string& key,
                                   const std::string& restore)
    : _path(file) {
    Descriptor d{open_model(file, restore)};
    check_open_file(d.fd, file, table, key, restore, nullptr);
    std::swap(_fd, d.fd);
}

CheckedModelFile::~CheckedModelFile() {
    if (_fd >= 0) ::close(_fd);
}

CheckedModelFile::CheckedModelFile(CheckedModelFile&& other) noexcept
    : _path(std::move(other._path)), _fd(std::exchange(other._fd, -1)) {}

std::string CheckedModelFile::proc_path() const { return "/proc/self/fd/" + std::to_string(_fd); }

SealedFile::SealedFile(const fs::path& file, std::span<const std::string_view> pins, const std::string& what,
                       const std::string& restore)
    : _path(file) {
    const Descriptor source{open_model(file, restore)};
    Descriptor memory{::memfd_create(file.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (memory.fd < 0) {
        throw RuntimeError("Cannot make sealed memory for " + file.string() + ": " + std::strerror(errno));
    }
    // Copied once; whatever the file holds later is not what is loaded.
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(source.fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(file, errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(memory.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw RuntimeError("Cannot copy " + file.string() + " into memory: " + std::strerror(errno));
            done += w;
        }
        at += n;
    }
    constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    if (::fcntl(memory.fd, F_ADD_SEALS, kSeals) != 0 || ::fcntl(memory.fd, F_GET_SEALS) != kSeals) {
        throw RuntimeError("Cannot seal the memory copy of " + file.string() + ": " + std::strerror(errno));
    }
    // The sealed memory is what is hashed and what is used.
    _sha256 = hash_through(memory.fd, file);
    bool pinned = false;
    for (const std::string_view pin : pins) pinned = pinned || pin == _sha256;
    if (!pinned) {
        std::string accepted;
        for (const std::string_view pin : pins) accepted.append(accepted.empty() ? "" : ", ").append(pin);
        throw RuntimeError("The file " + file.string() + " is not " + what + " (sha256 " + _sha256 + ", accepted " +
                           (accepted.empty() ? std::string("none") : accepted) + "); restore it with: " + restore);
    }
    run_checked_hook(file);
    std::swap(_fd, memory.fd);
}

SealedFile::~SealedFile() {
    if (_fd >= 0) ::close(_fd);
}

SealedFile::SealedFile(SealedFile&& other) noexcept
    : _path(std::move(other._path)), _sha256(std::move(other._sha256)), _fd(std::exchange(other._fd, -1)) {}

std::string SealedFile::proc_path() const { return "/proc/self/fd/" + std::to_string(_fd); }

void set_model_checked_hook_for_tests(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_checked_hook = std::move(hook);
}

}  // namespace gestrel
