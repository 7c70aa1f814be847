#pragma once
// English number words to digits, for typed speech: "forty-two" -> "42", "two hundred forty two"
// -> "242", "twenty twenty" -> "2020" (numbers that follow one another without combining are
// written together). Ordinals count as their cardinals ("fourth" -> "4"), "oh" as zero, "and"
// joins inside a number. Other words and the separators between them stay as they were.
#include <string>

namespace gestrel {

std::string convert_number_words(const std::string& text);

}  // namespace gestrel
