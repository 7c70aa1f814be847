#include "body_module/classification/pose_classification.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <numeric>

#include "config/body_settings.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "config/paths.hpp"

namespace gestrel {

namespace {

// Fields of one comma-separated line; a field may be enclosed in double quotes ("" inside is a quote).
std::vector<std::string> split_csv(const std::string& line) {
    if (line.find('"') == std::string::npos) {  // the common line: cut at the commas
        std::vector<std::string> fields;
        fields.reserve(100);
        std::size_t start = 0;
        for (std::size_t comma = line.find(',');; comma = line.find(',', start)) {
            std::string field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            field.erase(std::remove(field.begin(), field.end(), '\r'), field.end());
            fields.push_back(std::move(field));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return fields;
    }
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

std::string class_name_of(std::string stem) {
    const std::string mark = "_calibrated";
    for (auto pos = stem.find(mark); pos != std::string::npos; pos = stem.find(mark)) stem.erase(pos, mark.size());
    return stem;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}

// One line without its end; false at the end of the file. A line longer than kMaxPoseSampleLine is
// refused before it is read whole, so a file without line ends cannot take the memory.
bool read_sample_line(std::istream& in, std::string& line, const std::string& where) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n') return true;
        if (line.size() >= kMaxPoseSampleLine) {
            throw RuntimeError(where + ": the line is longer than " + std::to_string(kMaxPoseSampleLine) +
                               " characters");
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

PoseSample parse_pose_sample_line(const std::string& line, const std::string& where) {
    const std::vector<std::string> fields = split_csv(line);
    if (fields.size() != 100) {
        throw RuntimeError(where + ": a pose sample is a name and 99 numbers, found " + std::to_string(fields.size()) +
                           " fields");
    }
    PoseSample s;
    s.name = fields[0];
    s.landmarks.resize(33);
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::string f = fields[i];
        f.erase(0, f.find_first_not_of(" \t"));
        f.erase(f.find_last_not_of(" \t") + 1);
        float v = 0.f;
        const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
        if (f.empty() || ec != std::errc() || end != f.data() + f.size() || !std::isfinite(v)) {
            throw RuntimeError(where + ": field " + std::to_string(i + 1) + " is not a number: \"" + fields[i] + "\"");
        }
        s.landmarks[(i - 1) / 3][(i - 1) % 3] = v;
    }
    return s;
}

namespace {

// The data folder's pose samples, once they passed their check.
std::filesystem::path checked_samples_dir() {
    const std::filesystem::path dir = data_dir() / "ml_models" / "body";
    PoseClassification::check_pinned_samples(dir);
    return dir;
}

}  // namespace

PoseClassification::PoseClassification(const std::optional<NameSet>& used_exercises)
    : PoseClassification(checked_samples_dir(), used_exercises) {}

void PoseClassification::check_pinned_samples(const std::filesystem::path& body_dir) {
    // Without one class's file the votes go to the others: the exercise is never counted, or every
    // pose counts as one. So every listed file must be there and intact before any is read.
    const std::string restore = "the shipped data/ml_models/body folder (git checkout -- data/ml_models/body)";
    const std::filesystem::path table = body_dir.parent_path() / "SHA256SUMS";
    const std::string prefix = body_dir.filename().string() + "/";
    std::size_t listed = 0;
    try {
        for (const std::string& key : pinned_keys(table, restore)) {
            if (key.rfind(prefix, 0) != 0 || key.size() < 4 || key.compare(key.size() - 4, 4, ".csv") != 0) continue;
            checked_model_file(body_dir.parent_path() / key, table, key, restore);
            ++listed;
        }
    } catch (const FileNotFoundError& e) {
        throw FileNotFoundError(std::string("Pose samples: ") + e.what());
    } catch (const RuntimeError& e) {
        throw RuntimeError(std::string("Pose samples: ") + e.what());
    }
    if (listed == 0) {
        throw RuntimeError("Pose samples: no pose sample file of " + body_dir.string() + " is listed in " +
                           table.string() + "; restore it with: " + restore);
    }
}

PoseClassification::PoseClassification(const std::filesystem::path& body_dir,
                                       const std::optional<NameSet>& used_exercises)
    : _no_equipment_pose_samples(
          load_samples(body_dir / "no_equipment", "no_equipment", _pose_embedder, used_exercises)),
      _equipment_pose_samples(load_samples(body_dir / "equipment", "equipment", _pose_embedder, used_exercises)) {}

std::vector<PoseSample> PoseClassification::load_samples(const std::filesystem::path& folder,
                                                         const std::string& exercise_mode,
                                                         const FullBodyPoseEmbedder& embedder,
                                                         const std::optional<NameSet>& used_exercises) {
    if (!std::filesystem::is_directory(folder)) {
        throw RuntimeError("Pose sample folder not found: " + folder.string());
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
        if (used_exercises && !used_exercises->contains(name.substr(0, name.size() - 4))) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> classes;
    for (const auto& f : files) classes.push_back(f.stem().string());
    const std::size_t plain = classes.size();
    for (std::size_t i = 0; i < plain; ++i) classes.push_back(classes[i] + "_calibrated");
    std::cout << "Pose Classes for " << exercise_mode << " mode: " << quoted_list(classes) << std::endl;

    std::vector<PoseSample> samples;
    for (const auto& f : files) {
        const std::string class_name = class_name_of(f.stem().string());
        // A folder or an empty file in place of a sample file would leave its exercise without samples,
        // never counted: refused like a malformed file.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec))
            throw RuntimeError("Pose sample file is not a regular file: " + f.string());
        std::ifstream in(f, std::ios::binary);
        if (!in) throw RuntimeError("Cannot read pose samples " + f.string());
        std::string line;
        std::size_t number = 1;
        for (; read_sample_line(in, line, f.string() + ":" + std::to_string(number)); ++number) {
            const std::string where = f.string() + ":" + std::to_string(number);
            PoseSample s = parse_pose_sample_line(line, where);
            const auto embedding = embedder(s.landmarks);
            if (!embedding) throw RuntimeError(where + ": the pose has no size (every landmark on the hips)");
            s.class_name = class_name;
            s.embedding = *embedding;
            samples.push_back(std::move(s));
        }
        if (in.bad()) throw RuntimeError("Cannot read pose samples " + f.string());
        if (number == 1) throw RuntimeError("Pose sample file holds no samples: " + f.string());
    }
    std::cout << "Number of samples for " << exercise_mode << " mode: " << samples.size() << std::endl;
    return samples;
}

double PoseClassification::distance(const Embedding& a, const Embedding& b) {
    constexpr std::array<double, 3> weights{1.0, 1.0, 0.2};
    double sum = 0.0;
    for (std::size_t r = 0; r < kEmbeddingRows; ++r) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double d = (static_cast<double>(a[r][k]) - b[r][k]) * weights[k];
            sum += d * d;
        }
    }
    return std::sqrt(sum);
}

std::optional<VoteMap> PoseClassification::operator()(const LandmarkArray& pose_landmarks,
                                                      NameSet* used_primitives) const {
    return classify(pose_landmarks, body_mode_setting(), used_primitives);
}

std::optional<VoteMap> PoseClassification::classify(const LandmarkArray& pose_landmarks, const std::string& mode,
                                                    NameSet* used_primitives) const {
    const auto& samples = mode == "equipment" ? _equipment_pose_samples : _no_equipment_pose_samples;
    const auto embedding = _pose_embedder(pose_landmarks);
    if (!embedding) return std::nullopt;
    if (used_primitives) used_primitives->insert("idle");
    // Every sample of the mode votes, also those of classes the caller does not use: a pose of another
    // exercise is then not taken for the nearest of the used ones (a squat for a step when walking, both
    // arms up for the switch pose when reaching for targets).
    std::vector<std::pair<double, std::size_t>> distances;
    distances.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        distances.emplace_back(distance(samples[i].embedding, *embedding), i);
    const std::size_t n = std::min(top_n, distances.size());
    // Ties keep load order: the index is the second key.
    std::partial_sort(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(n), distances.end());
    VoteMap votes;
    for (std::size_t i = 0; i < n; ++i) ++votes[samples[distances[i].second].class_name];
    return votes;
}

}  // namespace gestrel
