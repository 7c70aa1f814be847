#pragma once
// Checked reading of numbers, switches and texts from data files. Every numeric value that sizes an allocation, is cast
// to an integer or steers a loop goes through one of these, so that a bad value fails at load with a message naming the
// file, the key path and the allowed range, and never reaches the code that would misuse it.
//   double speed = checked_number(value, editor.path(), "handlers/zoom/speed", 0, 100);
// Settings (config.json) have shorthands: Config::number / integer / flag / text (config/config.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

// value as a number within [lo, hi]. ValueError otherwise:
//   "<key_path>" in <file> must be a number from <lo> to <hi>, got <value>
double checked_number(const Json& value, const std::filesystem::path& file, const std::string& key_path, double lo,
                      double hi);
// value as a whole number within [lo, hi] (1.0 counts, 1.5 does not). ValueError otherwise:
//   "<key_path>" in <file> must be a whole number from <lo> to <hi>, got <value>
int checked_int(const Json& value, const std::filesystem::path& file, const std::string& key_path, int lo, int hi);

// value as a list of min_count to max_count numbers, each within [lo, hi]. ValueError naming the list, or
// the element as "<key_path>/<index>", otherwise.
std::vector<double> checked_numbers(const Json& value, const std::filesystem::path& file, const std::string& key_path,
                                    std::size_t min_count, std::size_t max_count, double lo, double hi);

// value as true or false. TypeError otherwise:
//   "<key_path>" in <file> must be true or false, got <value>
bool checked_bool(const Json& value, const std::filesystem::path& file, const std::string& key_path);
// value as a text. TypeError otherwise:
//   "<key_path>" in <file> must be a text, got <value>
std::string checked_text(const Json& value, const std::filesystem::path& file, const std::string& key_path);

// Limits that several readers of one kind of value share.
constexpr int kMaxCameraSide = 8192;  // camera_w, camera_h and any frame size taken from them
constexpr int kMaxCameraIndex = 255;  // camera_nr

// The text "\"<key_path>\" in <file>" by which error messages name one value of a data file.
std::string value_place(const std::filesystem::path& file, const std::string& key_path);
// The message of a key path the file does not hold: "JSON path does not exist: \"<key_path>\" in <file>".
std::string missing_key_message(const std::filesystem::path& file, const std::string& key_path);
// A value as messages show it: its JSON text, cut to 60 characters.
std::string shown_value(const Json& value);

}  // namespace gestrel
