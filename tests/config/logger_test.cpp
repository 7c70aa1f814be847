// Logging: the line format, when the log file receives lines, and one handler at a time.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "config/errors.hpp"
#include "support/hostile_files.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Answers one path and throws for others, so a logger_config() that asked for another setting
// would fail the test.
SettingReader logging(bool on) {
    return [on](const std::string& path) -> Json {
        if (path != "general/logging_enabled") throw KeyError("JSON path does not exist");
        return on;
    };
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LoggerTest : public ::testing::Test {
protected:
    // The program logger is shared by the whole process, so the handler of one test has to go
    // before the next. This body runs before data is destroyed, so the logger lets go of the file
    // first.
    ~LoggerTest() override { logger_stop(); }
    fs::path log_file() const { return data / "logging" / "GX_logs.log"; }
    test::TempDataDir data;
};

TEST_F(LoggerTest, ChildRecordIsOneLineInTheExactFormat) {
    // The file is made first because logger_config() does not create it; without it nothing would
    // be logged.
    write_text(log_file(), "");
    Logger& child = get_logger("scripts.tools.camera");  // taken before logging is configured
    logger_config(log_file(), logging(true));
    // Holds the number of the line right below, which the record must report. Nothing may be put
    // between the two.
    const int line = __LINE__ + 1;
    child.debug("camera opened");
    const auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 1u);
    // TestBody is the name that GoogleTest gives the function made from a TEST_F body.
    // get_logger() puts gestrel_api before the name it is given.
    const std::regex format(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} <DEBUG> \['camera opened'\]  -  Path: <gestrel_api\.scripts\.tools\.camera>  -  Function Name: TestBody - Line: )" +
        std::to_string(line));
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
}

TEST_F(LoggerTest, LevelsAndProgramLoggerName) {
    write_text(log_file(), "");
    Logger& program = logger_config(log_file(), logging(true));
    EXPECT_EQ(&program, &program_logger());
    EXPECT_EQ(program.name(), "gestrel_api");
    EXPECT_EQ(program.level(), LogLevel::debug);
    program.info("i");
    program.warning("w");
    program.error("e");
    program.critical("c");
    const auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[] = {"<INFO> ['i']", "<WARNING> ['w']", "<ERROR> ['e']", "<CRITICAL> ['c']"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("Path: <gestrel_api>"), std::string::npos) << lines[i];
    }
}

TEST_F(LoggerTest, NothingIsWrittenUnlessEnabledAndTheFileExists) {
    struct Case {
        bool file_exists;
        SettingReader settings;
        const char* what;
    };
    // Each row breaks one condition: the file has to exist, a settings reader has to be given, and
    // the setting has to be on. A 0 counts as off.
    const std::vector<Case> cases = {
        {false, logging(true), "no file"},
        {true, logging(false), "setting false"},
        {true, SettingReader{}, "no settings"},
        {true, [](const std::string&) { return Json(0); }, "setting zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_file());
        if (c.file_exists) write_text(log_file(), "");
        logger_config(log_file(), c.settings);
        get_logger("t").error("must not appear");
        EXPECT_EQ(program_logger().handler_count(), 0);
        EXPECT_EQ(fs::exists(log_file()), c.file_exists);  // never created
        if (c.file_exists) {
            EXPECT_EQ(read_text(log_file()), "");
        }
    }
    write_text(log_file(), "");
    logger_config("", logging(true));  // the empty default: off
    EXPECT_EQ(program_logger().handler_count(), 0);
}

TEST_F(LoggerTest, MissingSettingReachesTheCaller) {
    write_text(log_file(), "");
    // A reader that throws is not taken as logging switched off; the KeyError passes through
    // logger_config() to its caller.
    EXPECT_THROW(
        logger_config(log_file(), [](const std::string&) -> Json { throw KeyError("JSON path does not exist"); }),
        KeyError);
}

TEST_F(LoggerTest, SecondConfigReplacesTheHandlerAndOffRemovesIt) {
    const fs::path first = data / "logging" / "first.log";
    write_text(first, "");
    write_text(log_file(), "");
    logger_config(first, logging(true));
    logger_config(log_file(), logging(true));
    EXPECT_EQ(program_logger().handler_count(), 1);
    get_logger("t").info("second");
    // Staying empty shows that the old handler was replaced. With two handlers at once the line
    // would be in both files.
    EXPECT_EQ(read_text(first), "");
    EXPECT_EQ(lines_of(log_file()).size(), 1u);
    logger_config(log_file(), logging(false));
    EXPECT_EQ(program_logger().handler_count(), 0);
    EXPECT_EQ(program_logger().level(), LogLevel::debug);  // level left as it was
}

TEST_F(LoggerTest, FileThatCannotBeOpenedKeepsThePreviousHandler) {
    write_text(log_file(), "");
    logger_config(log_file(), logging(true));
    // A folder at the log path exists but cannot be opened for appending. The handler set up above
    // has to survive, so it may be dropped just when the new one is ready.
    const fs::path folder = data / "logging" / "a_folder.log";
    fs::create_directories(folder);
    EXPECT_THROW(logger_config(folder, logging(true)), RuntimeError);
    get_logger("t").info("still here");
    EXPECT_EQ(lines_of(log_file()).size(), 1u);
}

// A log file that is no regular file is refused at once, naming what it is: a FIFO (which would hold the
// start until someone reads it), a link (written through, it would change another file), a device. The
// previous handler stays.
TEST_F(LoggerTest, ALogFileThatIsNoRegularFileIsRefusedAtOnce) {
    write_text(log_file(), "");
    logger_config(log_file(), logging(true));
    const fs::path odd = data / "logging" / "odd.log";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        {"FIFO", [&] { test::make_fifo(odd); }, "it is a FIFO, not a regular file"},
        {"link to a file", [&] { fs::create_symlink(log_file(), odd); }, "it is a symbolic link, not a regular file"},
        {"link to /dev/null", [&] { fs::create_symlink("/dev/null", odd); },
         "it is a symbolic link, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link removes the link itself, so log_file() stays as it is.
        fs::remove(odd);
        c.make();
        std::string error;
        // Opening a FIFO for writing waits until something reads from it, so the call runs in a
        // helper that has to report that it ended. The message is kept in error and compared after
        // the helper returns.
        EXPECT_TRUE(test::ends_without_a_writer(odd, [&] {
            try {
                logger_config(odd, logging(true));
            } catch (const RuntimeError& e) {
                error = e.what();
            }
        }));
        EXPECT_EQ(error, "Cannot open log file for appending: " + odd.string() + ": " + c.says);
        fs::remove(odd);
    }
    get_logger("t").info("still here");
    // One line also shows that the refused link to log_file() was not written through.
    EXPECT_EQ(lines_of(log_file()).size(), 1u);
    EXPECT_NE(read_text(log_file()).find("still here"), std::string::npos);
}

TEST_F(LoggerTest, AppendsAfterExistingLinesAndStopsAfterLoggerStop) {
    write_text(log_file(), "old line\n");
    logger_config(log_file(), logging(true));
    get_logger("t").info("new line");
    // After this the handler is gone, and further records are dropped without an error.
    logger_stop();
    get_logger("t").info("after stop");
    const auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_NE(lines[1].find("['new line']"), std::string::npos);
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
    write_text(log_file(), "");
    logger_config(log_file(), logging(true));
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread writes one letter of its own, thread 0 a and thread 5 f, so a mixed line
            // would hold two letters. get_logger() is itself called from several threads at once.
            Logger& log = get_logger("thread" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) log.info(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // \1 repeats the captured letter: one letter plus 99 copies makes the 100 written. The count
    // checked before, 6 times 200, catches lost records, which the pattern cannot.
    const std::regex whole(
        R"(.* <INFO> \['([a-f])\1{99}'\]  -  Path: <gestrel_api\.thread\d>  -  Function Name: .* - Line: \d+)");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(BareFunctionName, TakesTheNameFromASignature) {
    // The name is not simply what stands before the first parenthesis: in the last row that would
    // be the return type void. Namespaces, classes, parameters and template arguments are cut
    // away, and a lambda is reported under the function around it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"void gestrel::JSONEditor::update(const std::string&, const Json&)", "update"},
        {"gestrel::JSONEditor::JSONEditor(const std::string&, const std::string&)", "JSONEditor"},
        {"int main()", "main"},
        {"static void gestrel::Utils::check_paths(std::initializer_list<std::filesystem::__cxx11::path>)",
         "check_paths"},
        {"std::vector<int> gestrel::f<std::map<int, int> >(T) [with T = int]", "f"},
        {"gestrel::A::run()::<lambda()>", "run"},
        {"void (* gestrel::get_handler(int))(int)", "get_handler"},
    };
    for (const auto& [sig, name] : cases) EXPECT_EQ(bare_function_name(sig), name) << sig;
}

}  // namespace
}  // namespace gestrel
