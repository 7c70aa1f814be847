#pragma once
// The Vosk libraries speech opens, by the sha256 and the size in bytes of the file, one line per supported
// version; a file of another size is refused before it is read. They live in
// the program, not in the data folder: whoever can write the data folder cannot pin a library of their own.
// tools/fetch_speech_models.sh reads the value from this file.
#include <cstdint>
#include <string_view>

namespace gestrel::speech {

struct VoskLibraryPin {
    std::string_view version;
    std::string_view sha256;
    std::uint64_t size;
};

inline constexpr VoskLibraryPin kVoskLibraryPins[] = {
    {"0.3.39 linux-x86_64", "9f94ef218c32e271ae8ac84065ab25191af48832c06c6e624984b1c80f0b0920", 25994752},
};

}  // namespace gestrel::speech
