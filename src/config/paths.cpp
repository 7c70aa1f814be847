/*
 * Resolves the data folder beside the running executable on first use and keeps the answer under a
 * mutex, so later calls reuse it until set_data_dir() replaces it.
 */
#include "config/paths.hpp"

#include <mutex>
#include <optional>

namespace gestrel {
namespace fs = std::filesystem;
namespace {
std::mutex g_mutex;
std::optional<fs::path> g_data_dir;  // found on first use unless set before
}  // namespace

fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the working directory stands in for the executable's folder.
    if (ec) return fs::current_path();
    return fs::weakly_canonical(exe, ec).parent_path();
}

fs::path data_dir() {
    std::lock_guard lock(g_mutex);
    if (!g_data_dir) {
        std::error_code ec;
        fs::path dir = fs::weakly_canonical(program_dir() / "data", ec);
        // A missing folder is no error for weakly_canonical; on a real one the unresolved path is
        // kept.
        g_data_dir = ec ? program_dir() / "data" : dir;
    }
    return *g_data_dir;
}

void set_data_dir(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_data_dir = dir;
}

}  // namespace gestrel
