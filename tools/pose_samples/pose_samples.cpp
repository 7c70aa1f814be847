// Turns a labelled video into pose sample rows: for every frame inside a labelled range the pose
// solution's 33 landmarks (pixels of the mirrored frame as the program sees it, z as given) are
// appended to <out_dir>/<class>.csv as "<video stem>_<frame>,x0,y0,z0,...,x32,y32,z32".
//
//   pose_samples [--no-mirror] [--models DIR] VIDEO OUT_DIR CLASS:FIRST-LAST [CLASS:FIRST-LAST ...]
//
// Frames are counted from 0; a range includes both ends. Frames where nobody is found or no ankle is
// visible enough are skipped and counted. The whole video runs through the tracker, so labelled frames
// see the same tracking and smoothing as the live program.
//
// An OUT_DIR under a model checksum table (data/ml_models/body/<mode>, whose table is
// data/ml_models/SHA256SUMS) is one the body modes check: there each file written gets its table line
// ("<sha256>  body/<mode>/<class>.csv"), so the body modes load the new samples. A file already there must
// match its line before anything is added to it; files and table are replaced whole, never half-written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "body_module/body_landmark_detector.hpp"
#include "body_module/pose_solution.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/model_files.hpp"
#include "config/regular_file.hpp"
#include "tool_output.hpp"

namespace {

struct Range {
    std::string cls;
    long first = 0;
    long last = 0;
};

std::optional<Range> parse_range(const std::string& arg) {
    const auto colon = arg.rfind(':');
    const auto dash = arg.find('-', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || colon == 0 || dash == std::string::npos) return std::nullopt;
    Range r;
    r.cls = arg.substr(0, colon);
    try {
        std::size_t used = 0;
        r.first = std::stol(arg.substr(colon + 1, dash - colon - 1), &used);
        if (used != dash - colon - 1) return std::nullopt;
        r.last = std::stol(arg.substr(dash + 1), &used);
        if (used != arg.size() - dash - 1) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.first < 0 || r.last < r.first) return std::nullopt;
    if (r.cls.find_first_of("/\\,") != std::string::npos || r.cls == "." || r.cls == "..") return std::nullopt;
    return r;
}

// The checksum table a samples folder is checked against, and the folder's keys in it ("body/<mode>/").
struct Table {
    std::filesystem::path file;
    std::string folder_key;
};

std::optional<Table> table_of(const std::filesystem::path& out_dir) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(out_dir), ec);
    if (ec) return std::nullopt;
    if (dir.filename().empty()) dir = dir.parent_path();
    const std::filesystem::path table = dir.parent_path().parent_path() / "SHA256SUMS";
    if (!std::filesystem::is_regular_file(table, ec)) return std::nullopt;
    return Table{table, dir.parent_path().filename().string() + "/" + dir.filename().string() + "/"};
}

// A sample file or the checksum table, read only as a bounded regular file (no wait on a FIFO).
std::string read_text(const std::filesystem::path& file) {
    const gestrel::RegularFileText read = gestrel::read_regular_file(file, std::size_t{256} << 20, "The file");
    if (!read.ok()) throw std::runtime_error("cannot read " + file.string() + ": " + read.message);
    return read.text;
}

// The table's text with the line of each key set to the line given (a new key is added at the end). A
// line is "<sha256>  <size>  <key>", or of the older form without a size.
std::string with_lines(const std::string& table, const std::map<std::string, std::string>& line_of_key) {
    std::map<std::string, std::string> left = line_of_key;
    std::string out;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(start, end - start);
        start = end + 1;
        const std::string body = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        if (body.size() > 66 && body.compare(64, 2, "  ") == 0) {
            std::string key = body.substr(66);
            const std::size_t gap = key.find("  ");
            if (gap != std::string::npos && gap > 0 && key.find_first_not_of("0123456789") == gap)
                key.erase(0, gap + 2);
            if (auto it = left.find(key); it != left.end()) {
                line = it->second;
                left.erase(it);
            }
        }
        out += line + "\n";
    }
    for (const auto& [key, line] : left) out += line + "\n";
    return out;
}

int usage() {
    std::cerr << "usage: pose_samples [--no-mirror] [--models DIR] VIDEO OUT_DIR CLASS:FIRST-LAST ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool mirror = true;
    std::filesystem::path models = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / "body";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-mirror") {
            mirror = false;
        } else if (a == "--models" && i + 1 < argc) {
            models = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 3) return usage();
    const std::filesystem::path video = args[0];
    const std::filesystem::path out_dir = args[1];
    std::vector<Range> ranges;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const auto r = parse_range(args[i]);
        if (!r) {
            std::cerr << "not a labelled range (CLASS:FIRST-LAST): " << args[i] << "\n";
            return 2;
        }
        ranges.push_back(*r);
    }
    cv::VideoCapture cap(video.string());
    if (!cap.isOpened()) {
        std::cerr << "cannot open video " << video << "\n";
        return 1;
    }
    double fps = cap.get(cv::CAP_PROP_FPS);
    if (!(fps > 0.0)) fps = 30.0;
    std::filesystem::create_directories(out_dir);
    const std::optional<Table> table = table_of(out_dir);
    try {
        // What each file holds now: in a checked folder it must be what its table line says, or the new
        // line would vouch for lines nobody checked.
        std::map<std::string, std::string> before;
        if (table) {
            for (const auto& r : ranges) {
                const std::filesystem::path file = out_dir / (r.cls + ".csv");
                if (before.count(r.cls) || !std::filesystem::exists(file)) continue;
                try {
                    const std::vector<std::uint8_t> bytes = gestrel::read_checked_model_file(
                        file, table->file, table->folder_key + r.cls + ".csv",
                        "git checkout -- data/ml_models/body data/ml_models/SHA256SUMS");
                    before[r.cls] = std::string(bytes.begin(), bytes.end());
                } catch (const std::exception& e) {
                    throw std::runtime_error(std::string(e.what()) + "; nothing was written");
                }
            }
        }
        gestrel::body::PoseSolutionOptions options = gestrel::BodyLandmarkDetector::default_options();
        options.idle_after_seconds = 0.0;  // every frame of the recording is searched
        gestrel::body::PoseSolution solution(options, models);
        std::map<std::string, std::string> lines;  // per class, the lines to add
        std::map<std::string, int> written, skipped;
        cv::Mat frame, rgb;
        long last = 0;
        for (const auto& r : ranges) last = std::max(last, r.last);
        for (long index = 0; index <= last && cap.read(frame); ++index) {
            if (mirror) cv::flip(frame, frame, 1);
            cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
            const auto& pose = solution.process(rgb, static_cast<double>(index) / fps);
            for (const auto& r : ranges) {
                if (index < r.first || index > r.last) continue;
                const bool ankle =
                    pose && (pose->landmarks[27].visibility > 0.5f || pose->landmarks[28].visibility > 0.5f);
                if (!ankle) {
                    ++skipped[r.cls];
                    continue;
                }
                std::string& out = lines[r.cls];
                out += video.stem().string() + '_' + std::to_string(index);
                for (const auto& lm : pose->landmarks) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, ",%.3f,%.3f,%.5f", static_cast<double>(lm.x) * frame.cols,
                                  static_cast<double>(lm.y) * frame.rows, static_cast<double>(lm.z));
                    out += buf;
                }
                out += '\n';
                ++written[r.cls];
            }
        }
        std::map<std::string, bool> reported;
        for (const auto& r : ranges) {
            if (reported[r.cls]) continue;
            reported[r.cls] = true;
            std::cout << r.cls << ": " << written[r.cls] << " samples, " << skipped[r.cls] << " frames skipped\n";
        }
        if (!table) {
            for (const auto& [cls, text] : lines) {
                std::ofstream out(out_dir / (cls + ".csv"), std::ios::app | std::ios::binary);
                out << text;
                out.close();
                if (!out) throw std::runtime_error("writing " + (out_dir / (cls + ".csv")).string() + " failed");
            }
            return gestrel::tool::output_complete("pose_samples") ? 0 : 1;
        }
        // Each file whole, then their lines in the table; a table that cannot be written puts the files back.
        std::map<std::string, std::string> line_of_key;
        std::vector<std::string> replaced;
        const std::string old_table = read_text(table->file);
        auto put_back = [&] {
            for (const std::string& cls : replaced) {
                const std::filesystem::path file = out_dir / (cls + ".csv");
                try {
                    if (const auto had = before.find(cls); had != before.end()) {
                        gestrel::JSONEditor::write_text_atomically(file, had->second);
                    } else {
                        std::filesystem::remove(file);
                    }
                } catch (const std::exception& e) {
                    std::cerr << "pose_samples: " << e.what() << "\n";
                }
            }
        };
        try {
            for (const auto& [cls, text] : lines) {
                const auto had = before.find(cls);
                const std::string whole = (had != before.end() ? had->second : std::string()) + text;
                gestrel::JSONEditor::write_text_atomically(out_dir / (cls + ".csv"), whole);
                replaced.push_back(cls);
                const std::string key = table->folder_key + cls + ".csv";
                line_of_key[key] =
                    gestrel::pin_line(gestrel::sha256_of_bytes(whole.data(), whole.size()), whole.size(), key);
            }
            gestrel::JSONEditor::write_text_atomically(table->file, with_lines(old_table, line_of_key));
        } catch (const std::exception&) {
            put_back();
            throw;
        }
        for (const auto& [key, line] : line_of_key)
            std::cout << "listed in " << table->file.string() << ": " << key << "\n";
        if (!gestrel::tool::output_complete("pose_samples")) return 1;
    } catch (const std::exception& e) {
        std::cerr << "pose_samples: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
