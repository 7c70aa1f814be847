#pragma once
// The keyword map an element's update receives: checks its names like a call would and reads typed
// values, failing with a TypeError that names the argument. Reading never changes the element, so an
// update that converts all its values first leaves the state untouched on failure.
#include <initializer_list>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

class UpdateArgs {
public:
    // `args` must be an object (null counts as empty). Every name in `required` must be present, every
    // present name must be in `required` or `optional`.
    UpdateArgs(const Json& args, std::initializer_list<std::string_view> required,
               std::initializer_list<std::string_view> optional = {});

    bool has(std::string_view name) const;
    // The value under `name`, or nullptr when the name was not passed.
    const Json* find(std::string_view name) const;
    // True when the name was not passed or holds null ("no value").
    bool is_none(std::string_view name) const;

    // Typed readers; each fails with TypeError naming the argument when the value has another kind.
    bool flag(std::string_view name) const;  // truth value of any JSON value
    bool boolean(std::string_view name) const;
    std::string text(std::string_view name) const;
    double number(std::string_view name) const;
    long long integer(std::string_view name) const;  // whole numbers; reals truncated toward zero
    cv::Point2d pair(std::string_view name) const;   // two numbers
    const Json& object(std::string_view name) const;
    const Json& array(std::string_view name) const;

    [[noreturn]] void fail(std::string_view name, std::string_view expected) const;

private:
    const Json& _value(std::string_view name) const;
    const Json& _args;
};

// Truth value of a JSON value: false, null, 0, empty text, array or object are false.
bool json_truth(const Json& value);
// A two-number JSON array as a point; nullopt for any other value.
std::optional<cv::Point2d> json_pair(const Json& value);
// Whole number toward zero, as the drawing code needs it.
// Truncates toward zero; values beyond the int range saturate and NaN gives 0 (the cast alone would be
// undefined for them).
inline int trunc_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace gestrel
