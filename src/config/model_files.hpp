#pragma once
// Model files are checked against pinned sha256 checksums before they are loaded, so that a damaged or
// replaced model is refused instead of running silently with wrong results.
//
// The pinned values live in one table, "SHA256SUMS" of the data folder's "ml_models" folder, one line per
// file: "<64 hex digits>  <size in bytes>  <folder>/<file>" (two spaces between), which
// tools/fetch_models.sh reads too. A model at ml_models/<folder>/<file> is looked up as "<folder>/<file>";
// to add a model, add its line (pin_line() or, inside ml_models,
// echo "$(sha256sum <folder>/<file> | cut -d' ' -f1)  $(stat -c %s <folder>/<file>)  <folder>/<file>")
// and read it through read_checked_model_file().
//
// What is checked is what gets used: a file is opened once, and its check and its use both go through
// that one open (the bytes read, or the open descriptor). A file renamed over the checked one meanwhile
// is never the one loaded. A file of another size than its pin is refused before any of it is read, and
// no more than the pinned size is ever read: memory stays bounded by the pinned files, whatever is put in
// their place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gestrel {

// A pinned file: its sha256 (lower-case hex) and its size in bytes.
struct FilePin {
    std::string_view sha256;
    std::uint64_t size;
};

// The table line of a file ("<sha256>  <size>  <key>", no newline).
std::string pin_line(std::string_view sha256, std::uint64_t size, std::string_view key);

// The largest file read_checked_model_file() reads into memory (the shipped models hold at most 28 MB):
// a table line pinning more is refused, whoever wrote it.
inline constexpr std::uint64_t kMaxModelBytesInMemory = std::uint64_t{256} << 20;

// The text telling the user how to bring the models back.
inline constexpr const char* kRestoreModels = "bash tools/setup.sh";

// The bytes of a file, read through one open, once their sha256 matched the table of the folder above
// its own folder (the data folder's "ml_models" for the shipped models). Every call reads and hashes the
// file anew: one found intact before may have been replaced since.
// FileNotFoundError for a missing file or table, RuntimeError for a file without a pinned value or with a
// different size or checksum; the messages name the file and how to restore it.
std::vector<std::uint8_t> read_checked_model_file(const std::filesystem::path& file);

// The same check against a given table, where the file is listed under key; restore is the remedy the
// messages name.
std::vector<std::uint8_t> read_checked_model_file(const std::filesystem::path& file, const std::filesystem::path& table,
                                                  const std::string& key, const std::string& restore = kRestoreModels);

// An open, read-only descriptor of a file whose content, read through that descriptor, matched its
// pinned checksum (checked as read_checked_model_file does). For what must be opened by name, such as a
// library: dlopen(proc_path()) loads the very file that was checked. Closes the descriptor when it goes.
class CheckedModelFile {
public:
    explicit CheckedModelFile(const std::filesystem::path& file);
    CheckedModelFile(const std::filesystem::path& file, const std::filesystem::path& table, const std::string& key,
                     const std::string& restore = kRestoreModels);
    ~CheckedModelFile();
    CheckedModelFile(CheckedModelFile&& other) noexcept;
    CheckedModelFile& operator=(CheckedModelFile&&) = delete;
    CheckedModelFile(const CheckedModelFile&) = delete;
    CheckedModelFile& operator=(const CheckedModelFile&) = delete;

    int fd() const { return _fd; }
    // "/proc/self/fd/<fd>": a name that opens this very file.
    std::string proc_path() const;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
    int _fd = -1;
};

// A file's bytes read once into memory that nothing can change any more (a memfd sealed against writes,
// growth and shrinking, and against new seals), accepted only when the size and the sha256 of that memory
// are those of one of `pins`. A file of no pinned size is refused before anything is copied. For a library:
// dlopen(proc_path()) loads the very bytes that were hashed, whatever is done to the file afterwards. FileNotFoundError
// for a missing file (or one that is not a regular file), RuntimeError for other bytes; the messages name the file,
// `what` and the remedy.
class SealedFile {
public:
    SealedFile(const std::filesystem::path& file, std::span<const FilePin> pins, const std::string& what,
               const std::string& restore = kRestoreModels);
    ~SealedFile();
    SealedFile(SealedFile&& other) noexcept;
    SealedFile& operator=(SealedFile&&) = delete;
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;

    int fd() const { return _fd; }
    // "/proc/self/fd/<fd>": a name that opens this memory.
    std::string proc_path() const;
    const std::filesystem::path& path() const { return _path; }
    const std::string& sha256() const { return _sha256; }

private:
    std::filesystem::path _path;
    std::string _sha256;
    int _fd = -1;
};

// The keys ("<folder>/<file>", or deeper) of every line of a table, in table order. FileNotFoundError
// naming the table when it is missing; restore is the remedy the message names.
std::vector<std::string> pinned_keys(const std::filesystem::path& table, const std::string& restore = kRestoreModels);

// Lower-case hex sha256 of a file's bytes; RuntimeError when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& file);
// Lower-case hex sha256 of bytes.
std::string sha256_of_bytes(const void* data, std::size_t size);

// Tests only: called with the file's path once it passed its check, before the caller uses it (where a
// file could be swapped between a check and a load). Empty: none.
void set_model_checked_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace gestrel
