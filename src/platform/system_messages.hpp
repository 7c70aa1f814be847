#pragma once
// System message texts for error codes, as FormatMessage gives them (without the line break).
#include <cstdint>
#include <string>

namespace gestrel::platform {

std::string system_message_text(std::uint32_t error_code);

}  // namespace gestrel::platform
