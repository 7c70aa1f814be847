// Start-up program. The facade is not built yet: this only loads the settings and says so.
#include <iostream>

#include "tools/paths.hpp"

int main() {
    std::cerr << "Gestrel: the main program is not built yet (data folder: " << gestrel::data_dir().string()
              << ").\n";
    return 1;
}
