#pragma once
// Where the data folder is: "data" in the folder of the running executable, whatever the working
// directory; tests and tools point it elsewhere.
#include <filesystem>

namespace gestrel {

// The folder of the running executable, symbolic links resolved.
std::filesystem::path program_dir();

std::filesystem::path data_dir();
void set_data_dir(const std::filesystem::path& dir);

}  // namespace gestrel
