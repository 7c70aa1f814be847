#pragma once
// Trigger functions: what an event calls when one of its triggers fires.
//
// A TriggerFunction wraps one handler operation with its parameter list (names, kinds, defaults). Calling
// it checks the arguments (count and kind), fills in defaults, and calls the operation; a wrong call is a
// TypeError naming the function. Events declare the argument kinds each trigger passes
// (SimpleGestureEvent::_declare_trigger_arguments), and binding checks them against the function's
// parameters, so a mismatch fails when the mode is switched in, not at the first call.
//
// Declaring a handler function, one line each:
//   trigger_method("left_click", mouse, &DesktopMouse::left_click)
//   trigger_method("move_cursor", mouse, &DesktopMouse::move_cursor, {arg("x"), arg("y")})
//   trigger_method("scroll", mouse, &DesktopMouse::scroll, {arg("speed", 5.0)})      // default 5.0
//   trigger_lambda("off_eye_gaze", [cfg] { cfg->set_value("...", "false"); })
//   TriggerFunction("hotkey_combination", {}, body, /*variadic=*/ArgKind::text)        // any number of texts
// Kinds come from the C++ parameter types: double/float -> number, integral -> integer, bool -> boolean,
// std::string -> text, std::vector<...> -> list, Json -> any, std::optional<T> -> T or null.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/errors.hpp"
#include "config/json.hpp"

namespace gestrel {

enum class ArgKind { any, number, integer, boolean, text, list, object };

// The kind as messages name it: "a number", "a whole number", ...
const char* arg_kind_name(ArgKind kind);
// The kind of a value as an event passes it (null -> any).
ArgKind arg_kind_of(const Json& value);

struct Param {
    std::string name;
    ArgKind kind = ArgKind::any;
    std::optional<Json> default_value;  // none: required
    bool nullable = false;              // accepts null (also implied by a null default)
};

// A required parameter, or one with a default; the kind is taken from the C++ signature.
inline Param arg(std::string name) { return Param{std::move(name), ArgKind::any, std::nullopt, false}; }
inline Param arg(std::string name, Json default_value) {
    return Param{std::move(name), ArgKind::any, std::move(default_value), false};
}

using TriggerArgs = std::vector<Json>;

class TriggerFunction {
public:
    // Receives exactly params().size() values (defaults filled in), plus any variadic extras.
    using Body = std::function<void(const TriggerArgs&)>;

    TriggerFunction() = default;  // unbound
    TriggerFunction(std::string name, std::vector<Param> params, Body body,
                    std::optional<ArgKind> variadic = std::nullopt, const void* bound_object = nullptr);

    explicit operator bool() const { return static_cast<bool>(_impl); }
    // TypeError on a wrong count or kind; errors of the operation itself pass through.
    void operator()(const TriggerArgs& args = {}) const;
    template <class... A>
    void call(A&&... args) const {
        (*this)(TriggerArgs{Json(std::forward<A>(args))...});
    }

    // Empty when a caller that passes values of these kinds is accepted; otherwise why not.
    std::string check_call(const std::vector<ArgKind>& kinds) const;

    const std::string& name() const;
    const std::vector<Param>& params() const;
    // The handler object the operation is bound to (null for free functions).
    const void* bound_object() const;
    // True when both wrap the very same callable (copies of one TriggerFunction).
    bool same_function(const TriggerFunction& other) const { return _impl && _impl == other._impl; }

private:
    struct Impl {
        std::string name;
        std::vector<Param> params;
        Body body;
        std::optional<ArgKind> variadic;
        const void* bound_object;
        std::size_t required;
    };
    std::shared_ptr<const Impl> _impl;
};

namespace trigger_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr ArgKind kind_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (is_optional<U>::value) {
        return kind_of<typename U::value_type>();
    } else if constexpr (std::is_same_v<U, bool>) {
        return ArgKind::boolean;
    } else if constexpr (std::is_integral_v<U>) {
        return ArgKind::integer;
    } else if constexpr (std::is_floating_point_v<U>) {
        return ArgKind::number;
    } else if constexpr (std::is_same_v<U, std::string>) {
        return ArgKind::text;
    } else if constexpr (is_vector<U>::value) {
        return ArgKind::list;
    } else {
        return ArgKind::any;
    }
}

// Converts one checked value; TypeError when a list element or map value has the wrong type.
template <class T>
std::remove_cvref_t<T> convert(const Json& value, const std::string& function, const std::string& param) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Json>) {
        return value;
    } else if constexpr (is_optional<U>::value) {
        if (value.is_null()) return U{};
        return U{convert<typename U::value_type>(value, function, param)};
    } else {
        try {
            return value.get<U>();
        } catch (const nlohmann::json::exception&) {
            throw TypeError("Argument \"" + param + "\" of " + function +
                            " is not of the kind it takes: " + value.dump());
        }
    }
}

std::vector<Param> complete_params(const std::string& name, std::vector<Param> params,
                                   const std::vector<std::pair<ArgKind, bool>>& signature);

template <class... A, class F, std::size_t... I>
void invoke(F& f, const TriggerArgs& args, const std::vector<Param>& params, const std::string& name,
            std::index_sequence<I...>) {
    f(convert<A>(args[I], name, params[I].name)...);
}

template <class... A, class F>
TriggerFunction make(std::string name, F f, std::vector<Param> params, const void* bound_object) {
    std::vector<std::pair<ArgKind, bool>> signature{{kind_of<A>(), is_optional<std::remove_cvref_t<A>>::value}...};
    auto full = complete_params(name, std::move(params), signature);
    auto body = [f = std::move(f), full, name](const TriggerArgs& args) mutable {
        invoke<A...>(f, args, full, name, std::index_sequence_for<A...>{});
    };
    return TriggerFunction(std::move(name), std::move(full), std::move(body), std::nullopt, bound_object);
}

template <class F>
struct lambda_traits : lambda_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct lambda_traits<R (C::*)(A...) const> {
    template <class F>
    static TriggerFunction make_fn(std::string name, F f, std::vector<Param> params) {
        return make<A...>(std::move(name), std::move(f), std::move(params), nullptr);
    }
};
template <class C, class R, class... A>
struct lambda_traits<R (C::*)(A...)> : lambda_traits<R (C::*)(A...) const> {};

}  // namespace trigger_detail

// A handler operation bound to its (shared) object. params: names and defaults, one per C++ parameter,
// or empty to name them arg1, arg2, ... without defaults.
template <class Obj, class R, class... A>
TriggerFunction trigger_method(std::string name, std::shared_ptr<Obj> object, R (Obj::*operation)(A...),
                               std::vector<Param> params = {}) {
    const void* bound = object.get();
    auto call = [object = std::move(object), operation](A... args) {
        ((*object).*operation)(std::forward<A>(args)...);
    };
    return trigger_detail::make<A...>(std::move(name), std::move(call), std::move(params), bound);
}
template <class Obj, class R, class... A>
TriggerFunction trigger_method(std::string name, std::shared_ptr<Obj> object, R (Obj::*operation)(A...) const,
                               std::vector<Param> params = {}) {
    const void* bound = object.get();
    auto call = [object = std::move(object), operation](A... args) {
        ((*object).*operation)(std::forward<A>(args)...);
    };
    return trigger_detail::make<A...>(std::move(name), std::move(call), std::move(params), bound);
}

// A free callable (a lambda with typed parameters, no auto).
template <class F>
TriggerFunction trigger_lambda(std::string name, F f, std::vector<Param> params = {}) {
    return trigger_detail::lambda_traits<std::remove_cvref_t<F>>::make_fn(std::move(name), std::move(f),
                                                                          std::move(params));
}

}  // namespace gestrel
