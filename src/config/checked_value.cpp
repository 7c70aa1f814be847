/*
 * Checks JSON values from data files and converts them to plain C++ types, or throws an error that
 * names the key path, the file and the value found. The switch and text checks throw TypeError;
 * the number and list checks throw ValueError even when the type is wrong. A list is checked for
 * its length first, then element by element through the single-number check. No state is kept
 * between calls.
 */
#include "config/checked_value.hpp"

#include <cmath>
#include <sstream>

#include "config/errors.hpp"
#include "config/json_editors/literal.hpp"

namespace gestrel {

namespace {

// Whole bounds print without a fraction, so 100.0 reads "100". The 1e15 limit keeps the cast
// within long long and sends infinity to float_repr.
std::string bound_text(double x) {
    if (std::floor(x) == x && std::abs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    return float_repr(x);
}

[[noreturn]] void out_of_range(const Json& value, const std::filesystem::path& file, const std::string& key_path,
                               const char* kind, double lo, double hi) {
    throw ValueError(value_place(file, key_path) + " must be " + kind + " from " + bound_text(lo) + " to " +
                     bound_text(hi) + ", got " + shown_value(value));
}

}  // namespace

std::string shown_value(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The limit counts bytes: a text of 60 stays whole, while one of 61 becomes its first 57 plus
    // three dots.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

std::string missing_key_message(const std::filesystem::path& file, const std::string& key_path) {
    return "JSON path does not exist: " + value_place(file, key_path);
}

std::string value_place(const std::filesystem::path& file, const std::string& key_path) {
    return "\"" + key_path + "\" in " + file.string();
}

double checked_number(const Json& value, const std::filesystem::path& file, const std::string& key_path, double lo,
                      double hi) {
    if (!value.is_number() || value.is_boolean()) out_of_range(value, file, key_path, "a number", lo, hi);
    const double v = value.get<double>();
    if (!(v >= lo && v <= hi)) out_of_range(value, file, key_path, "a number", lo, hi);  // NaN fails too
    return v;
}

int checked_int(const Json& value, const std::filesystem::path& file, const std::string& key_path, int lo, int hi) {
    bool ok = value.is_number_integer() || value.is_number_unsigned();
    double v = 0;
    if (ok) {
        // Unsigned values are read as such because a huge one read as int64 would turn negative:
        // 18446744073709551615 would become -1 and pass a range that includes -1.
        v = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                       : static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        v = value.get<double>();
        // A float counts only when it has no fraction: 3.0 is accepted as 3, 3.5 is refused.
        ok = std::isfinite(v) && std::floor(v) == v;
    }
    // The comparison is made in double, before the cast to int, so a value too large for an int is
    // refused here and never cast.
    if (!ok || v < lo || v > hi) out_of_range(value, file, key_path, "a whole number", lo, hi);
    return static_cast<int>(v);
}

bool checked_bool(const Json& value, const std::filesystem::path& file, const std::string& key_path) {
    if (!value.is_boolean())
        throw TypeError(value_place(file, key_path) + " must be true or false, got " + shown_value(value));
    return value.get<bool>();
}

std::string checked_text(const Json& value, const std::filesystem::path& file, const std::string& key_path) {
    if (!value.is_string()) throw TypeError(value_place(file, key_path) + " must be a text, got " + shown_value(value));
    return value.get<std::string>();
}

std::vector<double> checked_numbers(const Json& value, const std::filesystem::path& file, const std::string& key_path,
                                    std::size_t min_count, std::size_t max_count, double lo, double hi) {
    // The array test is needed besides the counts, because size() of an object gives its number of
    // members, which could fall within the limits.
    if (!value.is_array() || value.size() < min_count || value.size() > max_count) {
        throw ValueError(value_place(file, key_path) + " must be a list of " + std::to_string(min_count) + " to " +
                         std::to_string(max_count) + " numbers, got " + shown_value(value));
    }
    std::vector<double> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(checked_number(value[i], file, key_path + "/" + std::to_string(i), lo, hi));
    }
    return out;
}

}  // namespace gestrel
