#pragma once
// The PocketSphinx model folder is checked before the library reads it in this process: the library
// blocks on a FIFO and ends the process (exit) on a file it cannot parse, and neither can be caught.
//
// Every file of the folder and of its acoustic model folder ("en-us") must be a regular file of at most
// kMaxPocketSphinxModelFile bytes, opened without waiting, and the files the decoder needs must be there.
// Then a trial load runs in a child process: whatever the library does to it (an exit, a crash, a
// wait that does not end), this process only hears how it ended.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

namespace gestrel::speech {

inline constexpr std::size_t kMaxPocketSphinxModelFile = std::size_t{256} << 20;

// Throws RuntimeError naming the folder or file and what is wrong with it. `trial_load` builds what the
// recogniser will build from the folder and returns whether it worked; it runs only in the child, which
// is ended after `limit`.
void check_pocketsphinx_model(const std::filesystem::path& model_dir, const std::function<bool()>& trial_load,
                              std::chrono::milliseconds limit = std::chrono::minutes(2));

// The first check alone (the files), without the trial load.
void check_pocketsphinx_model_files(const std::filesystem::path& model_dir);

}  // namespace gestrel::speech
