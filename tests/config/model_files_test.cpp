// Model files are refused unless their sha256 matches the pinned table; the message names the file and how
// to restore it.
#include "config/model_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>

#include "config/errors.hpp"
#include "support/hostile_files.hpp"
#include "support/memory_bound.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_data_dir.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;

class ModelFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("gestrel-models-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "hand");
        test::write_text(root / "hand" / "m.tflite", "abc");
        // sha256("abc")
        test::write_text(root / "SHA256SUMS",
                         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  3  hand/m.tflite\n");
    }
    void TearDown() override { fs::remove_all(root); }

    // The message of a refused file, through both ways of checking one.
    std::string error(const fs::path& file) {
        std::string said[2];
        try {
            read_checked_model_file(file);
        } catch (const Error& e) {
            said[0] = e.what();
        }
        try {
            CheckedModelFile checked(file);
        } catch (const Error& e) {
            said[1] = e.what();
        }
        EXPECT_EQ(said[0], said[1]);
        return said[0];
    }
    static std::string read_fd(int fd) {
        std::string text(64, '\0');
        const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }
    static std::string text_of(const std::vector<std::uint8_t>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    }
    fs::path root;
};

TEST_F(ModelFilesTest, HashesMatchKnownValues) {
    EXPECT_EQ(sha256_of_file(root / "hand" / "m.tflite"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    test::write_text(root / "empty", "");
    EXPECT_EQ(sha256_of_file(root / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read buffer: a million 'a's.
    test::write_text(root / "million", std::string(1000000, 'a'));
    EXPECT_EQ(sha256_of_file(root / "million"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(ModelFilesTest, AnIntactFileIsAccepted) {
    EXPECT_EQ(text_of(read_checked_model_file(root / "hand" / "m.tflite")), "abc");
    const CheckedModelFile checked(root / "hand" / "m.tflite");
    EXPECT_EQ(read_fd(checked.fd()), "abc");
    EXPECT_EQ(checked.proc_path(), "/proc/self/fd/" + std::to_string(checked.fd()));
    const int fd = checked.fd();
    {
        const CheckedModelFile moved(std::move(const_cast<CheckedModelFile&>(checked)));
        EXPECT_EQ(moved.fd(), fd);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed with its owner";
}

// What is checked is what is used: a file renamed over the checked one right after its check (where the
// program used to open it again by name) changes neither the bytes read nor the file the descriptor holds.
TEST_F(ModelFilesTest, AFileSwappedRightAfterItsCheckIsNotWhatIsUsed) {
    const fs::path model = root / "hand" / "m.tflite";
    int swaps = 0;
    set_model_checked_hook_for_tests([&](const fs::path& checked) {
        EXPECT_EQ(checked, model);
        test::write_text(root / "swap", "xyz");
        fs::rename(root / "swap", model);
        ++swaps;
    });
    struct Reset {
        ~Reset() { set_model_checked_hook_for_tests(nullptr); }
    } reset;
    EXPECT_EQ(text_of(read_checked_model_file(model)), "abc");
    SetUp();
    {
        const CheckedModelFile checked(model);
        EXPECT_EQ(read_fd(checked.fd()), "abc");
        std::ifstream by_name(checked.proc_path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(by_name), {}), "abc");
    }
    EXPECT_EQ(swaps, 2);
    set_model_checked_hook_for_tests(nullptr);
    EXPECT_NE(error(model).find("is damaged"), std::string::npos) << "the swapped file itself is refused";
}

TEST_F(ModelFilesTest, DamagedMissingOrUnlistedFilesAreRefusedNamingTheFileAndTheRemedy) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* says;
    };
    const fs::path model = root / "hand" / "m.tflite";
    const Case cases[] = {
        {"changed byte", [&] { test::write_text(model, "abd"); }, "is damaged or not the expected one"},
        {"truncated", [&] { test::write_text(model, "ab"); }, "is damaged or not the expected one"},
        {"missing", [&] { fs::remove(model); }, "is missing"},
        {"folder in its place",
         [&] {
             fs::remove(model);
             fs::create_directories(model);
         },
         "is missing"},
        {"not listed", [&] { test::write_text(root / "SHA256SUMS", "0000  hand/other.tflite\n"); },
         "No checksum is pinned"},
        {"no table", [&] { fs::remove(root / "SHA256SUMS"); }, "checksum table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.damage();
        const std::string msg = error(model);
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        EXPECT_NE(msg.find(model.string()), std::string::npos) << msg;
        if (std::string(c.name) != "not listed") {
            EXPECT_NE(msg.find("bash tools/setup.sh"), std::string::npos) << msg;
        }
    }
}

// The keys of a table in its order, lines of another shape skipped; a missing table names the remedy given.
TEST_F(ModelFilesTest, PinnedKeysListTheTableInOrder) {
    test::write_text(root / "SHA256SUMS",
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  3  hand/m.tflite\r\n"
                     "not a line\n"
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  0  body/a/b.csv\n"
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  body/old/form.csv\n");
    EXPECT_EQ(pinned_keys(root / "SHA256SUMS"),
              (std::vector<std::string>{"hand/m.tflite", "body/a/b.csv", "body/old/form.csv"}));
    fs::remove(root / "SHA256SUMS");
    try {
        pinned_keys(root / "SHA256SUMS", "the remedy");
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find((root / "SHA256SUMS").string() + " is missing"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("restore it with: the remedy"), std::string::npos);
    }
}

// A file found intact once is checked anew at its next use, also when it was changed or replaced keeping
// the name, the size and the modification time of the one checked.
TEST_F(ModelFilesTest, AFileChangedAfterItsCheckIsCheckedAgain) {
    const fs::path model = root / "hand" / "m.tflite";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"written in place, a later time",
         [&] {
             test::write_text(model, "abcd");
             fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
         }},
        {"written in place, same size and time",
         [&] {
             const auto time = fs::last_write_time(model);
             test::write_text(model, "abd");
             fs::last_write_time(model, time);
         }},
        {"another file renamed over it, same size and time",
         [&] {
             const auto time = fs::last_write_time(model);
             test::write_text(root / "swap", "abd");
             fs::last_write_time(root / "swap", time);
             fs::rename(root / "swap", model);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        EXPECT_EQ(error(model), "");
        c.change();
        EXPECT_NE(error(model).find("is damaged"), std::string::npos);
    }
}

// A sealed copy: read once, hashed there, and fixed for good: neither the file changed after the check nor
// a write through the copy's own descriptor changes what it holds.
TEST_F(ModelFilesTest, ASealedCopyHoldsTheCheckedBytesForGood) {
    const fs::path model = root / "hand" / "m.tflite";
    const std::string_view abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const FilePin pins[] = {{"0000", 4}, {abc, 3}};
    set_model_checked_hook_for_tests([&](const fs::path&) { test::write_text(model, "xyz"); });
    struct Reset {
        ~Reset() { set_model_checked_hook_for_tests(nullptr); }
    } reset;
    const SealedFile sealed(model, pins, "a test file");
    set_model_checked_hook_for_tests(nullptr);
    EXPECT_EQ(test::read_text(model), "xyz") << "the file was changed after its check";
    EXPECT_EQ(read_fd(sealed.fd()), "abc");
    EXPECT_EQ(sealed.sha256(), abc);
    std::ifstream by_name(sealed.proc_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(by_name), {}), "abc");
    EXPECT_EQ(::fcntl(sealed.fd(), F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_EQ(::pwrite(sealed.fd(), "z", 1, 0), -1);
    EXPECT_EQ(::ftruncate(sealed.fd(), 1), -1);
    EXPECT_EQ(::ftruncate(sealed.fd(), 100), -1);
    const int writable = ::open(sealed.proc_path().c_str(), O_WRONLY | O_CLOEXEC);
    if (writable >= 0) {
        EXPECT_EQ(::write(writable, "z", 1), -1) << "written through a second open";
        ::close(writable);
    }
    EXPECT_EQ(read_fd(sealed.fd()), "abc");
    // Other bytes, no file, a FIFO in its place: refused, naming the file and what it should be.
    const FilePin other[] = {{"0000", 3}};
    try {
        SealedFile refused(model, other, "a test file", "the remedy");
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(model.string() + " is not a test file (sha256 "), std::string::npos) << msg;
        EXPECT_NE(msg.find("restore it with: the remedy"), std::string::npos) << msg;
    }
    EXPECT_THROW(SealedFile(root / "none", pins, "a test file"), FileNotFoundError);
    test::make_fifo(model);
    EXPECT_TRUE(test::ends_without_a_writer(
        model, [&] { EXPECT_THROW(SealedFile(model, pins, "a test file"), FileNotFoundError); }));
}

// The pin knows the size: a file of another size is refused before it is read, so a huge (sparse) file in
// a model's place costs no memory, and the message says both sizes. A line without a size pins nothing.
TEST_F(ModelFilesTest, AFileOfAnotherSizeThanItsPinIsRefusedUnread) {
    const fs::path model = root / "hand" / "m.tflite";
    constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;
    fs::resize_file(model, kHuge);  // sparse: nothing written
    const std::string says = " is damaged or not the expected one (" + std::to_string(kHuge) + " bytes, expected 3)";
    EXPECT_NE(error(model).find(model.string() + says), std::string::npos) << error(model);
    // Reading it whole would take gigabytes: under an address-space limit of a quarter gigabyte more than
    // now, the refusal still comes, as the refusal, not as an allocation failure.
    if (!GESTREL_UNDER_SANITIZERS) {
        const auto refused_within_bound = [&] {
            test::bound_address_space(std::uint64_t{256} << 20);
            try {
                read_checked_model_file(model);
            } catch (const RuntimeError& e) {
                std::_Exit(std::string(e.what()).find(says) != std::string::npos ? 0 : 1);
            } catch (...) {
                std::_Exit(2);
            }
            std::_Exit(4);
        };
        EXPECT_EXIT(refused_within_bound(), ::testing::ExitedWithCode(0), "");
    }
    // Nor does a table line that pins the huge size make it read: no model read into memory may be that large.
    test::write_text(root / "SHA256SUMS", pin_line(std::string(64, '0'), kHuge, "hand/m.tflite") + "\n");
    try {
        read_checked_model_file(model);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("pins " + std::to_string(kHuge) +
                                             " bytes, more than the 268435456 a "
                                             "model read into memory may have"),
                  std::string::npos)
            << e.what();
    }
    SetUp();
    fs::resize_file(model, kHuge);
    // The sealed copy: nothing is copied into memory (where a file-size limit would stop the copy).
    {
        const FilePin pins[] = {{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}};
        const test::FileSizeLimit limit(1 << 20);
        try {
            SealedFile refused(model, pins, "a test file", "the remedy");
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(model.string() + " is not a test file (" + std::to_string(kHuge) +
                                                 " bytes, accepted ba7816bf"),
                      std::string::npos)
                << e.what();
        }
    }
    // One byte short, one byte more: refused by size as well.
    for (const char* text : {"ab", "abcd"}) {
        test::write_text(model, text);
        const std::string said = error(model);
        EXPECT_NE(said.find("(" + std::to_string(std::string(text).size()) + " bytes, expected 3)"), std::string::npos)
            << said;
    }
    // The older line form, without a size, is not a pin.
    test::write_text(model, "abc");
    test::write_text(root / "SHA256SUMS",
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  hand/m.tflite\n");
    const std::string said = error(model);
    EXPECT_NE(said.find("The line of hand/m.tflite in " + (root / "SHA256SUMS").string() + " pins no size"),
              std::string::npos)
        << said;
    EXPECT_EQ(pin_line("ab12", 3, "hand/m.tflite"), "ab12  3  hand/m.tflite");
}

// The checksum table is read only when it is a regular file of a table's size: a FIFO in its place is
// refused at once (no wait for a writer), a link to /dev/zero or a huge file without reading it all.
TEST_F(ModelFilesTest, ATableThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    const fs::path table = root / "SHA256SUMS";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        {"FIFO", [&] { test::make_fifo(table); }, "is a FIFO, not a regular file"},
        {"link to /dev/zero",
         [&] {
             fs::remove(table);
             fs::create_symlink("/dev/zero", table);
         },
         "is a character device, not a regular file"},
        {"folder",
         [&] {
             fs::remove(table);
             fs::create_directory(table);
         },
         "is a folder, not a regular file"},
        {"2 MiB", [&] { fs::resize_file(table, std::uintmax_t{2} << 20); }, "is larger than 1048576 bytes"},
    };
    const fs::path model = root / "hand" / "m.tflite";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.make();
        std::string msg;
        EXPECT_TRUE(test::ends_without_a_writer(table, [&] { msg = error(model); }));
        EXPECT_NE(msg.find("The model checksum table " + table.string() + " " + c.says), std::string::npos) << msg;
        EXPECT_TRUE(test::ends_without_a_writer(table, [&] { EXPECT_THROW(pinned_keys(table), RuntimeError); }));
        fs::remove_all(table);
    }
}

// The shipped table lists every model the program loads, and each listed model present here matches it.
TEST(ShippedModels, EveryPresentModelMatchesThePinnedTable) {
    const fs::path models = test::source_data_dir() / "ml_models";
    std::ifstream table(models / "SHA256SUMS");
    ASSERT_TRUE(table) << "the table is part of the repository";
    int checked = 0;
    int lines = 0;
    for (std::string line; std::getline(table, line);) {
        ++lines;
        const std::size_t key_at = line.find("  ", 66);
        ASSERT_NE(key_at, std::string::npos) << "no size: " << line;
        const std::string key = line.substr(key_at + 2);
        const fs::path file = models / key;
        if (!fs::exists(file)) continue;  // models not fetched on this machine
        EXPECT_EQ(line, pin_line(sha256_of_file(file), fs::file_size(file), key));
        EXPECT_NO_THROW(CheckedModelFile(file, models / "SHA256SUMS", key)) << file;
        ++checked;
    }
    EXPECT_GE(lines, 8);
    RecordProperty("models_checked", checked);
}

}  // namespace
}  // namespace gestrel
