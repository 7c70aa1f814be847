/*
 * Turns Python-style literal text into Json values and formats texts and floating-point numbers
 * the way Python's repr does. A LiteralParser walks the text once with a cursor shared by its
 * methods: value() looks at the next character and hands over to a method for that kind of
 * literal, and the container methods call value() again for their members. Results travel as
 * Parsed, so a list, tuple or set, which all become JSON arrays, can still be told apart when it
 * is used as a set member or an object key. Numbers take two steps, scan_number() for the syntax
 * and then make_integer() or make_float() for the value, and parse_float_text() shares that path.
 * Malformed text and numbers out of range end in ValueError, unsuitable keys and set members in
 * TypeError.
 */
#include "config/json_editors/literal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "config/errors.hpp"

namespace gestrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Encodes one code point as one to four UTF-8 bytes: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
// It checks neither surrogates nor the upper limit; hex_escape() refuses both before calling, and
// an octal escape reaches 0777 at most.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A parsed value and what the literal was, which decides hashability (set members, object keys).
struct Parsed {
    // The defaults describe a hashable value that is no tuple, so scalars are returned with the
    // value alone.
    Parsed(Json v, std::string u = {}, bool tuple = false)
        : value(std::move(v)), unhashable(std::move(u)), is_tuple(tuple) {}
    Json value;
    std::string unhashable;  // empty when hashable, else the type that is not ("list", "dict", "set")
    // Kept apart from unhashable because a tuple may be a set member but not an object key.
    bool is_tuple = false;
};

// Result of scanning a number token.
struct NumberToken {
    // Set by a decimal point or an exponent, so "1e3" is floating-point too.
    bool is_float = false;
    bool ok = false;
    // Also without the base prefix, since std::from_chars takes none: "0x1F" gives "1F" with base
    // 16.
    std::string cleaned;  // without underscores
    int base = 10;
};

// Scans a number literal at s[i]; digit groups may be separated by single underscores.
NumberToken scan_number(std::string_view s, std::size_t& i) {
    // Every early return below that leaves ok false means a refusal; i may already have moved by
    // then, so callers must test ok before they use the token.
    NumberToken tok;
    // Consumes a run of digits and tells whether it moved. An underscore is skipped only between
    // two digits; in "1__0" the run stops at the first underscore, and number() then refuses what
    // follows.
    auto digits = [&](auto pred) {
        const std::size_t start = i;
        while (i < s.size()) {
            if (pred(s[i])) {
                tok.cleaned += s[i++];
            } else if (s[i] == '_' && i > start && pred(s[i - 1]) && i + 1 < s.size() && pred(s[i + 1])) {
                ++i;
            } else {
                break;
            }
        }
        return i > start;
    };
    if (i + 1 < s.size() && s[i] == '0' && std::string_view("xXoObB").find(s[i + 1]) != std::string_view::npos) {
        // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are the same prefix.
        const char kind = static_cast<char>(s[i + 1] | 0x20);
        tok.base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
        i += 2;
        // One underscore may stand right after the prefix, as in "0x_ff"; digits() would not
        // accept it, having no digit before it.
        if (i < s.size() && s[i] == '_') ++i;
        const int base = tok.base;
        tok.ok = digits([base](char c) {
            if (base == 16) return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (base == 8) return c >= '0' && c <= '7';
            return c == '0' || c == '1';
        });
        return tok;
    }
    const bool int_part = digits(is_digit);
    bool frac_part = false;
    if (i < s.size() && s[i] == '.') {
        tok.is_float = true;
        tok.cleaned += s[i++];
        frac_part = digits(is_digit);
    }
    // Digits are needed on at least one side of the point: "1." and ".5" pass, "." alone does not.
    if (!int_part && !frac_part) return tok;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        tok.is_float = true;
        tok.cleaned += s[i++];
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) tok.cleaned += s[i++];
        // An exponent mark without digits, as in "1e" or "1e+", leaves ok false.
        if (!digits(is_digit)) return tok;
    }
    // Integers other than zero take no leading zeros.
    if (!tok.is_float && tok.cleaned.size() > 1 && tok.cleaned[0] == '0' &&
        tok.cleaned.find_first_not_of('0') != std::string::npos) {
        return tok;
    }
    tok.ok = true;
    return tok;
}

// Converts bare digits, the sign given separately. Negative values go down to -2^63; positive ones
// up to 2^63-1 are stored signed and from there up to 2^64-1 unsigned. Empty text, a foreign
// character or a larger number throws ValueError quoting original.
Json make_integer(std::string_view digits, int base, bool negative, std::string_view original) {
    std::uint64_t mag = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
        throw ValueError("Integer out of range: " + std::string(original));
    }
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (mag > kMaxPos + 1) throw ValueError("Integer out of range: " + std::string(original));
        // The magnitude 2^63 does not fit a signed 64-bit integer, so negating it as below would
        // not work; the minimum is returned directly.
        if (mag == kMaxPos + 1) return Json(std::numeric_limits<std::int64_t>::min());
        return Json(-static_cast<std::int64_t>(mag));
    }
    if (mag <= kMaxPos) return Json(static_cast<std::int64_t>(mag));
    return Json(mag);
}

// Yields nothing when the value is out of a double's range, such as "1e400", or when characters
// are left over. The callers turn that into errors with their own wording.
std::optional<double> make_float(std::string_view cleaned) {
    double x = 0;
    auto res = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), x, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != cleaned.data() + cleaned.size()) return std::nullopt;
    return x;
}

class LiteralParser {
public:
    // Keeps only a view: the text must outlive the parser.
    explicit LiteralParser(std::string_view text) : _s(text) {}

    // Parses the whole text; anything left after the value is an error. Without brackets, "1, 2"
    // gives [1, 2] and "1," gives [1], the trailing comma alone making it a sequence.
    Json parse() {
        Parsed first = value();
        blanks();
        if (_i < _s.size() && _s[_i] == ',') {  // "a, b" reads as a sequence
            Json seq = Json::array();
            seq.push_back(std::move(first.value));
            while (_i < _s.size() && _s[_i] == ',') {
                ++_i;
                blanks();
                if (_i == _s.size()) break;
                seq.push_back(value().value);
                blanks();
            }
            first.value = std::move(seq);
        }
        if (_i != _s.size()) fail();
        return std::move(first.value);
    }

private:
    // Quotes the whole text, not just the place where the cursor stopped.
    [[noreturn]] void fail() const { throw ValueError("malformed node or string: " + quote_text(_s)); }

    // Skips what may stand between tokens: white space, a backslash directly before a line break,
    // and "#" comments. A comment stops before its line break, which the next round takes as white
    // space.
    void blanks() {
        while (_i < _s.size()) {
            const char c = _s[_i];
            if (is_blank(c)) {
                ++_i;
            } else if (c == '\\' && _i + 1 < _s.size() && _s[_i + 1] == '\n') {
                _i += 2;
            } else if (c == '#') {
                while (_i < _s.size() && _s[_i] != '\n') ++_i;
            } else {
                break;
            }
        }
    }

    bool at(char c) const { return _i < _s.size() && _s[_i] == c; }

    // Containers nested deeper than this are refused instead of exhausting the stack.
    static constexpr int kMaxDepth = 200;

    // Counts one level of container nesting for the life of a container's parse.
    struct Nesting {
        // The 200th open container still passes, the 201st throws. A constructor that throws gets
        // no destructor call, so _depth then stays one too high; that has no effect, because
        // parse_literal() makes a new parser for each text.
        explicit Nesting(LiteralParser& p) : parser(p) {
            if (++parser._depth > kMaxDepth) throw ValueError("Literal nested too deeply: more than 200 levels");
        }
        ~Nesting() { --parser._depth; }
        LiteralParser& parser;
    };

    // Reads one value of any kind at the cursor, which is left directly behind it; callers skip
    // the blanks that follow.
    Parsed value() {
        blanks();
        if (_i >= _s.size()) fail();
        const char c = _s[_i];
        if (c == '[' || c == '(' || c == '{') {
            // Lives until the container's method has returned, so members parsed inside it count
            // as one level deeper.
            Nesting level(*this);
            if (c == '[') return list();
            if (c == '(') return paren();
            return brace();
        }
        // Must come before the identifier branch: the prefix letters r and u would otherwise be
        // read as the start of a word and refused.
        if (c == '"' || c == '\'' || string_prefix()) return strings();
        if (c == '+' || c == '-') {
            ++_i;
            blanks();
            // A sign needs a number behind it, with blanks allowed between: "- 5" is read as -5,
            // while "--5" and "-(5)" are refused.
            if (_i >= _s.size() || !(is_digit(_s[_i]) || (_s[_i] == '.' && _i + 1 < _s.size() && is_digit(_s[_i + 1]))))
                fail();
            return number(c == '-');
        }
        if (is_digit(c) || (c == '.' && _i + 1 < _s.size() && is_digit(_s[_i + 1]))) return number(false);
        if (is_ident_start(c)) {
            const std::size_t start = _i;
            while (_i < _s.size() && is_ident(_s[_i])) ++_i;
            const std::string_view word = _s.substr(start, _i - start);
            if (word == "True") return {Json(true)};
            if (word == "False") return {Json(false)};
            if (word == "None") return {Json(nullptr)};
            if (word == "set") {  // set() is the empty set
                blanks();
                if (!at('(')) fail();
                ++_i;
                blanks();
                if (!at(')')) fail();
                ++_i;
                // Marked "set" like a filled one, so that it is refused as a key or set member
                // although its value is a plain empty array.
                return {Json::array(), "set"};
            }
        }
        fail();
    }

    Parsed number(bool negative) {
        const std::size_t start = _i;
        NumberToken tok = scan_number(_s, _i);
        // A number must not run into a letter, digit, underscore or point, which refuses "12ab",
        // "1_" and "1.2.3".
        if (!tok.ok || (_i < _s.size() && (is_ident(_s[_i]) || _s[_i] == '.'))) fail();
        const std::string_view original = _s.substr(start, _i - start);
        // The sign goes along instead of being applied afterwards, because the smallest integer
        // has no positive signed counterpart.
        if (!tok.is_float) return {make_integer(tok.cleaned, tok.base, negative, original)};
        auto x = make_float(tok.cleaned);
        if (!x) throw ValueError("Number out of range: " + std::string(original));
        return {Json(negative ? -*x : *x)};
    }

    // Looks ahead without moving the cursor: one or two prefix letters must lead straight to a
    // quote. one_string() relies on this, as its prefix loop runs to the quote without a bounds
    // check.
    bool string_prefix() const {
        std::size_t j = _i;
        while (j < _s.size() && j - _i < 2 && std::string_view("rRuU").find(_s[j]) != std::string_view::npos) ++j;
        return j > _i && j < _s.size() && (_s[j] == '"' || _s[j] == '\'');
    }

    // Adjacent strings are joined, with blanks, line breaks and comments allowed between them: 'a'
    // "b" gives "ab".
    Parsed strings() {
        std::string out;
        do {
            one_string(out);
            blanks();
        } while (_i < _s.size() && (_s[_i] == '"' || _s[_i] == '\'' || string_prefix()));
        return {Json(std::move(out))};
    }

    // Appends one quoted string to out. The cursor must stand on a prefix accepted by
    // string_prefix() or on the opening quote.
    void one_string(std::string& out) {
        bool raw = false;
        bool had_u = false;
        while (_s[_i] != '"' && _s[_i] != '\'') {
            const char p = static_cast<char>(_s[_i] | 0x20);
            if (p == 'r') {
                if (raw) fail();
                raw = true;
            } else {
                if (had_u || raw) fail();
                had_u = true;
            }
            ++_i;
        }
        const char q = _s[_i];
        // An empty string such as '' is not triple: its second quote is met in the loop below and
        // closes it at once.
        const bool triple = _i + 2 < _s.size() && _s[_i + 1] == q && _s[_i + 2] == q;
        _i += triple ? 3 : 1;
        while (true) {
            if (_i >= _s.size()) fail();
            const char c = _s[_i];
            if (c == q) {
                if (!triple) {
                    ++_i;
                    return;
                }
                // Inside triple quotes, one or two quote characters that do not complete the
                // closing three fall through and are kept as text.
                if (_i + 2 < _s.size() && _s[_i + 1] == q && _s[_i + 2] == q) {
                    _i += 3;
                    return;
                }
            }
            if (c == '\n' && !triple) fail();
            if (c != '\\') {
                out += c;
                ++_i;
                continue;
            }
            if (_i + 1 >= _s.size()) fail();
            const char e = _s[_i + 1];
            // Raw strings keep the backslash and the character after it. Taking both together
            // means an escaped quote does not end the string.
            if (raw) {
                out += c;
                out += e;
                _i += 2;
                continue;
            }
            // Both characters of the escape are passed first, as the hex and octal readers go on
            // from the cursor.
            _i += 2;
            switch (e) {
                // A backslash before a line break joins the lines and adds nothing, so even a
                // single-quoted string can continue on the next line.
                case '\n': break;
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                // The number is a code point, not a byte: \xe9 adds the two bytes C3 A9.
                case 'x': append_utf8(out, hex_escape(2)); break;
                case 'u': append_utf8(out, hex_escape(4)); break;
                case 'U': append_utf8(out, hex_escape(8)); break;
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        // Takes up to two more octal digits: \101 runs through 1, 8 and 65, which
                        // is "A".
                        for (int k = 0; k < 2 && _i < _s.size() && _s[_i] >= '0' && _s[_i] <= '7'; ++k) {
                            v = v * 8 + static_cast<std::uint32_t>(_s[_i++] - '0');
                        }
                        append_utf8(out, v);
                    } else if (e == 'N') {
                        fail();
                    } else {
                        // Unknown escapes keep their backslash, so \d stays as two characters.
                        out += '\\';
                        out += e;
                    }
            }
        }
    }

    // Reads exactly n hex digits. std::from_chars stops at the first other character, so the end
    // pointer shows a short run like \x4g. Surrogates and values above 0x10FFFF are refused
    // because UTF-8 cannot encode them.
    std::uint32_t hex_escape(int n) {
        if (_i + static_cast<std::size_t>(n) > _s.size()) fail();
        std::uint32_t v = 0;
        auto res = std::from_chars(_s.data() + _i, _s.data() + _i + n, v, 16);
        if (res.ec != std::errc() || res.ptr != _s.data() + _i + n) fail();
        _i += static_cast<std::size_t>(n);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fail();
        return v;
    }

    // Elements up to the closing bracket, a trailing comma allowed.
    template <class Each>
    void elements(char close, Each&& each) {
        while (true) {
            blanks();
            if (at(close)) {
                ++_i;
                return;
            }
            each();
            blanks();
            if (at(',')) {
                ++_i;
            } else if (!at(close)) {
                fail();
            }
        }
    }

    Parsed list() {
        ++_i;
        Json out = Json::array();
        elements(']', [&] { out.push_back(value().value); });
        return {std::move(out), "list"};
    }

    // Only a comma makes a tuple: "(1)" gives 1, "(1,)" gives [1] and "()" an empty array. A
    // single value in parentheses is returned with its own marks, so "([1])" still counts as a
    // list.
    Parsed paren() {
        ++_i;
        blanks();
        if (at(')')) {
            ++_i;
            return {Json::array(), "", true};
        }
        Parsed first = value();
        blanks();
        if (at(')')) {  // a parenthesised value, not a sequence
            ++_i;
            return first;
        }
        if (!at(',')) fail();
        ++_i;
        // A tuple is only as hashable as its members: ([1], 2) takes over "list" from its first
        // one. The first unhashable type found is the one kept for the error message.
        Parsed out{Json::array(), first.unhashable, true};
        out.value.push_back(std::move(first.value));
        elements(')', [&] {
            Parsed p = value();
            if (out.unhashable.empty()) out.unhashable = p.unhashable;
            out.value.push_back(std::move(p.value));
        });
        return out;
    }

    // Makes the JSON key text for a dict key. Different literals can give the same text, such as 1
    // and "1", and then share one entry. Lists, dicts, sets and tuples throw first, so only
    // integers reach dump().
    static std::string key_text(const Parsed& key) {
        if (!key.unhashable.empty()) throw TypeError("unhashable type: '" + key.unhashable + "'");
        if (key.is_tuple) throw TypeError("keys must be str, int, float, bool or None, not tuple");
        const Json& k = key.value;
        if (k.is_string()) return k.get<std::string>();
        if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
        if (k.is_null()) return "null";
        if (k.is_number_float()) return float_repr(k.get<double>());
        return k.dump();
    }

    // The first member is parsed before it is known whether this is a dict or a set; a colon after
    // it decides. That is why both branches deal with the first member and its comma themselves
    // and leave the rest to elements(). Empty braces are a dict.
    Parsed brace() {
        ++_i;
        blanks();
        if (at('}')) {
            ++_i;
            return {Json::object(), "dict"};
        }
        Parsed first = value();
        blanks();
        if (at(':')) {
            ++_i;
            Json obj = Json::object();
            obj[key_text(first)] = value().value;
            blanks();
            if (at(',')) {
                ++_i;
            } else if (!at('}')) {
                fail();
            }
            elements('}', [&] {
                Parsed key = value();
                blanks();
                if (!at(':')) fail();
                ++_i;
                obj[key_text(key)] = value().value;  // a repeated key keeps its place, takes the later value
            });
            return {std::move(obj), "dict"};
        }
        Json set = Json::array();
        // Keeps the first of equal members in reading order: {2, 1, 2} gives [2, 1]. Each
        // insertion searches the whole array, so the cost grows with the square of the size.
        // Tuples are accepted and stored as inner arrays.
        auto insert = [&set](Parsed p) {
            if (!p.unhashable.empty()) throw TypeError("unhashable type: '" + p.unhashable + "'");
            if (std::find(set.begin(), set.end(), p.value) == set.end()) set.push_back(std::move(p.value));
        };
        insert(std::move(first));
        blanks();
        if (at(',')) {
            ++_i;
        } else if (!at('}')) {
            fail();
        }
        elements('}', [&] { insert(value()); });
        return {std::move(set), "set"};
    }

    std::string_view _s;
    std::size_t _i = 0;
    int _depth = 0;
};

}  // namespace

Json parse_literal(std::string_view text) { return LiteralParser(text).parse(); }

// Reads a whole text as a decimal number and gives a floating-point value even for plain digits. "
// -1_000.5 " is trimmed, loses its sign, is cleaned to "1000.5" and returns -1000.5.
Json parse_float_text(std::string_view text) {
    auto bad = [&]() -> ValueError { return ValueError("could not convert string to float: " + quote_text(text)); };
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    std::string_view t = text.substr(b, e - b);
    bool negative = false;
    // scan_number() takes no sign, so one is removed here; a second sign or a blank after it makes
    // the scan fail.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    std::size_t i = 0;
    NumberToken tok = scan_number(t, i);
    // The scan accepts prefixed integers and stops at the first foreign character, so the base and
    // the end position are checked as well.
    if (!tok.ok || tok.base != 10 || i != t.size()) throw bad();
    auto x = make_float(tok.cleaned);
    if (!x) throw bad();
    return Json(negative ? -*x : *x);
}

// Accepts bare decimal digits only: a sign, a blank or an underscore throws ValueError with the
// text "Integer out of range".
Json parse_int_text(std::string_view text) { return make_integer(text, 10, false, text); }

// Quotes a text for error messages. Single quotes are used unless the text holds a single quote
// and no double one; with both present, the single ones are escaped.
std::string quote_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    static const char* hex = "0123456789abcdef";
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up are not taken for control characters; they pass
        // through unchanged and keep UTF-8 text readable.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == q || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += q;
    return out;
}

// Gives the shortest digits that read back as the same double, always with a point or an exponent,
// so the text stays recognisable as floating-point. x must be finite: the digits and the exponent
// are split at the "e" of the scientific form.
std::string float_repr(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::string_view exps = sci.substr(epos + 1);
    // std::from_chars accepts a minus but no plus sign.
    if (!exps.empty() && exps.front() == '+') exps.remove_prefix(1);
    std::from_chars(exps.data(), exps.data() + exps.size(), exp);
    const int n = static_cast<int>(digits.size());
    // Plain notation covers exponents from -4 to 15: 0.0001 stays as it is, 0.00001 becomes 1e-05
    // and 1e16 becomes 1e+16.
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            // All digits lie before the point: 120.0 has digits "12" and exponent 2, so one zero
            // and ".0" are added. For 12.5, digits "125" with exponent 1 are split after the
            // second one instead.
            if (n <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(exp + 1));
                out += '.';
                out.append(digits, static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            // An exponent of -4 needs three zeros after the point: 0.0001.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

}  // namespace gestrel
