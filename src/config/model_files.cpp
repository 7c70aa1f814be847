#include "config/model_files.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "config/errors.hpp"

namespace fs = std::filesystem;

namespace gestrel {

namespace {

// Files already found intact: path, size and modification time.
using Stamp = std::tuple<std::string, std::uintmax_t, fs::file_time_type::rep>;
std::mutex g_checked_mutex;
std::set<Stamp> g_checked;

// The lines of a table as (sha256, key).
std::vector<std::pair<std::string, std::string>> table_lines(const fs::path& table, const std::string& what,
                                                             const std::string& restore) {
    std::ifstream in(table);
    if (!in) {
        throw FileNotFoundError("The model checksum table " + table.string() + " is missing, so " + what +
                                " cannot be checked; restore it with: " + restore);
    }
    std::vector<std::pair<std::string, std::string>> lines;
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

}  // namespace

std::string sha256_of_file(const fs::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) throw RuntimeError("Cannot read the model file " + file.string());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw RuntimeError("sha256 is not available");
    std::vector<unsigned char> buffer(1 << 20);
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        if (n < buffer.size()) break;
    }
    if (std::ferror(in.get())) throw RuntimeError("Cannot read the model file " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::vector<std::string> pinned_keys(const fs::path& table, const std::string& restore) {
    std::vector<std::string> keys;
    for (auto& [sha, key] : table_lines(table, "its files", restore)) keys.push_back(std::move(key));
    return keys;
}

fs::path checked_model_file(const fs::path& file, const fs::path& table, const std::string& key,
                            const std::string& restore) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        throw FileNotFoundError("The model file " + file.string() + " is missing; restore it with: " + restore);
    }
    const Stamp stamp{fs::weakly_canonical(file, ec).string(), fs::file_size(file, ec),
                      fs::last_write_time(file, ec).time_since_epoch().count()};
    {
        std::lock_guard lock(g_checked_mutex);
        if (g_checked.count(stamp)) return file;
    }
    const std::string expected = pinned_value(table, key, file, restore);
    const std::string actual = sha256_of_file(file);
    if (actual != expected) {
        throw RuntimeError("The model file " + file.string() + " is damaged or not the expected one (sha256 " + actual +
                           ", expected " + expected + "); restore it with: " + restore);
    }
    std::lock_guard lock(g_checked_mutex);
    g_checked.insert(stamp);
    return file;
}

fs::path checked_model_file(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return checked_model_file(file, folder.parent_path() / "SHA256SUMS",
                              folder.filename().string() + "/" + file.filename().string());
}

}  // namespace gestrel
