// Runs a .tflite or IR (.xml) model with our runtime and writes raw outputs, like the reference tool:
//   nn_run MODEL.tflite|MODEL.xml OUT_DIR [[NAME=]INPUT.f32 ...] [--repeat N] [--threads N] [--profile]
//   [--xnnpack-only] [--unused NAME ...] [--no-block-fusion]
// Input files go to the inputs in order, or to the input named before "=". --profile runs every
// operator as a step of its own and prints where the time goes (to stderr), by kind and by step, and
// writes every step's time to outputs.json ("steps"; with several threads also its parallel jobs,
// their wall time, the busiest thread's time in work and all threads' together);
// --xnnpack-only leaves to XNNPACK what our own kernels would otherwise run (for comparisons);
// --unused NAME leaves out an output (and what only it needs); --no-block-fusion runs expand 1x1,
// depthwise and project 1x1 convolutions as separate steps.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "nn/interpreter.hpp"
#include "nn/thread_pool.hpp"
#include "tool_output.hpp"

namespace {

int usage() {
    std::cerr << "usage: nn_run MODEL.tflite|MODEL.xml OUT_DIR [[NAME=]INPUT.f32 ...] [--repeat N] [--threads N] "
                 "[--profile] [--xnnpack-only] [--unused NAME ...] [--no-block-fusion]\n";
    return 2;
}

int parse_count(const std::string& s, int min) {
    std::size_t used = 0;
    const int v = std::stoi(s, &used);
    if (used != s.size() || v < min) throw std::invalid_argument(s);
    return v;
}

// Time per operator kind and the slowest steps, per run, with the multiply-add rate where there is one.
void print_profile(const gestrel::nn::Interpreter& net, int runs) {
    const auto steps = net.profile();
    double total = 0;
    std::map<std::string, std::pair<double, std::uint64_t>> by_kind;
    for (const auto& s : steps) {
        total += s.seconds;
        auto kind = s.what.substr(0, s.what.find(' '));
        if (s.what.find("(ours)") != std::string::npos) kind += " (ours)";
        by_kind[kind].first += s.seconds;
        by_kind[kind].second += s.multiply_adds;
    }
    const auto line = [&](const std::string& what, double seconds, std::uint64_t macs, const std::string& shapes = {}) {
        const double ms = seconds * 1e3 / runs;
        std::fprintf(stderr, "%8.3f ms %5.1f %%", ms, total > 0 ? 100 * seconds / total : 0.0);
        if (macs)
            std::fprintf(stderr, " %8.2f M MAC %6.1f GMAC/s", static_cast<double>(macs) / 1e6,
                         static_cast<double>(macs) / (ms * 1e6));
        else
            std::fprintf(stderr, " %27s", "");
        std::fprintf(stderr, "  %s%s%s%s\n", what.c_str(), shapes.empty() ? "" : " [", shapes.c_str(),
                     shapes.empty() ? "" : "]");
    };
    std::fprintf(stderr, "profile over %d runs, %zu steps, %.3f ms per run, %.1f M multiply-adds\nby kind:\n", runs,
                 steps.size(), total * 1e3 / runs, static_cast<double>(net.multiply_adds()) / 1e6);
    std::vector<std::pair<std::string, std::pair<double, std::uint64_t>>> kinds(by_kind.begin(), by_kind.end());
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    for (const auto& [k, v] : kinds) line(k, v.first, v.second);
    // With several threads: where each step's wall time went.
    double serial = 0, split = 0, uneven = 0, work = 0;
    std::uint64_t jobs = 0;
    for (const auto& s : steps) {
        if (!s.jobs && s.pool_seconds == 0) continue;
        const double mean = s.busy_seconds / net.num_threads();
        serial += s.seconds - s.pool_seconds;
        split += s.pool_seconds - s.busiest_seconds;
        uneven += s.busiest_seconds - mean;
        work += mean;
        jobs += s.jobs;
    }
    if (jobs) {
        const auto ms = [&](double v) { return v * 1e3 / runs; };
        std::fprintf(stderr,
                     "threads' time per run: %.3f ms work (all threads' / %d), %.3f ms uneven shares (busiest "
                     "thread beyond that), %.3f ms starting and ending %.1f jobs, %.3f ms on the caller alone\n",
                     ms(work), net.num_threads(), ms(uneven), ms(split), static_cast<double>(jobs) / runs, ms(serial));
    }
    // What the pools' workers met between and inside the jobs: sleeping and waking again, and callers
    // waiting for workers still in a job after its last item.
    const auto pools = gestrel::nn::thread_pool_totals();
    if (pools.jobs)
        std::fprintf(stderr,
                     "pools per run: %.1f jobs, %.2f woke sleeping workers, %.2f worker sleeps, %.3f ms callers "
                     "waited for late workers (%.2f times asleep), %.1f items of %.1f beyond the caller's share\n",
                     static_cast<double>(pools.jobs) / runs, static_cast<double>(pools.woke) / runs,
                     static_cast<double>(pools.sleeps) / runs, static_cast<double>(pools.late_ns) * 1e-6 / runs,
                     static_cast<double>(pools.late_sleeps) / runs, static_cast<double>(pools.caller_extra) / runs,
                     static_cast<double>(pools.items) / runs);
    std::fprintf(stderr, "slowest steps:\n");
    auto sorted = steps;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
    for (std::size_t k = 0; k < sorted.size() && k < 40; ++k)
        line(sorted[k].what, sorted[k].seconds, sorted[k].multiply_adds, sorted[k].shapes);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest;
    int repeat = 1, threads = 0;
    bool profile = false, xnnpack_only = false, block_fusion = true;
    std::vector<std::string> unused;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--profile") {
                profile = true;
            } else if (a == "--xnnpack-only") {
                xnnpack_only = true;
            } else if (a == "--no-block-fusion") {
                block_fusion = false;
            } else if (a == "--unused" && i + 1 < argc) {
                unused.push_back(argv[++i]);
            } else if ((a == "--repeat" || a == "--threads") && i + 1 < argc) {
                (a == "--repeat" ? repeat : threads) = parse_count(argv[++i], a == "--repeat" ? 1 : 0);
            } else {
                rest.push_back(a);
            }
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (rest.size() < 2) return usage();
    const std::filesystem::path model_path = rest[0], out_dir = rest[1];
    const std::vector<std::string> input_args(rest.begin() + 2, rest.end());

    try {
        gestrel::nn::LoadOptions options;
        options.num_threads = threads;
        options.profile = profile;
        options.own_kernels = !xnnpack_only;
        options.fuse_blocks = block_fusion;
        options.unused_outputs = unused;
        auto net = gestrel::nn::Interpreter::load(model_path, options);
        const auto& inputs = net->inputs();
        if (!input_args.empty() && input_args.size() != inputs.size()) {
            std::cerr << "model has " << inputs.size() << " inputs, " << input_args.size() << " files given\n";
            return 2;
        }
        // NAME=FILE gives a named input its file; the other files fill the remaining inputs in order.
        std::vector<std::string> input_files(input_args.empty() ? 0 : inputs.size());
        std::vector<std::string> positional;
        for (const auto& a : input_args) {
            const auto eq = a.find('=');
            const int k = eq == std::string::npos ? -1 : net->input_index(a.substr(0, eq));
            if (k < 0) {
                positional.push_back(a);
            } else if (!input_files[static_cast<std::size_t>(k)].empty()) {
                std::cerr << "input " << a.substr(0, eq) << " given twice\n";
                return 2;
            } else {
                input_files[static_cast<std::size_t>(k)] = a.substr(eq + 1);
            }
        }
        for (auto& f : input_files)
            if (f.empty() && !positional.empty()) {
                f = positional.front();
                positional.erase(positional.begin());
            }
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            float* dst = net->input(k);
            const std::size_t n = net->input_size(k);
            if (input_files.empty()) {
                for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(i % 251) / 251.0f;
                continue;
            }
            std::ifstream in(input_files[k], std::ios::binary);
            const auto size = in ? std::filesystem::file_size(input_files[k]) : 0;
            if (!in || size != n * sizeof(float)) {
                std::cerr << input_files[k] << ": " << size << " bytes, input " << inputs[k].name << " needs "
                          << n * sizeof(float) << "\n";
                return 2;
            }
            in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n * sizeof(float)));
        }
        std::vector<double> times;
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            net->run();
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());

        std::filesystem::create_directories(out_dir);
        gestrel::Json report;
        report["model"] = model_path.filename().string();
        report["inputs"] = gestrel::Json::array();
        for (std::size_t k = 0; k < inputs.size(); ++k)
            report["inputs"].push_back(
                {{"name", inputs[k].name},
                 {"shape", inputs[k].shape},
                 {"file", input_files.empty() ? gestrel::Json(nullptr) : gestrel::Json(input_files[k])}});
        report["outputs"] = gestrel::Json::array();
        for (std::size_t k = 0; k < net->outputs().size(); ++k) {
            const std::string file = "output_" + std::to_string(k) + ".f32";
            std::ofstream out(out_dir / file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(net->output(k)),
                      static_cast<std::streamsize>(net->output_size(k) * sizeof(float)));
            out.close();
            if (!out)
                throw std::runtime_error("cannot write " + (out_dir / file).string() + ": " + std::strerror(errno));
            report["outputs"].push_back(
                {{"name", net->outputs()[k].name}, {"shape", net->outputs()[k].shape}, {"file", file}});
        }
        report["median_ms"] = times[times.size() / 2];
        report["threads"] = net->num_threads();
        if (profile) {
            // Every step in the order it runs, ms per run: profiles of one model at two thread counts
            // line up step by step.
            report["steps"] = gestrel::Json::array();
            for (const auto& s : net->profile())
                report["steps"].push_back({{"what", s.what},
                                           {"shapes", s.shapes},
                                           {"ms", s.seconds * 1e3 / repeat},
                                           {"multiply_adds", s.multiply_adds},
                                           {"jobs", static_cast<double>(s.jobs) / repeat},
                                           {"joined", static_cast<double>(s.joined) / repeat},
                                           {"pool_ms", s.pool_seconds * 1e3 / repeat},
                                           {"busiest_ms", s.busiest_seconds * 1e3 / repeat},
                                           {"busy_ms", s.busy_seconds * 1e3 / repeat}});
        }
        std::ofstream report_file(out_dir / "outputs.json");
        report_file << report.dump(2) << "\n";
        if (!gestrel::tool::file_complete("nn_run", report_file, out_dir / "outputs.json")) return 1;
        gestrel::Json summary;
        summary["outputs"] = gestrel::Json::array();
        for (const auto& o : net->outputs()) summary["outputs"].push_back({o.name, o.shape});
        summary["median_ms"] = report["median_ms"];
        std::cout << summary.dump() << "\n";
        if (profile) print_profile(*net, repeat);
        if (!gestrel::tool::output_complete("nn_run")) return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
