#pragma once
// The caller's file, function and line. std::source_location where the library has it; clang 14 with
// libstdc++ 12 leaves <source_location> empty, so there the compiler's built-ins fill the same shape.
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#else
#include <cstdint>
#endif

namespace gestrel {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation loc;
        loc._file = file;
        loc._function = function;
        loc._line = line;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return _file; }
    constexpr const char* function_name() const noexcept { return _function; }
    constexpr std::uint_least32_t line() const noexcept { return _line; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

private:
    const char* _file = "";
    const char* _function = "";
    std::uint_least32_t _line = 0;
};
#endif

}  // namespace gestrel
