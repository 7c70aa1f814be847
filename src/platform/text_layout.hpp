#pragma once
// Lines of a plain text for a window of fixed-width characters: each line of the text broken at blanks
// so that none is longer than `columns`; a line broken this way goes on indented under where its text
// began (after its leading blanks, or after a label set off by two or more blanks, as in "Cursor    follows
// the palm"). A word longer than the room left is cut. Tabs count as spaces to the next multiple of 8.
#include <cstddef>
#include <string>
#include <vector>

namespace gestrel::platform {

std::vector<std::string> wrap_to_columns(const std::string& text, std::size_t columns);

// Characters (UTF-8 code points) in `line`.
std::size_t column_count(const std::string& line);

}  // namespace gestrel::platform
