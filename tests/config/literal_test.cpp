// Value conversion of the editors: texts read as literals or numbers, typed values kept as they are.
#include "config/json_editors/literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"

namespace gestrel {
namespace {

struct Conversion {
    Json given;
    std::string stored;  // dump() of the stored value: keeps 5 and 5.0 apart
};

TEST(ToCorrectType, ConvertsTextsAndKeepsTypedValues) {
    // The rows for plain texts follow a few rules: digits alone give an integer, so "0123" becomes
    // 123; a point makes the text a float, so "-2.50" becomes -2.5; an opening bracket makes it a
    // literal. What fits none of these stays text, such as "-5" and "1e5", and just the lower-case
    // "true" and "false" become booleans.
    const std::vector<Conversion> cases = {
        {"true", "true"},
        {"false", "false"},
        {true, "true"},  // a boolean stays a boolean
        {false, "false"},
        {nullptr, "null"},  // null stays null
        {5, "5"},
        {"5", "5"},
        {"0123", "123"},
        {-5, "-5"},        // a negative number stays a number
        {"-5", "\"-5\""},  // a text of a sign and digits stays text
        {"-2.50", "-2.5"},
        {" 1.5 ", "1.5"},
        {"5.", "5.0"},
        {".5", "0.5"},
        {1e-05, "1e-05"},  // exponent-form floats stay numbers
        {2.5, "2.5"},
        {"1e5", "\"1e5\""},  // no point and not all digits: text
        {"", "\"\""},
        {"hello world", "\"hello world\""},
        {"True", "\"True\""},
        {Json::array({1, true, "a"}), "[1,true,\"a\"]"},
        {Json{{"a", 1}, {"b", Json::array({false})}}, "{\"a\":1,\"b\":[false]}"},
        {"[1, 2]", "[1,2]"},
        {"[-1, +2, 0x10, 0o17, 0b101, 1_000, .5, 5., 1e3, -2.5E-3]", "[-1,2,16,15,5,1000,0.5,5.0,1000.0,-0.0025]"},
        {"{'a': True, 'b': None, \"c\": [1, (2, 3)], 'd': {}}", "{\"a\":true,\"b\":null,\"c\":[1,[2,3]],\"d\":{}}"},
        {"{'a': 1, 'b': 2, 'a': 3}", "{\"a\":3,\"b\":2}"},  // a repeated key keeps its place, takes the later value
        {"{1: 'x', None: 'y', 2.5: 'z', False: 'w'}", "{\"1\":\"x\",\"null\":\"y\",\"2.5\":\"z\",\"false\":\"w\"}"},
        {"{'b', 'a', 'b'}", "[\"b\",\"a\"]"},  // a set keeps each element once
        {"[set(), (), (5), (5,), []]", "[[],[],5,[5],[]]"},
        {"['a' 'b', \"it's\", '\\n\\x41\\u00e9\\U0001F600', r'\\d+']",
         "[\"ab\",\"it's\",\"\\nA\u00e9\U0001F600\",\"\\\\d+\"]"},
        {"[1, [2, [3, [4]]],]", "[1,[2,[3,[4]]]]"},
        {"[1], {'a': 2}", "[[1],{\"a\":2}]"},  // a bare sequence of literals
        {"'a', 'b'", "\"'a', 'b'\""},          // no bracket: stays text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump());
        EXPECT_EQ(JSONEditor::_to_correct_type(c.given).dump(), c.stored);
    }
}

TEST(ToCorrectType, RefusesTextsThatAreNoLiteralOrNumber) {
    // A text with a point or an opening bracket has to convert completely; it does not fall back
    // to plain text. Names, calls and operators in brackets are refused instead of evaluated. [01]
    // fails although the bare text "0123" is accepted, [1e999] is too large for a double, and
    // [99999999999999999999] is above the largest unsigned 64-bit integer.
    const std::vector<std::string> bad = {
        "1.2.3",
        "abc.def",
        "[1, 2",
        "[1, 2]]",
        "[1 2]",
        "[os.system('rm')]",
        "[__import__('os')]",
        "{'a': b}",
        "[01]",
        "['unterminated]",
        "['line\nbreak']",
        "[1j]",
        "[lambda: 1]",
        "{'a' 1}",
        "[1, 2] + [3]",
        "[inf]",
        "[-'a']",
        "[b'bytes']",
        "[1e999]",
        "[99999999999999999999]",
        "['\\N{DASH}']",
        "[f'x']",
        "[\"\\x4\"]",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JSONEditor::_to_correct_type(text), ValueError);
    }
}

TEST(ToCorrectType, ReportsTheTextThatFailed) {
    try {
        JSONEditor::_to_correct_type("1.2.3");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '1.2.3'");
    }
    try {
        JSONEditor::_to_correct_type("[it's]");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "malformed node or string: \"[it's]\"");
    }
}

TEST(ToCorrectType, RefusesUnhashableSetMembersAndKeys) {
    // Lists and dictionaries cannot be set members or keys. {(1, 2): 3} is refused as well,
    // although the same sequence may be a set member below, and {(1, [2]), 3} fails because of the
    // list inside the sequence.
    for (const char* text : {"{[1], 2}", "{1, {}}", "{[1]: 2}", "{(1, 2): 3}", "{(1, [2]), 3}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JSONEditor::_to_correct_type(text), TypeError);
    }
    EXPECT_EQ(JSONEditor::_to_correct_type("{(1, 2), (1, 2)}").dump(), "[[1,2]]");  // sequences are hashable
}

TEST(ParseLiteral, RefusesNestingThatWouldExhaustTheStack) {
    // 100000 levels would overflow the stack of a reader that calls itself for each bracket, so
    // they have to end in a ValueError. 150 levels must still be read; the limit lies somewhere
    // between, and the result has size 1 because the outermost list holds one list.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parse_literal(deep), ValueError);
    const std::string fine = std::string(150, '[') + std::string(150, ']');
    EXPECT_EQ(parse_literal(fine).size(), 1u);
}

TEST(ParseLiteral, KeepsIntegerLimits) {
    // The range runs from -2^63 to 2^64 - 1: the lowest value needs a signed type and the highest
    // an unsigned one. One step beyond either end is refused rather than rounded to a float.
    EXPECT_EQ(parse_literal("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_literal("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(parse_literal("-9223372036854775809"), ValueError);
    EXPECT_THROW(parse_int_text("18446744073709551616"), ValueError);
}

TEST(FloatRepr, ShortestFormThatReadsBack) {
    // Plain notation is used from 0.0001 up to below 1e16 and exponent form outside it, with a
    // sign and at least two digits in the exponent: 1e-05, 1e+16. Whole numbers keep ".0", so 2.0
    // is not mistaken for an integer when read back.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.5, "2.5"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {123456789.125, "123456789.125"},
        {-1.5e300, "-1.5e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& [x, text] : cases) {
        EXPECT_EQ(float_repr(x), text);
        // Exact comparison is meant: the text has to give the same double. -0.0 equals 0.0 here,
        // so its sign is covered by the text check above.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
}

TEST(QuoteText, ChoosesQuotesAndEscapes) {
    // Single quotes are the rule, and double quotes serve a text with an apostrophe. With both
    // kinds inside, single quotes win and the apostrophe is escaped.
    EXPECT_EQ(quote_text("abc"), "'abc'");
    EXPECT_EQ(quote_text("it's"), "\"it's\"");
    EXPECT_EQ(quote_text("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quote_text("a\\b\n\x01"), "'a\\\\b\\n\\x01'");
}

}  // namespace
}  // namespace gestrel

namespace gestrel {
namespace {

// Random texts made of literal characters either read or fail with a conversion or type error;
// anything else (a crash, another exception) is a fault.
TEST(ParseLiteral, ArbitraryTextsReadOrFailCleanly) {
    // The letters can spell True, False, None and set as well as number prefixes and exponents.
    // The last two bytes form one character in UTF-8 but are picked singly, so broken sequences
    // can come up too.
    const std::string alphabet = "[](){}:,'\"\\ 0123456789.-+eExjTrueFalsNonst_#\n\t\xc3\xa9";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int n = length(rng);
        for (int k = 0; k < n; ++k) text += alphabet[pick(rng)];
        try {
            parse_literal(text);
            ++parsed;
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
    }
    EXPECT_GT(parsed, 0);  // the generator does reach valid literals
}

// Whatever the editor writes reads back equal.
TEST(Serialise, RandomDocumentsReadBackEqual) {
    std::mt19937 rng(777);
    // std::function lets the lambda call itself. Beyond depth 3 the draw stops at case 5, which
    // leaves out lists and objects, so the recursion ends at depth 4 at the latest.
    std::function<Json(int)> make = [&](int depth) -> Json {
        switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
            case 0: return nullptr;
            case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
            case 2: return std::uniform_int_distribution<std::int64_t>(-1'000'000'000'000, 1'000'000'000'000)(rng);
            case 3:
                return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng),
                                  std::uniform_int_distribution<int>(-60, 60)(rng));
            case 4: {
                std::string s;
                // Each piece is a whole character, so the joined text is valid UTF-8 with
                // characters of one to four bytes. The 12 in the loop has to match the number of
                // pieces.
                const char* pieces[] = {"a",  "Z",    " ",    "\"",       "\\",           "/",
                                        "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
                for (int k = std::uniform_int_distribution<int>(0, 6)(rng); k > 0; --k) s += pieces[rng() % 12];
                return s;
            }
            case 5: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            case 6: {
                Json a = Json::array();
                for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k) a.push_back(make(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k)
                    o["k" + std::to_string(rng() % 50)] = make(depth + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 500; ++i) {
        Json doc = Json::object();
        doc["root"] = make(0);
        const std::string text = JSONEditor::serialise(doc);
        // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and
        // pass the check.
        for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;  // ASCII only
        ASSERT_EQ(nlohmann::json::parse(text), nlohmann::json(doc)) << text;
    }
}

}  // namespace
}  // namespace gestrel
