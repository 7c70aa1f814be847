/*
 * Breaks text into lines of at most a given number of columns, where a column is one UTF-8 code
 * point, whatever its drawn width. wrap_to_columns splits the text at its line breaks and hands
 * each line to wrap_line, which expands tabs, picks an indent for the continuation lines and cuts
 * off pieces until the rest fits. Positions in the strings are bytes, so widths are converted
 * before cutting.
 */
#include "platform/text_layout.hpp"

#include <algorithm>
#include <sstream>

namespace gestrel::platform {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string expand_tabs(const std::string& line) {
    std::string out;
    std::size_t column = 0;
    for (char c : line) {
        if (c == '\t') {
            // Adds at least one blank, then fills to the next multiple of 8: after "ab" a tab
            // gives 6 blanks, at column 8 it gives 8.
            do {
                out.push_back(' ');
                ++column;
            } while (column % 8 != 0);
        } else {
            out.push_back(c);
            if (!continuation_byte(c)) ++column;
        }
    }
    return out;
}

// Byte offset of the code point `n` of `s` (s.size() past the end).
std::size_t byte_of_column(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        // Steps over a lead byte and its continuation bytes together, so a cut here never splits a
        // character.
        ++i;
        while (i < s.size() && continuation_byte(s[i])) ++i;
        --n;
    }
    return i;
}

// Where a broken line goes on: under its text after a label ("Cursor        follows ...") when the
// label ends within the first half of the room, else under its first character.
std::size_t hanging_indent(const std::string& line, std::size_t columns) {
    const std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos) return 0;
    std::size_t indent = lead;
    const std::size_t gap = line.find("  ", lead);
    if (gap != std::string::npos) {
        const std::size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string::npos && column_count(line.substr(0, text)) <= columns / 2)
            indent = column_count(line.substr(0, text));
    }
    // The cap leaves at least half the columns for text, so a deep indent cannot use up the room.
    return std::min(indent, columns / 2);
}

void wrap_line(const std::string& raw, std::size_t columns, std::vector<std::string>& out) {
    const std::string line = expand_tabs(raw);
    if (column_count(line) <= columns) {
        out.push_back(line);
        return;
    }
    const std::string pad(hanging_indent(line, columns), ' ');
    std::string rest = line;
    bool first = true;
    while (true) {
        const std::string prefix = first ? "" : pad;
        if (column_count(prefix + rest) <= columns) {
            out.push_back(prefix + rest);
            return;
        }
        const std::size_t room = columns - column_count(prefix);
        // The last blank that leaves a non-empty piece within the room.
        const std::size_t limit = byte_of_column(rest, room);
        // The search includes the byte at limit, so a word ending exactly at the edge stays: with
        // room 10, "alpha beta gamma" is cut at byte 10 into "alpha beta".
        std::size_t cut = rest.rfind(' ', limit);
        // Blanks before the first word are no place to break; later pieces already start with
        // text.
        const std::size_t text_start = first ? rest.find_first_not_of(' ') : 0;
        if (cut == std::string::npos || cut <= text_start) {
            cut = limit;  // one word longer than the room: cut it
            out.push_back(prefix + rest.substr(0, cut));
            rest = rest.substr(cut);
        } else {
            std::size_t end = cut;
            while (end > 0 && rest[end - 1] == ' ') --end;
            out.push_back(prefix + rest.substr(0, end));
            rest = rest.substr(cut + 1);
        }
        const std::size_t next = rest.find_first_not_of(' ');
        // Only blanks remain, which would otherwise add an empty line.
        if (next == std::string::npos) return;
        rest = rest.substr(next);
        first = false;
    }
}

}  // namespace

std::size_t column_count(const std::string& line) {
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return !continuation_byte(c); }));
}

std::vector<std::string> wrap_to_columns(const std::string& text, std::size_t columns) {
    // With 0 columns wrap_line would have no room, cut nothing off and loop for ever.
    columns = std::max<std::size_t>(columns, 8);
    std::vector<std::string> out;
    std::stringstream lines(text);
    std::string line;
    // An empty line stays as an empty entry, but a final line break adds none: "a\n\nb\n" gives
    // three entries, and empty text gives no entries.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        wrap_line(line, columns, out);
    }
    return out;
}

}  // namespace gestrel::platform
