/*
 * Runs the launcher against real processes: small shell scripts in a temporary directory play the
 * started program and the desktop opener xdg-open. A script reports through a file, which the test
 * waits for, since a started program runs on its own. The fixture makes the directory and saves
 * PATH, tests then point PATH at their scripts, and TearDown puts it back. PATH and the working
 * directory belong to the whole process, so these tests cannot share a process with others running
 * at the same time.
 */
#include "platform/process_launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/errors.hpp"
#include "support/eventually.hpp"

namespace gestrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's directory;
        // a leftover from an earlier process with the same id is removed first.
        dir = fs::temp_directory_path() / ("gestrel_launcher_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "work");
        const char* path = std::getenv("PATH");
        // Copied at once, because a later setenv may invalidate the pointer getenv returned.
        saved_path = path ? path : "";
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // A program that writes its working directory and each argument on a line of `out`.
    void write_recorder(const fs::path& where, const fs::path& out) {
        std::ofstream(where) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                             << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
        // The stream above was a temporary and is closed by now; the script still needs its
        // execute bit before it can be started.
        fs::permissions(where, fs::perms::owner_all);
    }
    // The recorder's lines, once it has written them (none if it never ran).
    static std::vector<std::string> wait_lines(const fs::path& out) {
        // The result is not looked at: if the wait runs out, the stream below fails to open and
        // the list comes back empty.
        test::eventually([&] { return fs::exists(out); });
        std::vector<std::string> lines;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir;
    std::string saved_path;
};

TEST_F(ProcessLauncherTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const auto out = dir / "args.txt";
    write_recorder(dir / "work" / "settings-tool", out);
    // The arguments would be split, expanded or run if a shell saw them; the touch would leave a
    // file that the last check looks for.
    const std::vector<std::string> argv{"settings-tool", "plain", "two words", "; touch " + (dir / "pwned").string(),
                                        "$(id)",         "*",     "-x"};
    ASSERT_TRUE(ProcessLauncher::start(argv, (dir / "work").string()));
    const auto lines = wait_lines(out);
    // The working directory plus six arguments: the program's name, argv[0], is not part of "$@".
    ASSERT_EQ(lines.size(), 7u);
    // Both sides are made canonical, as the temporary directory may be reached through a symbolic
    // link.
    EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir / "work")) << "runs in the working directory";
    // The indexes line up because the pwd line stands where argv[0] would be.
    for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(lines[i], argv[i]);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(ProcessLauncherTest, ProgramsAreFoundInTheWorkingDirectoryThenOnThePath) {
    // resolve only looks programs up, so these scripts are never run and their output file is
    // never made.
    write_recorder(dir / "bin" / "on-path", dir / "unused");
    write_recorder(dir / "work" / "in-work", dir / "unused");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    const auto work = (dir / "work").string();
    EXPECT_EQ(ProcessLauncher::resolve("in-work", work), (dir / "work" / "in-work").string());
    EXPECT_EQ(ProcessLauncher::resolve("on-path", work), (dir / "bin" / "on-path").string());
    // A name with a directory part is joined to the working directory as it stands; the "./" is
    // not normalised away.
    EXPECT_EQ(ProcessLauncher::resolve("./in-work", work), (dir / "work" / "./in-work").string());
    EXPECT_EQ(ProcessLauncher::resolve("GX3-Palmtap-3.11-MFC.exe", work), std::nullopt);
    EXPECT_EQ(ProcessLauncher::resolve("", work), std::nullopt);
    // A file that is not executable is not a program.
    std::ofstream(dir / "work" / "notes.txt") << "x";
    EXPECT_EQ(ProcessLauncher::resolve("notes.txt", work), std::nullopt);
    // start reports an unknown program, or an empty argument list, by returning false and does not
    // throw.
    EXPECT_FALSE(ProcessLauncher::start({"GX3-Palmtap-3.11-MFC.exe"}, work));
    EXPECT_FALSE(ProcessLauncher::start({}, work));
}

TEST(ProcessLauncherAddressTest, AddressesAreToldFromFilePaths) {
    // A colon alone does not make an address. A single letter before it is a drive, a scheme
    // cannot start with a digit, and "./a:b" has characters before the colon that cannot begin
    // one.
    const std::pair<const char*, bool> cases[] = {
        {"https://www.example.org", true},
        {"http://a", true},
        {"mailto:someone@example.org", true},
        {"file:///tmp/x.txt", true},
        {"ms-settings:display", true},
        {"data/help/hand/help.txt", false},
        {"help.txt", false},
        {"/abs/path.txt", false},
        {"C:\\help.txt", false},
        {"1http://x", false},
        {"", false},
        {"./a:b", false},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(ProcessLauncher::is_address(target), expected) << target;
}

TEST_F(ProcessLauncherTest, OpenHandsFilesAndAddressesToTheDesktopOpener) {
    const auto out = dir / "opened.txt";
    // The script's directory goes in front of the saved PATH, so it hides an installed xdg-open
    // while the script itself can still find mv.
    write_recorder(dir / "bin" / "xdg-open", out);
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
    std::ofstream(dir / "work" / "-help.txt") << "help";

    struct Case {
        std::string target;
        std::string expected_argument;
    };
    const Case cases[] = {
        {"https://example.org/search?q=a b&c=$(id)", "https://example.org/search?q=a b&c=$(id)"},
        // A relative file whose name starts with a dash is passed as an absolute path.
        {"-help.txt", (dir / "work" / "-help.txt").string()},
        {(dir / "work" / "-help.txt").string(), (dir / "work" / "-help.txt").string()},
    };
    const auto cwd = fs::current_path();
    // The bare "-help.txt" is relative, so it names the test's file only from this directory.
    fs::current_path(dir / "work");
    for (const auto& c : cases) {
        // Without this, wait_lines would find the previous round's file and return its lines at
        // once.
        fs::remove(out);
        ProcessLauncher::open(c.target);
        const auto lines = wait_lines(out);
        // One line for the directory and one for a single argument: the address with a space in it
        // must not be split in two.
        ASSERT_EQ(lines.size(), 2u) << c.target;
        EXPECT_EQ(lines[1], c.expected_argument);
    }
    EXPECT_THROW(ProcessLauncher::open((dir / "work" / "missing.txt").string()), FileNotFoundError);
    EXPECT_THROW(ProcessLauncher::open(""), FileNotFoundError);
    ::setenv("PATH", (dir / "work").c_str(), 1);
    // PATH now holds only a directory without an xdg-open, so even a valid address has nothing to
    // open it.
    EXPECT_THROW(ProcessLauncher::open("https://example.org"), RuntimeError);
    fs::current_path(cwd);
}

// An opener that fails (no program for the file) is reported; one that succeeds or keeps running (it
// stays with the viewer it started) is not, and open does not wait for one that keeps running.
TEST_F(ProcessLauncherTest, OpenReportsAnOpenerThatFails) {
    std::ofstream(dir / "work" / "help.txt") << "help";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
    struct Case {
        std::string script;
        bool fails;
    };
    // The opener that stays notes its process and is still there when open has returned: open did not
    // wait for it (what happened, not how long it took).
    const fs::path stays = dir / "opener.pid";
    // The cases are a non-zero exit, death by signal, a clean exit and an opener that stays. In
    // the last, exec turns the shell into sleep, so the number written by echo $$ remains the id
    // of the running process.
    for (const Case& c : {Case{"exit 3", true}, Case{"kill -9 $$", true}, Case{"exit 0", false},
                          Case{"echo $$ > '" + stays.string() + "'\nexec sleep 300", false}}) {
        SCOPED_TRACE(c.script);
        std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\n" << c.script << "\n";
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        if (c.fails) {
            // Caught by hand instead of with EXPECT_THROW, because the message must also name the
            // file that could not be opened.
            try {
                ProcessLauncher::open((dir / "work" / "help.txt").string());
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find((dir / "work" / "help.txt").string()), std::string::npos)
                    << e.what();
            }
        } else {
            EXPECT_NO_THROW(ProcessLauncher::open((dir / "work" / "help.txt").string()));
        }
    }
    // The shell creates the file before echo fills it, so existence alone could give an empty
    // read.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(stays) && fs::file_size(stays) > 0; }));
    pid_t opener = 0;
    std::ifstream(stays) >> opener;
    ASSERT_GT(opener, 0);
    // Signal 0 is not delivered; it only asks whether the process exists. The opener would sleep
    // for 300 seconds, so it is then killed to leave nothing behind.
    EXPECT_EQ(::kill(opener, 0), 0) << "open returned only once the opener had ended";
    ::kill(opener, SIGKILL);
}

}  // namespace
}  // namespace gestrel::platform
