#pragma once
// Model files are checked against pinned sha256 checksums before they are loaded, so that a damaged or
// replaced model is refused instead of running silently with wrong results.
//
// The pinned values live in one table, "SHA256SUMS" of the data folder's "ml_models" folder, in the
// sha256sum format ("<64 hex digits>  <folder>/<file>", two spaces), which tools/fetch_models.sh uses too.
// A model at ml_models/<folder>/<file> is looked up as "<folder>/<file>"; to add a model, add its line
// (sha256sum <folder>/<file> >> SHA256SUMS inside ml_models) and load it through checked_model_file().
#include <filesystem>
#include <string>
#include <vector>

namespace gestrel {

// The text telling the user how to bring the models back.
inline constexpr const char* kRestoreModels = "bash tools/setup.sh";

// file, once its sha256 matched the table of the folder above its own folder (the data folder's
// "ml_models" for the shipped models). Each file is hashed once per process while its size and time stay.
// FileNotFoundError for a missing file or table, RuntimeError for a file without a pinned value or with
// a different checksum; the messages name the file and how to restore it.
std::filesystem::path checked_model_file(const std::filesystem::path& file);

// The same check against a given table, where the file is listed under key; restore is the remedy the
// messages name.
std::filesystem::path checked_model_file(const std::filesystem::path& file, const std::filesystem::path& table,
                                         const std::string& key, const std::string& restore = kRestoreModels);

// The keys ("<folder>/<file>", or deeper) of every line of a table, in table order. FileNotFoundError
// naming the table when it is missing; restore is the remedy the message names.
std::vector<std::string> pinned_keys(const std::filesystem::path& table, const std::string& restore = kRestoreModels);

// Lower-case hex sha256 of a file's bytes; RuntimeError when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace gestrel
