#pragma once
// A temporary copy of the shipped data folder, made the program's data folder for the test's life.
#include <filesystem>

namespace gestrel::test {

class TempDataDir {
public:
    TempDataDir();  // copies the shipped data folder (without model files)
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

std::filesystem::path source_data_dir();
std::filesystem::path fixtures_dir();  // tests/fixtures

}  // namespace gestrel::test
