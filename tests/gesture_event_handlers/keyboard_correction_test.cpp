// Correction mode: the rules file, phrase rules with Python-style patterns and templates, word
// rules, failing rules, and the two process-wide flags with their overlay updates and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "config/errors.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "keyboard_test_support.hpp"

namespace gestrel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CorrectionTest : public KeyboardTest {
protected:
    // Call this before constructing a CorrectionMode with correction enabled, because the
    // constructor reads and checks the rules.
    void rules(const std::string& json) { write_text(data / "correction_data.json", json); }
    static int count_lines(const std::vector<std::string>& lines, const std::string& text) {
        int n = 0;
        // Counts lines that contain the text, adding 1 for each, however often the text occurs
        // within a line.
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(CorrectionTest, PhraseRulesRunFirstInFileOrderThenWholeWordRules) {
    set("modules/speech/correction_enabled", true);
    // The raw string passes the doubled backslashes on to the JSON parser, which halves them, so
    // the first pattern arrives as \bequals\b. The rule for "café" also needs é to count as a word
    // character, or its closing \b would not match.
    rules(R"J({
      "multiple_words": {
        "\\bequals\\b": "=",
        "(\\w+) and (\\w+)": "\\2 and \\1",
        "\\s*\\bcomma\\b": ",",
        "x(\\d)": "\\g<1>y",
        "(?P<animal>cat)": "\\g<animal>s",
        "\\bcafé\\b": "coffee",
        "end$": "END",
        "tab": "\\t",
        "^start": "START"
      },
      "single_words": {"teh": "the", "um": "", "keep": null, "a": "b", "b": "c", "one": "ONE", "big": "very big"}
    })J");
    CorrectionMode mode;
    ASSERT_TRUE(mode.enabled());
    // All nine patterns count as phrase rules; the entries under "single_words" are not included.
    EXPECT_EQ(mode.phrase_rule_count(), 9u);
    struct Case {
        const char* in;
        const char* out;
    };
    // "one equals one" first becomes "one = one" and then, word by word, "ONE = ONE". A word must
    // match exactly, so "One" and "one," stay. Each word is looked up once: "a" becomes "b" and is
    // not carried on to "c". A null replacement leaves the word alone. The tab made from "tabs"
    // survives, which it would not if the word pass split on all whitespace.
    const Case cases[] = {
        {"one equals one", "ONE = ONE"},
        {"One one, one", "One one, ONE"},
        {"hello um world", "hello world"},
        {"um um hello", "hello"},
        {"  spaced  out ", "spaced out"},
        {"", ""},
        {"a b", "b c"},
        {"keep it", "keep it"},
        {"salt and pepper", "pepper and salt"},
        {"red comma blue", "red, blue"},
        {"x5", "5y"},
        {"cat", "cats"},
        {"un café noir", "un coffee noir"},
        {"big dog", "very big dog"},
        {"the end", "the END"},
        {"tabs", "\ts"},
        {"start restart", "START restart"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mode.transform_current_phrase(c.in), c.out) << c.in;
    }
}

TEST_F(CorrectionTest, EmptyMatchesFollowPythonsRules) {
    set("modules/speech/correction_enabled", true);
    rules(R"J({"multiple_words": {"x*": "-"}, "single_words": {}})J");
    CorrectionMode mode;
    // Empty matches before "a" and "b" each give a dash. Then "x" is replaced by one dash, the
    // empty match right behind it gives a second before "d", and the end of the text gives the
    // last.
    EXPECT_EQ(mode.transform_current_phrase("abxd"), "-a-b--d-");
}

TEST_F(CorrectionTest, AFailingRuleIsLoggedOnEveryPhraseAndSkipped) {
    set("modules/speech/correction_enabled", true);
    // Each bad rule fails in its own way: a group that does not exist, an unknown escape, and
    // replacements that are numbers. "D" and "F" come after them and show that the remaining rules
    // still run.
    rules(R"J({
      "multiple_words": {"(a)": "\\3", "b": "\\q", "c": 5, "d": "D"},
      "single_words": {"e": 7, "f": "F"}
    })J");
    CorrectionMode mode;
    LogCapture log(data.path());
    EXPECT_EQ(mode.transform_current_phrase("a b c d e f"), "a b c D e F");
    // This phrase matches no rule, yet the bad phrase rules are logged again, because a template
    // is checked even without a match.
    EXPECT_EQ(mode.transform_current_phrase("zzz"), "zzz");
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "Correction mode: There was a problem with multiples: invalid group reference 3"), 2);
    EXPECT_EQ(count_lines(lines, "Correction mode: There was a problem with multiples: bad escape \\q"), 2);
    // Three failing phrase rules times two phrases makes six. The bad word rule is logged only
    // once, since its word "e" occurs in the first phrase alone.
    EXPECT_EQ(count_lines(lines, "Correction mode: There was a problem with multiples: "), 6);
    EXPECT_EQ(count_lines(lines, "Correction mode: There was a problem with singles: "), 1);
}

TEST_F(CorrectionTest, ConstructionFailsOnBadRulesOnlyWhileEnabled) {
    struct Case {
        const char* json;
        const char* what;
    };
    // Each message begins with its own text and names the rules file (and the rule, when one is at fault).
    const std::string file = CorrectionMode::data_path();
    // The reported position is where the pattern ends: "(unclosed" has 9 characters, so the
    // missing parenthesis is noticed at 9.
    const Case cases[] = {
        {R"J({"multiple_words": {"(unclosed": "x"}, "single_words": {}})J",
         "missing closing parenthesis at position 9 of pattern '(unclosed'"},
        {R"J({"multiple_words": {"a[b": "x"}, "single_words": {}})J", "missing terminating ] for character class"},
        {R"J({"multiple_words": {}})J", "single_words"},
        {R"J({"single_words": {}})J", "multiple_words"},
        {R"J(not json)J", ""},
        {R"J([1])J", "correction rules: the file must hold one object"},
        {R"J({"multiple_words": [], "single_words": {}})J", "correction rules: \"multiple_words\" must be an object"},
    };
    for (const Case& c : cases) {
        rules(c.json);
        set("modules/speech/correction_enabled", true);
        try {
            CorrectionMode mode;
            ADD_FAILURE() << c.json << " accepted";
        } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_THAT(text, StartsWith(c.what)) << c.json;
            EXPECT_THAT(text, HasSubstr(file)) << c.json;
            const std::string json = c.json;
            // Only the cases whose JSON contains one of these patterns have a single rule at
            // fault, and for them the message must also give the rule's path within the file.
            for (const std::string pattern : {"a[b", "(unclosed"}) {
                if (json.find(pattern) == std::string::npos) continue;
                EXPECT_THAT(text, HasSubstr("\"multiple_words/" + pattern + "\" in " + file));
            }
        }
        set("modules/speech/correction_enabled", false);
        // The faulty file is still in place, so this passes only if a disabled mode does not
        // insist on valid rules. The double space is still reduced to one, so the spacing is
        // tidied even without rules.
        CorrectionMode off;
        EXPECT_FALSE(off.enabled());
        EXPECT_EQ(off.transform_current_phrase("teh  cat"), "teh cat") << "no rules while disabled";
    }
    std::filesystem::remove(data / "correction_data.json");
    // The setting is off after the loop, but this direct check of the file does not depend on it
    // and must still throw.
    EXPECT_THROW(CorrectionMode::check_rules_file(), FileNotFoundError);
}

TEST_F(CorrectionTest, ARulesFileThatCannotBeReadIsNamedForWhatItIs) {
    namespace fs = std::filesystem;
    const fs::path file = data / "correction_data.json";
    struct Case {
        std::function<bool()> make;  // false: this machine cannot make the fault (root reads anything)
        std::string message;
    };
    const std::string path = CorrectionMode::data_path();
    const std::vector<Case> cases = {
        {[&] { return fs::remove(file); }, "[Check_path] Path " + path + " was not found"},
        {[&] { return fs::remove(file) && fs::create_directory(file); }, "Data file is not a regular file: " + path},
        {[&] {
             // Removing the permissions proves nothing for a user who may read any file, so the
             // case counts as made only if opening really fails.
             fs::permissions(file, fs::perms::none);
             return !std::ifstream(file).is_open();
         },
         "Cannot read data file: " + path},
    };
    set("modules/speech/correction_enabled", true);
    for (const Case& c : cases) {
        // Every case starts from a valid file, so the fault made next is the only one that can be
        // reported.
        rules(R"J({"multiple_words": {}, "single_words": {}})J");
        if (!c.make()) {
            std::cout << "skipped on this machine: " << c.message << std::endl;
        } else {
            try {
                CorrectionMode mode;
                ADD_FAILURE() << "accepted: " << c.message;
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        std::error_code ec;
        // Permissions come back before the removal, and the error code keeps both calls from
        // throwing when the case has left no file. The next case can then write its own.
        fs::permissions(file, fs::perms::owner_all, ec);
        fs::remove_all(file, ec);
    }
}

TEST_F(CorrectionTest, StartAndStopFollowTheFlagTable) {
    set("modules/speech/correction_enabled", true);
    CorrectionMode mode(&view);
    CorrectionMode other;  // shares the flags
    LogCapture log(data.path());
    auto element = [&]() { return view.updates.empty() ? Json() : view.updates.back().second; };

    // The refusal still pushes an update, so that the overlay can tell the user that transcription
    // is required.
    mode.start_correction_mode();  // transcription off: hint only
    EXPECT_FALSE(CorrectionMode::is_running());
    EXPECT_EQ(element(), (Json{{"correction_mode", false}, {"transcriber_required", true}}));
    EXPECT_EQ(view.updates.back().first, "correction_element");

    CorrectionMode::set_transcription(true);
    mode.start_correction_mode();
    EXPECT_TRUE(CorrectionMode::is_running());
    // The second object never started anything; it reports running because the flag belongs to the
    // class and not to an object.
    EXPECT_TRUE(other.is_running());
    EXPECT_EQ(element(), (Json{{"correction_mode", true}, {"transcriber_required", false}}));

    const auto updates = view.updates.size();
    CorrectionMode::set_transcription(false);
    // The check for already running has to come before the one for transcription. In the other
    // order, this call would push the hint again, because transcription is now off.
    mode.start_correction_mode();  // already on: nothing
    EXPECT_EQ(view.updates.size(), updates);

    mode.stop_correction_mode();
    mode.stop_correction_mode();  // again: updated and logged again
    EXPECT_FALSE(CorrectionMode::is_running());
    EXPECT_EQ(element(), (Json{{"correction_mode", false}, {"transcriber_required", false}}));
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "Correction mode ON"), 1);
    EXPECT_EQ(count_lines(lines, "Correction mode OFF"), 2);

    set("modules/speech/correction_enabled", false);
    CorrectionMode disabled(&view);
    // Transcription is on here, so the disabled setting is the only thing left that can stop the
    // start.
    CorrectionMode::set_transcription(true);
    const auto before = view.updates.size();
    disabled.start_correction_mode();
    disabled.stop_correction_mode();
    EXPECT_FALSE(CorrectionMode::is_running());
    // A disabled mode pushes nothing for start or stop, not even the hint.
    EXPECT_EQ(view.updates.size(), before);
}

}  // namespace
}  // namespace gestrel::test
