/*
 * Accepts a model file only when its size and SHA-256 match a pinned value, then provides it as a
 * byte vector, an open descriptor or a sealed copy in memory. The first two go through open_model
 * and check_open_file, which takes the pin from a text table by way of table_lines and
 * pinned_value; SealedFile gets its pins from the caller. In both cases read_pieces does the
 * reading and Sha256 the hashing. The only state shared between calls is the hook behind
 * g_hook_mutex, which runs after a check has passed.
 */
#include "config/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// The hook is copied under the lock and called outside it, so a hook may itself install another
// one without deadlocking on the non-recursive mutex.
void run_checked_hook(const fs::path& file) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_checked_hook;
    }
    if (hook) hook(file);
}

// Takes the error as an argument, so the caller's errno is captured before the message is built,
// which could change it.
[[noreturn]] void cannot_read(const fs::path& file, int err) {
    throw RuntimeError("Cannot read the model file " + file.string() + ": " + std::strerror(err));
}

// The most a checksum table holds: a line of about a hundred bytes per model file.
constexpr std::size_t kMaxTableBytes = std::size_t{1} << 20;

struct FilePinValue {
    std::string sha256;
    std::uint64_t size;
};

// One line of a table. `size` is empty on a line of the older "<sha256>  <key>" form, which pins no size.
struct TableLine {
    std::string sha256;
    std::optional<std::uint64_t> size;
    std::string key;
};

// "<size>  <key>" after the checksum: a size is digits only, and a key always holds a '/'.
std::optional<std::uint64_t> leading_size(std::string& rest) {
    // For "1024  voice/a.onnx" the gap is 4, the result 1024 and rest becomes "voice/a.onnx". At
    // most 19 digits are taken: the largest such number, just under 10^19, fits 64 bits, so the
    // sum below cannot overflow. When nothing is returned, rest is unchanged and the caller takes
    // all of it as the key.
    const std::size_t gap = rest.find("  ");
    if (gap == 0 || gap == std::string::npos || gap > 19 || gap + 2 >= rest.size()) return std::nullopt;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < gap; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    }
    rest.erase(0, gap + 2);
    return size;
}

// The lines of a table. Only a regular file is read, and only up to its bound.
std::vector<TableLine> table_lines(const fs::path& table, const std::string& what, const std::string& restore) {
    const RegularFileText read = read_regular_file(table, kMaxTableBytes, "The model checksum table");
    // A missing table gets its own exception type; other read failures, such as a table over its
    // bound, end in the RuntimeError below.
    if (read.failure == RegularFileFailure::missing) {
        throw FileNotFoundError("The model checksum table " + table.string() + " is missing, so " + what +
                                " cannot be checked; restore it with: " + restore);
    }
    if (!read.ok())
        throw RuntimeError(read.message + ", so " + what + " cannot be checked; restore it with: " + restore);
    std::vector<TableLine> lines;
    std::istringstream in(read.text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // 64 checksum characters, two blanks and at least one character of key make 67. Lines of
        // another shape, blank ones included, are skipped without an error.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0) continue;
        std::string rest = line.substr(66);
        std::optional<std::uint64_t> size = leading_size(rest);
        lines.push_back({line.substr(0, 64), size, std::move(rest)});
    }
    return lines;
}

FilePinValue pinned_value(const fs::path& table, const std::string& key, const fs::path& file,
                          const std::string& restore) {
    // The first line with the key decides; a later duplicate is not looked at.
    for (TableLine& line : table_lines(table, file.string(), restore)) {
        if (line.key != key) continue;
        // The older form without a size is still parsed, so that this message can tell it apart
        // from a key that is not listed at all.
        if (!line.size) {
            throw RuntimeError("The line of " + key + " in " + table.string() +
                               " pins no size (a line is \"<sha256>  <size in bytes>  " + key + "\"), so " +
                               file.string() + " is not loaded; restore it with: " + restore);
        }
        return {std::move(line.sha256), *line.size};
    }
    throw RuntimeError("No checksum is pinned for the model " + key + " in " + table.string() +
                       "; add its sha256 line there before loading " + file.string());
}

// A read-only descriptor of a regular file. Opened without waiting, so a pipe in the file's place is
// refused instead of blocking.
int open_model(const fs::path& file, const std::string& restore) {
    // Links are followed here. The caller owns the returned descriptor and wraps it in a
    // Descriptor at once, so that a failing check closes it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    // Something that opened but is not a regular file, for example a directory, is reported as
    // missing too. Other failures, such as a denied permission, go to cannot_read with their own
    // reason.
    if (fd >= 0 || err == ENOENT || err == ENOTDIR || err == ELOOP) {
        throw FileNotFoundError("The model file " + file.string() + " is missing; restore it with: " + restore);
    }
    cannot_read(file, err);
}

// Closes on scope exit, which covers the exceptions thrown by the checks. It must not be copied,
// as both copies would close the same number; ownership leaves it by swapping fd out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// For one digest per object: add the pieces in order, then call hex() once. hex() finishes the
// context, so neither add nor a second hex() may follow.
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
        // Lowercase, high half of the byte first: 0x3f becomes "3f". Pins are compared as text, so
        // they have to be lowercase as well.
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

// The size of an open file.
std::uint64_t size_of(int fd, const fs::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) cannot_read(file, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Reads the descriptor from its start, handing each piece to `take`, until its end or until more than
// `limit` bytes were read (then stops); returns the bytes read.
template <class Take>
std::uint64_t read_pieces(int fd, const fs::path& file, std::uint64_t limit, Take&& take) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    std::uint64_t at = 0;
    while (at <= limit) {
        // Asks for up to one byte beyond the limit, so that a longer file shows. With limit 10, a
        // file of 10 bytes returns 10, while one of 12 bytes returns 11 and the loop ends there.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - at));
        // pread takes an explicit position and leaves the descriptor's own offset alone, so
        // reading starts at byte 0 even on a descriptor that has just been written to.
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(file, errno);
        if (n == 0) break;
        take(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return at;
}

// Everything the descriptor reads from its start, hashed.
std::string hash_through(int fd, const fs::path& file) {
    Sha256 sha;
    // One below the maximum, because read_pieces computes limit + 1, which would wrap to 0 at the
    // maximum itself.
    read_pieces(fd, file, std::numeric_limits<std::uint64_t>::max() - 1,
                [&](const std::uint8_t* data, std::size_t n) { sha.add(data, n); });
    return sha.hex();
}

[[noreturn]] void wrong_size(const fs::path& file, std::uint64_t found, std::uint64_t pinned,
                             const std::string& restore) {
    throw RuntimeError("The model file " + file.string() + " is damaged or not the expected one (" +
                       std::to_string(found) + " bytes, expected " + std::to_string(pinned) +
                       "); restore it with: " + restore);
}

// The check of one open file; `into` receives the bytes it was made on. The size comes first: a file of
// another size is refused unread, and no more than the pinned size is read. Every check hashes: what was
// found intact before may have been replaced since.
void check_open_file(int fd, const fs::path& file, const fs::path& table, const std::string& key,
                     const std::string& restore, std::vector<std::uint8_t>* into) {
    const FilePinValue pin = pinned_value(table, key, file, restore);
    // Applies only when the bytes are wanted in memory, and comes before the reserve, so an
    // oversized pin ends in this message and not in a huge allocation.
    if (into && pin.size > kMaxModelBytesInMemory) {
        throw RuntimeError("The line of " + key + " in " + table.string() + " pins " + std::to_string(pin.size) +
                           " bytes, more than the " + std::to_string(kMaxModelBytesInMemory) +
                           " a model read into memory may have, so " + file.string() +
                           " is not loaded; restore it with: " + restore);
    }
    const std::uint64_t size = size_of(fd, file);
    if (size != pin.size) wrong_size(file, size, pin.size, restore);
    if (into) {
        into->clear();
        into->reserve(static_cast<std::size_t>(pin.size));
    }
    Sha256 sha;
    const std::uint64_t read = read_pieces(fd, file, pin.size, [&](const std::uint8_t* data, std::size_t n) {
        sha.add(data, n);
        // A file that grew delivers one byte too many. The piece that would pass the pinned size
        // is left out, which keeps the vector within its reserved capacity; the count below then
        // refuses the file.
        if (into && into->size() + n <= pin.size) into->insert(into->end(), data, data + n);
    });
    if (read != pin.size) wrong_size(file, read, pin.size, restore);  // changed while it was read
    // The hash was fed from the same buffer as the vector, so it describes the bytes the caller
    // gets and not a second reading of the file.
    const std::string actual = sha.hex();
    if (actual != pin.sha256) {
        throw RuntimeError("The model file " + file.string() + " is damaged or not the expected one (sha256 " + actual +
                           ", expected " + pin.sha256 + "); restore it with: " + restore);
    }
    run_checked_hook(file);
}

// The table lies one folder above the file's own: "models/voice/a.onnx" is looked up in
// "models/SHA256SUMS" under the key "voice/a.onnx".
fs::path table_of(const fs::path& file) { return file.parent_path().parent_path() / "SHA256SUMS"; }
std::string key_of(const fs::path& file) {
    return file.parent_path().filename().string() + "/" + file.filename().string();
}

}  // namespace

// Writes the form that table_lines and leading_size read, two blanks between the fields; a change
// here has to be made there as well.
std::string pin_line(std::string_view sha256, std::uint64_t size, std::string_view key) {
    return std::string(sha256) + "  " + std::to_string(size) + "  " + std::string(key);
}

std::string sha256_of_bytes(const void* data, std::size_t size) {
    Sha256 sha;
    sha.add(data, size);
    return sha.hex();
}

// Only computes the checksum: no table is consulted and the hook does not run.
std::string sha256_of_file(const fs::path& file) {
    const Descriptor d{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (d.fd < 0) throw RuntimeError("Cannot read the model file " + file.string());
    return hash_through(d.fd, file);
}

// Keys come in table order, duplicates included, and lines without a size are listed too, although
// pinned_value refuses to load by them.
std::vector<std::string> pinned_keys(const fs::path& table, const std::string& restore) {
    std::vector<std::string> keys;
    for (TableLine& line : table_lines(table, "its files", restore)) keys.push_back(std::move(line.key));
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
    // Comes last: until the check has passed, d owns the descriptor and closes it if an exception
    // is thrown.
    std::swap(_fd, d.fd);
}

CheckedModelFile::~CheckedModelFile() {
    if (_fd >= 0) ::close(_fd);
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
// this object.
CheckedModelFile::CheckedModelFile(CheckedModelFile&& other) noexcept
    : _path(std::move(other._path)), _fd(std::exchange(other._fd, -1)) {}

// Names the open descriptor and not the path, so a different file later put under the same path is
// not what gets opened. Valid only in this process and while this object lives.
std::string CheckedModelFile::proc_path() const { return "/proc/self/fd/" + std::to_string(_fd); }

SealedFile::SealedFile(const fs::path& file, std::span<const FilePin> pins, const std::string& what,
                       const std::string& restore)
    : _path(file) {
    const Descriptor source{open_model(file, restore)};
    // Builds the list of accepted pins for the two error messages below.
    auto accepted = [&] {
        std::string out;
        for (const FilePin& pin : pins) {
            out.append(out.empty() ? "" : ", ").append(pin.sha256).append(" of " + std::to_string(pin.size) + " bytes");
        }
        return out.empty() ? std::string("none") : out;
    };
    // A file of no pinned size is refused before any of it is copied.
    const std::uint64_t size = size_of(source.fd, file);
    // With an empty pin list this stays false, so no file is accepted.
    bool size_pinned = false;
    for (const FilePin& pin : pins) size_pinned = size_pinned || pin.size == size;
    if (!size_pinned) {
        throw RuntimeError("The file " + file.string() + " is not " + what + " (" + std::to_string(size) +
                           " bytes, accepted " + accepted() + "); restore it with: " + restore);
    }
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail. The file name given here is
    // only a label.
    Descriptor memory{::memfd_create(file.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (memory.fd < 0) {
        throw RuntimeError("Cannot make sealed memory for " + file.string() + ": " + std::strerror(errno));
    }
    // Copied once, no more than the size found; whatever the file holds later is not what is loaded.
    const std::uint64_t copied = read_pieces(source.fd, file, size, [&](const std::uint8_t* data, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(memory.fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw RuntimeError("Cannot copy " + file.string() + " into memory: " + std::strerror(errno));
            done += static_cast<std::size_t>(w);
        }
    });
    // The first three seals fix content and size; F_SEAL_SEAL closes the set against further
    // seals. Sealing comes before hashing, so that the checksum holds for as long as the memory
    // exists.
    constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    if (::fcntl(memory.fd, F_ADD_SEALS, kSeals) != 0 || ::fcntl(memory.fd, F_GET_SEALS) != kSeals) {
        throw RuntimeError("Cannot seal the memory copy of " + file.string() + ": " + std::strerror(errno));
    }
    // The sealed memory is what is hashed and what is used.
    const std::uint64_t sealed_size = size_of(memory.fd, file);
    _sha256 = hash_through(memory.fd, file);
    bool pinned = false;
    // Checksum and size must match within the same pin. Given pins A of 10 bytes and B of 20, a
    // file of 10 bytes passes the earlier size test but is accepted only with checksum A.
    for (const FilePin& pin : pins) pinned = pinned || (pin.sha256 == _sha256 && pin.size == sealed_size);
    // copied differs from size when the source grew or shrank during the copy; such a copy is
    // refused.
    if (!pinned || copied != size) {
        throw RuntimeError("The file " + file.string() + " is not " + what + " (sha256 " + _sha256 + ", " +
                           std::to_string(sealed_size) + " bytes, accepted " + accepted() +
                           "); restore it with: " + restore);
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

// An empty function removes the hook. A check already past its copy of the old hook still runs
// that one.
void set_model_checked_hook_for_tests(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_checked_hook = std::move(hook);
}

}  // namespace gestrel
