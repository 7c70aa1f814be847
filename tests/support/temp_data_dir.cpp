/*
 * Copies the source data folder to a randomly named temporary one and redirects the program to it
 * until the object goes. Objects must go in reverse order of creation, as each puts back the
 * folder it found.
 */
#include "support/temp_data_dir.hpp"

#include <random>
#include <string>

#include "config/paths.hpp"

namespace fs = std::filesystem;

namespace gestrel::test {

fs::path source_data_dir() { return GESTREL_SOURCE_DATA_DIR; }
fs::path fixtures_dir() { return GESTREL_TEST_FIXTURES_DIR; }

TempDataDir::TempDataDir() : previous_(data_dir()) {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("gestrel-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    for (const auto& entry : fs::directory_iterator(source_data_dir())) {
        if (entry.path().filename() == "ml_models") continue;  // large and read-only: link instead
        fs::copy(entry.path(), path_ / entry.path().filename(), fs::copy_options::recursive);
    }
    if (fs::exists(source_data_dir() / "ml_models")) {
        fs::create_directory_symlink(source_data_dir() / "ml_models", path_ / "ml_models");
    }
    // Comes last, so a copy that throws leaves the old folder in use.
    set_data_dir(path_);
}

TempDataDir::~TempDataDir() {
    set_data_dir(previous_);
    std::error_code ec;
    // Removes the ml_models link, not its target.
    fs::remove_all(path_, ec);
}

}  // namespace gestrel::test
