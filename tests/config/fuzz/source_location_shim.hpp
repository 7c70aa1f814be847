// For clang 14 with libstdc++ 12, whose <source_location> stays empty there: a stand-in that reports the
// file and line of the caller through clang's older built-ins. Force-included by run_fuzz.sh only.
#pragma once
#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE()) noexcept {
        source_location loc;
        loc._file = file;
        loc._function = function;
        loc._line = line;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return _file; }
    constexpr const char* function_name() const noexcept { return _function; }
    constexpr std::uint_least32_t line() const noexcept { return _line; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    const char* _file = "";
    const char* _function = "";
    std::uint_least32_t _line = 0;
};
}  // namespace std
#endif
