#pragma once
// Whether two texts would be taken for one another on screen: Unicode's confusable skeleton (ICU's spoof
// checker) of the text folded by NFKC with case folding, with each run of spaces as one space. Letters of
// another script that look the same (Cyrillic "а" for "a"), fullwidth forms, case, a precomposed letter
// against its combining form and doubled spaces all give the same key.
#include <string>

namespace gestrel {

// The key of well-formed UTF-8 text; two texts look alike when their keys are equal. RuntimeError when
// ICU cannot fold the text.
std::string look_alike_key(const std::string& utf8);

}  // namespace gestrel
