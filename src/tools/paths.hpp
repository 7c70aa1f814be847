#pragma once
// Where the data folder is. The program uses "data" in the working directory; tests point it at a
// temporary copy.
#include <filesystem>

namespace gestrel {

std::filesystem::path data_dir();
void set_data_dir(const std::filesystem::path& dir);

}  // namespace gestrel
