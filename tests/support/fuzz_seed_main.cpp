// The entry point of a fuzz target built without libFuzzer (g++): runs LLVMFuzzerTestOneInput on each
// file named, or on each file of each folder named, and with --mutations=N also on N variants of every
// input (bytes flipped, cut, repeated or dropped; fixed seed, so every run is the same). A crash, a
// sanitizer report or an escaping exception ends the program with a failure, as under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, Rng& rng) {
    const int edits = 1 + static_cast<int>(rng.below(4));
    for (int e = 0; e < edits; ++e) {
        const std::size_t n = bytes.size();
        switch (rng.below(5)) {
            case 0:  // flip a bit
                if (n > 0) bytes[rng.below(n)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:  // cut the tail
                if (n > 0) bytes.resize(rng.below(n));
                break;
            case 2: {  // drop a run
                if (n == 0) break;
                const std::size_t at = rng.below(n);
                const std::size_t len = std::min(n - at, 1 + rng.below(64));
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
                break;
            }
            case 3: {  // repeat a run
                if (n == 0) break;
                const std::size_t at = rng.below(n);
                const std::size_t len = std::min(n - at, 1 + rng.below(64));
                std::vector<std::uint8_t> run(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng.below(n + 1)), run.begin(), run.end());
                break;
            }
            default: {  // an extreme byte; the first byte is left alone more often, as some targets select by it
                static const std::uint8_t extremes[] = {0x00, 0xff, 0x7f, 0x80, '"', '{', '[', '\\', ','};
                if (n > 1) bytes[1 + rng.below(n - 1)] = extremes[rng.below(std::size(extremes))];
                break;
            }
        }
    }
    return bytes;
}

std::vector<std::uint8_t> read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    long mutations = 0;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--mutations=", 0) == 0) {
            mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "unknown option " << arg << " (this build has no libFuzzer; see tools/README.md)\n";
            return 2;
        } else if (fs::is_directory(arg)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(arg)) {
            inputs.emplace_back(arg);
        } else {
            std::cerr << arg << ": no such file or folder\n";
            return 2;
        }
    }
    if (inputs.empty()) {
        std::cerr << "usage: " << argv[0] << " [--mutations=N] FILE_OR_FOLDER...\n";
        return 2;
    }
    Rng rng{0x9e3779b97f4a7c15ull};
    long runs = 0;
    for (const fs::path& file : inputs) {
        const std::vector<std::uint8_t> seed = read_all(file);
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
        for (long m = 0; m < mutations; ++m) {
            const std::vector<std::uint8_t> variant = mutate(seed, rng);
            LLVMFuzzerTestOneInput(variant.data(), variant.size());
            ++runs;
        }
    }
    std::cout << "ran " << runs << " inputs from " << inputs.size() << " seeds\n";
    return 0;
}
