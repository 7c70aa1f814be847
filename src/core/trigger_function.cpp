/*
 * Checks and runs trigger functions: one path validates real argument values and calls the body,
 * the other judges argument kinds alone and returns a message. Both apply the same count limits
 * and kind rule, so a binding can be tested before any value exists. The constructor settles what
 * they rely on, namely that defaults are trailing and the required count is known. The result is
 * held in a shared immutable Impl, and a default-constructed function has none, which every member
 * allows for.
 */
#include "core/trigger_function.hpp"

#include "core/stage_times.hpp"

namespace gestrel {

const char* arg_kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::any: return "any value";
        case ArgKind::number: return "a number";
        case ArgKind::integer: return "a whole number";
        case ArgKind::boolean: return "true or false";
        case ArgKind::text: return "a text";
        case ArgKind::list: return "a list";
        case ArgKind::object: return "an object";
    }
    return "any value";
}

// The stored JSON type decides, not the value: 5 is an integer but 5.0 is a number, so 5.0 is
// refused where a whole number is wanted.
ArgKind arg_kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return ArgKind::integer;
        case Json::value_t::number_float: return ArgKind::number;
        case Json::value_t::boolean: return ArgKind::boolean;
        case Json::value_t::string: return ArgKind::text;
        case Json::value_t::array: return ArgKind::list;
        case Json::value_t::object: return ArgKind::object;
        default: return ArgKind::any;
    }
}

namespace {

// Whether a value of kind `given` may go where `wanted` is expected (an integer is a number).
bool kind_fits(ArgKind given, ArgKind wanted) {
    // A given kind of any passes everywhere, since check_call may not know the kind beforehand;
    // the real value is then checked at the call.
    return wanted == ArgKind::any || given == ArgKind::any || given == wanted ||
           (wanted == ArgKind::number && given == ArgKind::integer);
}

bool value_fits(const Json& value, const Param& param) {
    // Null must be settled first: arg_kind_of maps it to any, which kind_fits would accept for
    // every parameter.
    if (value.is_null()) return param.nullable || param.kind == ArgKind::any;
    return kind_fits(arg_kind_of(value), param.kind);
}

std::string count_text(std::size_t n) { return n == 1 ? "1 argument" : std::to_string(n) + " arguments"; }

}  // namespace

namespace trigger_detail {

// Merges the declared names and defaults with the kinds read from the C++ signature. The signature
// overrides a declared kind, while nullability from either side is kept.
std::vector<Param> complete_params(const std::string& name, std::vector<Param> params,
                                   const std::vector<std::pair<ArgKind, bool>>& signature) {
    if (params.empty()) {
        for (std::size_t i = 0; i < signature.size(); ++i) params.push_back(arg("arg" + std::to_string(i + 1)));
    }
    // The body built in make() indexes params once per C++ parameter, so the two lengths must
    // agree.
    if (params.size() != signature.size()) {
        throw ValueError(name + ": " + std::to_string(params.size()) + " parameters named for an operation of " +
                         std::to_string(signature.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        params[i].kind = signature[i].first;
        params[i].nullable = params[i].nullable || signature[i].second;
    }
    return params;
}

}  // namespace trigger_detail

TriggerFunction::TriggerFunction(std::string name, std::vector<Param> params, Body body,
                                 std::optional<ArgKind> variadic, const void* bound_object) {
    // Counts the leading parameters without a default. As none may follow a defaulted one, every
    // index from this count on has a default, which the call operator relies on when filling in.
    std::size_t required = 0;
    bool seen_default = false;
    for (Param& param : params) {
        if (param.default_value) {
            seen_default = true;
            // A null default implies that a caller may also pass null explicitly.
            if (param.default_value->is_null()) param.nullable = true;
        } else if (seen_default) {
            throw ValueError(name + ": required parameter '" + param.name + "' follows one with a default");
        } else {
            ++required;
        }
    }
    _impl = std::make_shared<const Impl>(
        Impl{std::move(name), std::move(params), std::move(body), variadic, bound_object, required});
}

void TriggerFunction::operator()(const TriggerArgs& args) const {
    if (!_impl) throw TypeError("call of an unbound trigger function");
    const Impl& f = *_impl;
    // With two parameters, one of them defaulted, required is 1: one or two arguments pass, none
    // or three fail. A variadic function drops the upper limit only.
    if (args.size() < f.required || (args.size() > f.params.size() && !f.variadic)) {
        std::string takes = f.required == f.params.size()
                                ? count_text(f.required)
                                : std::to_string(f.required) + " to " + std::to_string(f.params.size()) + " arguments";
        if (f.variadic) takes = "at least " + count_text(f.required);
        throw TypeError(f.name + " takes " + takes + ", but was called with " + std::to_string(args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An index beyond the named parameters can only occur when variadic is set, because the
        // count check has already refused other surplus, so dereferencing it is valid.
        bool fits =
            i < f.params.size() ? value_fits(args[i], f.params[i]) : kind_fits(arg_kind_of(args[i]), *f.variadic);
        if (!fits) {
            std::string param = i < f.params.size() ? "\"" + f.params[i].name + "\"" : std::to_string(i + 1);
            std::string wanted = arg_kind_name(i < f.params.size() ? f.params[i].kind : *f.variadic);
            throw TypeError("Argument " + param + " of " + f.name + " must be " + wanted + ", got " + args[i].dump());
        }
    }
    // Started after the checks, so refused calls are not timed; an operation that throws still is,
    // through the destructor.
    const stage_times::Scope stage("handlers");
    if (args.size() >= f.params.size()) {
        f.body(args);
        return;
    }
    TriggerArgs full = args;
    // The arguments are copied because the caller's list is const. For one argument to a function
    // of three parameters, the defaults at indexes 1 and 2 are appended.
    for (std::size_t i = args.size(); i < f.params.size(); ++i) full.push_back(*f.params[i].default_value);
    f.body(full);
}

// Mirrors the checks of the call operator and must change together with them, or a binding could
// be accepted that fails when fired.
std::string TriggerFunction::check_call(const std::vector<ArgKind>& kinds) const {
    if (!_impl) return "the function is unbound";
    const Impl& f = *_impl;
    if (kinds.size() < f.required || (kinds.size() > f.params.size() && !f.variadic)) {
        std::string takes = f.required == f.params.size()
                                ? count_text(f.required)
                                : std::to_string(f.required) + " to " + std::to_string(f.params.size()) + " arguments";
        if (f.variadic) takes = "at least " + count_text(f.required);
        return f.name + " takes " + takes + ", but the trigger passes " + std::to_string(kinds.size());
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        ArgKind wanted = i < f.params.size() ? f.params[i].kind : *f.variadic;
        if (!kind_fits(kinds[i], wanted)) {
            return "argument " + std::to_string(i + 1) + " of " + f.name + " must be " + arg_kind_name(wanted) +
                   ", but the trigger passes " + arg_kind_name(kinds[i]);
        }
    }
    return {};
}

const std::string& TriggerFunction::name() const {
    // Static, because a reference is returned and must outlive the call.
    static const std::string unbound;
    return _impl ? _impl->name : unbound;
}

const std::vector<Param>& TriggerFunction::params() const {
    static const std::vector<Param> none;
    return _impl ? _impl->params : none;
}

const void* TriggerFunction::bound_object() const { return _impl ? _impl->bound_object : nullptr; }

}  // namespace gestrel
