// Data files that are not what the program expects, made for real: links in a data file's place or in
// place of a folder, FIFOs, devices, huge files, and a data folder on a read-only or full file system.
// Writers replace a link instead of writing through it, write nothing that did not change, and readers
// neither wait on a FIFO nor grow on a device.
#include "support/hostile_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/paths.hpp"
#include "support/memory_bound.hpp"
#include "support/sanitizers.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class HostileDataFilesTest : public ::testing::Test, protected test::SettingsTest {
protected:
    void SetUp() override {
        outside = data.path().string() + "-outside";
        fs::create_directories(outside);
        settings = data / "config.json";
    }
    void TearDown() override { fs::remove_all(outside); }
    // A settings change that must reach the file at the next save.
    void change_something() { Config::get_editor().update("general/view/show_fps", "false"); }
    fs::path outside;  // a folder beside the data folder, as a link's target out of it
    fs::path settings;
};

// A settings file that is a link: the save reads what the link shows, and a change replaces the link by a
// file of its own (saying so); what it pointed to is never written. Unchanged settings write nothing; a
// link to what is no settings file (a device) is refused with the change, and left as it is.
TEST_F(HostileDataFilesTest, TheSettingsSaveNeverWritesThroughALink) {
    const std::string shipped = read_text(settings);
    struct Case {
        const char* name;
        std::function<fs::path()> target;  // what the link points to
        bool changed;
        std::string error;  // the save's, if it fails
    };
    const auto victim = [&] {
        write_text(outside / "victim.json", shipped);
        return outside / "victim.json";
    };
    const auto device = [&]() -> fs::path {
        // A device node of our own (the one of /dev/zero), so that a writer that follows the link could
        // replace only this copy. Without root (no mknod) /dev/zero itself, which such a writer cannot
        // replace then.
        const fs::path node = outside / "zero";
        fs::remove(node);
        if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) return node;
        return ::geteuid() != 0 ? fs::path("/dev/zero") : fs::path();
    };
    const Case cases[] = {
        {"unchanged, link to a file out of the data folder", victim, false, ""},
        {"changed, link to a file out of the data folder", victim, true, ""},
        {"unchanged, link to a device", device, false, ""},
        {"changed, link to a device", device, true,
         "Cannot save the settings: The settings file " + settings.string() +
             " is a character device, not a regular file; nothing was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(settings, shipped);
        Config::reset_for_tests();
        Config::instance();  // loaded while the file is a plain one
        const fs::path target = c.target();
        if (target.empty()) {
            ADD_FAILURE() << "cannot make a device node here (mknod needs root): case not run";
            continue;
        }
        const std::string target_text = fs::is_regular_file(target) ? read_text(target) : "";
        fs::remove(settings);
        fs::create_symlink(target, settings);
        if (c.changed) change_something();
        testing::internal::CaptureStderr();
        std::string error;
        const bool ended = test::ends_without_a_writer(target, [&] {
            try {
                Config::get_editor().save();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ended);
        EXPECT_EQ(error, c.error);
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(read_text(target), target_text) << "written through the link";
        }
        if (target.filename() == "zero" && target != "/dev/zero") {
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
        }
        if (c.changed && c.error.empty()) {
            EXPECT_FALSE(fs::is_symlink(settings));
            EXPECT_EQ(Json::parse(read_text(settings))["general"]["view"]["show_fps"], Json(false));
            EXPECT_NE(said.find(settings.string() + " was a symbolic link; it is now a file of its own"),
                      std::string::npos)
                << said;
        } else {
            EXPECT_TRUE(fs::is_symlink(settings)) << "the link was replaced";
            EXPECT_EQ(said, "");
        }
        fs::remove(settings);
    }
}

// When the settings file read back at the save is no regular file or far too large, nothing is merged
// into it and nothing written: with changes the save fails saying why; without, it does nothing. A FIFO
// there does not make the save wait for a writer.
TEST_F(HostileDataFilesTest, ASettingsFileThatCannotBeReadBackIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        {"FIFO", [&] { test::make_fifo(settings); }, "is a FIFO, not a regular file"},
        {"folder", [&] { fs::create_directory(settings); }, "is a folder, not a regular file"},
        {"17 MiB",
         [&] {
             write_text(settings, "{}");
             fs::resize_file(settings, std::uintmax_t{17} << 20);
         },
         "is larger than 16777216 bytes"},
    };
    const std::string shipped = read_text(settings);
    for (const bool changed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (changed ? ", changed" : ", unchanged"));
            fs::remove_all(settings);
            write_text(settings, shipped);
            Config::reset_for_tests();
            Config::instance();
            fs::remove(settings);
            c.make();
            if (changed) change_something();
            std::string error;
            EXPECT_TRUE(test::ends_without_a_writer(settings, [&] {
                try {
                    Config::get_editor().save();
                } catch (const RuntimeError& e) {
                    error = e.what();
                }
            }));
            if (changed) {
                EXPECT_EQ(error, "Cannot save the settings: The settings file " + settings.string() + " " + c.says +
                                     "; nothing was written");
            } else {
                EXPECT_EQ(error, "");
            }
            EXPECT_FALSE(fs::is_regular_file(settings) && fs::file_size(settings) < 1000) << "overwritten";
        }
    }
    fs::remove_all(settings);
}

// Every data file is read only when it is a regular file of a data file's size: a FIFO is refused at
// once, a link to a device or a huge file without reading it all.
TEST_F(HostileDataFilesTest, DataFilesThatAreNoRegularFilesAreRefusedAtOnce) {
    const fs::path file = data / "doc.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        {"FIFO", [&] { test::make_fifo(file); }, "is a FIFO, not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "is a character device"},
        {"17 MiB",
         [&] {
             write_text(file, "{}");
             fs::resize_file(file, std::uintmax_t{17} << 20);
         },
         "is larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        c.make();
        std::string error;
        EXPECT_TRUE(test::ends_without_a_writer(file, [&] {
            try {
                (void)JSONEditor::read_document_text(file);
            } catch (const ValueError& e) {
                error = e.what();
            }
        }));
        EXPECT_EQ(error.rfind("The data file " + file.string() + " " + c.says, 0), 0u) << error;
        fs::remove(file);
    }
}

// What a data file may cost is bounded by its values, not only by its bytes: a file of a few megabytes of
// empty arrays (once read, a few hundred bytes each) is refused when it passes kMaxValues, saying so, and
// the refusal comes before the document has grown: under an address-space limit of a quarter gigabyte
// more than the text, it is still the refusal. The settings file at the start says the same.
TEST_F(HostileDataFilesTest, AFileOfTooManyValuesIsRefusedBeforeItGrows) {
    const std::string shipped = read_text(settings);
    // The shipped settings with an array of `arrays` empty arrays added: its values, all counted.
    const auto with_arrays = [&](std::size_t arrays) {
        std::string text = shipped.substr(0, shipped.rfind('}'));
        text += ", \"junk\": [";
        for (std::size_t i = 0; i < arrays; ++i) text += i == 0 ? "[]" : ",[]";
        return text + "]}";
    };
    const std::size_t shipped_values = [&] {
        std::size_t n = 0;
        std::function<void(const Json&)> count = [&](const Json& v) {
            ++n;
            if (v.is_structured()) {
                for (const Json& child : v) count(child);
            }
        };
        count(Json::parse(shipped));
        return n;
    }();
    const std::string says = settings.string() +
                             " holds more than 250000 values (each number, text, true, false, "
                             "null, array and object counts one); a data file may hold at most "
                             "250000, so that reading it stays within memory";
    struct Case {
        std::size_t values;
        bool accepted;
    };
    for (const Case c : {Case{JSONEditor::kMaxValues, true}, Case{JSONEditor::kMaxValues + 1, false}}) {
        SCOPED_TRACE(c.values);
        const std::string text = with_arrays(c.values - shipped_values - 1);
        if (c.accepted) {
            EXPECT_NO_THROW(JSONEditor::parse_document(text, settings));
            continue;
        }
        try {
            JSONEditor::parse_document(text, settings);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), says);
        }
        write_text(settings, text);
        Config::reset_for_tests();
        try {
            Config::instance();
            ADD_FAILURE() << "the start accepted it";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
    if (!GESTREL_UNDER_SANITIZERS) {
        const std::string text = with_arrays(5'000'000);  // 15 MB, under the byte bound
        ASSERT_LT(text.size(), JSONEditor::kMaxFileBytes);
        const auto refused_within_bound = [&] {
            test::bound_address_space(std::uint64_t{256} << 20);
            try {
                JSONEditor::parse_document(text, settings);
            } catch (const ValueError& e) {
                std::_Exit(std::string(e.what()) == says ? 0 : 1);
            } catch (...) {
                std::_Exit(2);
            }
            std::_Exit(4);
        };
        EXPECT_EXIT(refused_within_bound(), ::testing::ExitedWithCode(0), "");
    }
    write_text(settings, shipped);
    Config::reset_for_tests();
}

// A data file whose folder is a link out of the data folder is not written; the message names the link.
TEST_F(HostileDataFilesTest, AFolderThatLinksOutOfTheDataFolderIsNotWrittenInto) {
    const fs::path folder = data / "customize_gestures";
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
    try {
        JSONEditor::write_text_atomically(folder / "wave.json", "{}\n");
        ADD_FAILURE() << "written";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write data file " + (folder / "wave.json").string() + ": its folder " +
                                             folder.string() + " is a link to " + outside.string() +
                                             ", out of the data folder " + data.path().string() +
                                             "; nothing was written");
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

// A data folder on a read-only file system (which holds for root too): loading and saving unchanged
// documents work, since nothing is written; a change fails the save with the system's reason. On a full
// one the same: an unchanged save succeeds, a change fails and leaves the file as it was.
TEST_F(HostileDataFilesTest, UnchangedFilesAreNotWrittenOnAReadOnlyOrFullFileSystem) {
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        test::SmallFileSystem small(256 * 1024);
        // Without a mount a full disk is stood in for by a file-size limit; a read-only folder cannot be
        // made for root then.
        if (!small.ok() && read_only) {
            std::cout << "case not run: " << small.why() << std::endl;
            RecordProperty("read_only_case", "not run: " + small.why());
            continue;
        }
        const fs::path folder = small.ok() ? small.path() / "data" : data.path() / "limited";
        fs::create_directories(folder);
        fs::copy_file(settings, folder / "config.json");
        write_text(folder / "doc.json", JSONEditor::serialise(Json{{"a", 1}}) + "\n");  // as a save writes it
        const std::string before = read_text(folder / "config.json");
        set_data_dir(folder);
        Config::reset_for_tests();
        struct Restore {
            const test::TempDataDir& data;
            ~Restore() {
                set_data_dir(data.path());
                Config::reset_for_tests();
            }
        } restore{data};
        Config::instance();
        JSONEditor doc("doc.json");
        std::optional<test::FileSizeLimit> limit;
        if (!small.ok()) {
            limit.emplace(8192);  // the settings file is larger
        } else if (read_only) {
            small.make_read_only();
        } else {
            small.fill();
        }
        EXPECT_NO_THROW(Config::get_editor().save());
        EXPECT_NO_THROW(doc.save());
        change_something();
        try {
            Config::get_editor().save();
            ADD_FAILURE() << "saved";
        } catch (const RuntimeError& e) {
            const std::string why = !small.ok() ? "File too large"
                                    : read_only ? "Read-only file system"
                                                : "No space left on device";
            EXPECT_EQ(std::string(e.what()),
                      "Cannot write data file " + (get_data_path() / "config.json").string() + ": " + why);
        }
        limit.reset();
        EXPECT_EQ(read_text(folder / "config.json"), before);
    }
}

}  // namespace
}  // namespace gestrel
