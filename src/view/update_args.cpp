/*
 * Checks the named values given to an element's update and converts them to C++ types. The
 * constructor settles which names are present, so a reader called for a required name can fail
 * only on the value's kind. The readers fetch through _value and report through fail, which gives
 * their errors one wording. Values stay in the caller's JSON object, which must outlive the
 * UpdateArgs and whatever reference it hands out.
 */
#include "view/update_args.hpp"

#include "config/errors.hpp"

namespace gestrel {

namespace {

// _args is a reference, so null arguments need an empty object that lives on after the
// constructor; a static one does.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

// One name gives "a", two give "a" and "b", three give "a", "b", and "c"; the comma before "and"
// appears from three names on.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

}  // namespace

UpdateArgs::UpdateArgs(const Json& args, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional)
    : _args(args.is_null() ? empty_object() : args) {
    if (!_args.is_object()) throw TypeError("A display element's update takes an object of named values");
    // Unknown names are looked for before missing ones, so a misspelt required name is reported as
    // the unknown name it was passed under.
    for (const auto& [key, value] : _args.items()) {
        bool known = false;
        for (auto name : required) known = known || name == key;
        for (auto name : optional) known = known || name == key;
        if (!known) throw TypeError("A display element's update takes no value named \"" + key + "\"");
    }
    // Missing names are collected so that one error lists them together. A name holding null
    // counts as present here; an element that allows null asks is_none before it reads.
    std::vector<std::string> missing;
    for (auto name : required) {
        if (!_args.contains(name)) missing.emplace_back(name);
    }
    if (!missing.empty()) {
        throw TypeError("A display element's update needs " +
                        std::string(missing.size() > 1 ? "the values " : "the value ") + quoted_list(missing));
    }
}

bool UpdateArgs::has(std::string_view name) const { return _args.contains(name); }

const Json* UpdateArgs::find(std::string_view name) const {
    auto it = _args.find(name);
    return it == _args.end() ? nullptr : &*it;
}

bool UpdateArgs::is_none(std::string_view name) const {
    const Json* v = find(name);
    return v == nullptr || v->is_null();
}

// Fails for a name that was not passed, which can happen with an optional one. A null value is
// returned as it is: the kind checks of the typed readers then reject it, while flag takes it as
// false.
const Json& UpdateArgs::_value(std::string_view name) const {
    const Json* v = find(name);
    if (v == nullptr) fail(name, "a value");
    return *v;
}

void UpdateArgs::fail(std::string_view name, std::string_view expected) const {
    throw TypeError("The value \"" + std::string(name) + "\" of a display element's update must be " +
                    std::string(expected));
}

bool UpdateArgs::flag(std::string_view name) const { return json_truth(_value(name)); }

bool UpdateArgs::boolean(std::string_view name) const {
    const Json& v = _value(name);
    if (!v.is_boolean()) fail(name, "a boolean");
    return v.get<bool>();
}

std::string UpdateArgs::text(std::string_view name) const {
    const Json& v = _value(name);
    if (!v.is_string()) fail(name, "a text");
    return v.get<std::string>();
}

double UpdateArgs::number(std::string_view name) const {
    const Json& v = _value(name);
    if (!v.is_number()) fail(name, "a number");
    return v.get<double>();
}

long long UpdateArgs::integer(std::string_view name) const {
    const Json& v = _value(name);
    if (v.is_number_integer()) return v.get<long long>();
    // A real loses its fraction: 3.9 gives 3 and -3.9 gives -3.
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    // fail is [[noreturn]], so this path needs no return value.
    fail(name, "an integer");
}

cv::Point2d UpdateArgs::pair(std::string_view name) const {
    auto p = json_pair(_value(name));
    if (!p) fail(name, "a pair of numbers");
    return *p;
}

const Json& UpdateArgs::object(std::string_view name) const {
    const Json& v = _value(name);
    if (!v.is_object()) fail(name, "a map");
    return v;
}

const Json& UpdateArgs::array(std::string_view name) const {
    const Json& v = _value(name);
    if (!v.is_array()) fail(name, "a list");
    return v;
}

// Goes by kind, not by meaning: the text "0" and the array [0] are true because they are not
// empty, while 0.0 and {} are false.
bool json_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<long long>() != 0;
        case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::optional<cv::Point2d> json_pair(const Json& value) {
    // The order matters: size and elements are looked at only once the value is known to be an
    // array of two. [1, 2.5] gives a point; [1, 2, 3] and [1, "2"] give nullopt.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
        return std::nullopt;
    }
    return cv::Point2d(value[0].get<double>(), value[1].get<double>());
}

}  // namespace gestrel
