/*
 * Keeps the data folder's path behind a mutex; callers get a copy, which a later set_data_dir does
 * not change.
 */
#include "tools/paths.hpp"

#include <mutex>

namespace gestrel {
namespace {
std::mutex g_mutex;
std::filesystem::path g_data_dir = "data";
}  // namespace

std::filesystem::path data_dir() {
    std::lock_guard lock(g_mutex);
    return g_data_dir;
}

void set_data_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(g_mutex);
    g_data_dir = dir;
}

}  // namespace gestrel
