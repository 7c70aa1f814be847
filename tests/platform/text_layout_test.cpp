#include "platform/text_layout.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_data_dir.hpp"

namespace gestrel::platform {
namespace {

// The text's characters without its blanks: what wrapping may neither lose nor add (a word longer than
// the room is cut, so words themselves may differ).
std::string ink(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\t') out.push_back(c);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Every shipped help text, at the widths of a small terminal and a narrow window: no line longer than
// the room, nothing lost, added or moved, and the lines that fitted left as they were.
TEST(WrapToColumns, ShippedHelpTextsFitAnyWidthWithNothingLost) {
    for (const char* family : {"general", "hand", "head", "pseudovr"}) {
        std::ifstream in(test::source_data_dir() / "help" / family / "help.txt");
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        ASSERT_FALSE(text.empty()) << family;
        for (std::size_t columns : {40u, 60u, 78u, 100u}) {
            SCOPED_TRACE(std::string(family) + " at " + std::to_string(columns));
            const auto lines = wrap_to_columns(text, columns);
            for (const auto& l : lines) EXPECT_LE(column_count(l), columns) << l;
            EXPECT_EQ(ink(joined(lines)), ink(text));
            std::stringstream original(text);
            std::string line;
            std::size_t fitting = 0, kept = 0;
            while (std::getline(original, line)) {
                if (column_count(line) > columns || line.find('\t') != std::string::npos) continue;
                ++fitting;
                kept += std::find(lines.begin(), lines.end(), line) != lines.end();
            }
            EXPECT_EQ(kept, fitting);
        }
    }
}

TEST(WrapToColumns, BrokenLinesGoOnUnderTheirText) {
    struct Case {
        std::string line;
        std::size_t columns;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // A label set off by blanks: the rest goes on under the text after it.
        {"  Cursor        follows the centre of your palm while it faces the camera.",
         40,
         {"  Cursor        follows the centre of", "                your palm while it faces",
          "                the camera."}},
        // Indented prose: under its first character.
        {"    one two three four five six seven", 20, {"    one two three", "    four five six", "    seven"}},
        // A word longer than the room is cut, nothing is dropped.
        {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
        // Characters, not bytes, count.
        {"é é é é é é", 7, {"é é é é", "é é"}},
        // Tabs count to the next multiple of eight.
        {"a\tb", 20, {"a       b"}},
        {"a\n\nb", 20, {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(wrap_to_columns(c.line, c.columns), c.expected);
    }
}

}  // namespace
}  // namespace gestrel::platform
