#include "body_module/classification/pose_classification.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <numeric>
#include <streambuf>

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

const char* const kRestoreSamples =
    "the shipped samples and their table, git checkout -- data/ml_models/body data/ml_models/SHA256SUMS (samples "
    "added since with tools/pose_samples are lost)";

// The bytes of one file as an input stream.
class BytesBuffer : public std::streambuf {
public:
    explicit BytesBuffer(std::vector<std::uint8_t>& bytes) {
        char* begin = reinterpret_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// The samples of one file, read from `in`.
void read_sample_file(std::istream& in, const std::filesystem::path& f, const FullBodyPoseEmbedder& embedder,
                      std::vector<PoseSample>& samples) {
    const std::string class_name = class_name_of(f.stem().string());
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

// "Pose samples: " before the message of a failed check, the error's kind kept.
template <class F>
auto with_samples_prefix(F&& f) {
    try {
        return f();
    } catch (const FileNotFoundError& e) {
        throw FileNotFoundError(std::string("Pose samples: ") + e.what());
    } catch (const RuntimeError& e) {
        throw RuntimeError(std::string("Pose samples: ") + e.what());
    }
}

}  // namespace

PoseClassification::PoseClassification(const std::optional<NameSet>& used_exercises) {
    const std::filesystem::path dir = data_dir() / "ml_models" / "body";
    const PinnedSamples pinned = check_pinned_samples(dir);
    _no_equipment_pose_samples =
        load_samples(dir / "no_equipment", "no_equipment", _pose_embedder, used_exercises, &pinned);
    _equipment_pose_samples = load_samples(dir / "equipment", "equipment", _pose_embedder, used_exercises, &pinned);
}

PoseClassification::PinnedSamples PoseClassification::check_pinned_samples(const std::filesystem::path& body_dir) {
    // Without one class's file the votes go to the others: the exercise is never counted, or every
    // pose counts as one. So every listed file must be there before any is read.
    PinnedSamples pinned;
    pinned.table = body_dir.parent_path() / "SHA256SUMS";
    pinned.restore = kRestoreSamples;
    const std::string prefix = body_dir.filename().string() + "/";
    const std::vector<std::string> keys =
        with_samples_prefix([&] { return pinned_keys(pinned.table, pinned.restore); });
    for (const std::string& key : keys) {
        if (key.rfind(prefix, 0) != 0 || key.size() < 4 || key.compare(key.size() - 4, 4, ".csv") != 0) continue;
        std::error_code ec;
        const std::filesystem::path file = body_dir.parent_path() / key;
        if (!std::filesystem::is_regular_file(file, ec)) {
            throw FileNotFoundError("Pose samples: The model file " + file.string() +
                                    " is missing; restore it with: " + pinned.restore);
        }
        pinned.keys.insert(key);
    }
    if (pinned.keys.empty()) {
        throw RuntimeError("Pose samples: no pose sample file of " + body_dir.string() + " is listed in " +
                           pinned.table.string() + "; restore it with: " + pinned.restore);
    }
    return pinned;
}

PoseClassification::PoseClassification(const std::filesystem::path& body_dir,
                                       const std::optional<NameSet>& used_exercises)
    : _no_equipment_pose_samples(
          load_samples(body_dir / "no_equipment", "no_equipment", _pose_embedder, used_exercises)),
      _equipment_pose_samples(load_samples(body_dir / "equipment", "equipment", _pose_embedder, used_exercises)) {}

std::vector<PoseSample> PoseClassification::load_samples(const std::filesystem::path& folder,
                                                         const std::string& exercise_mode,
                                                         const FullBodyPoseEmbedder& embedder,
                                                         const std::optional<NameSet>& used_exercises,
                                                         const PinnedSamples* pinned) {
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
    // A file the table does not list could be anything (a stray copy of another class's samples takes
    // that class's votes): refused by name before anything is read.
    const std::string key_folder = folder.parent_path().filename().string() + "/" + folder.filename().string() + "/";
    if (pinned) {
        for (const auto& f : files) {
            if (pinned->keys.contains(key_folder + f.filename().string())) continue;
            throw RuntimeError("Pose samples: " + f.string() + " is not listed in " + pinned->table.string() +
                               ", so it cannot be checked; add samples with tools/pose_samples, which lists the "
                               "files it writes, or move this file out of " +
                               folder.string());
        }
    }
    std::vector<std::string> classes;
    for (const auto& f : files) classes.push_back(f.stem().string());
    const std::size_t plain = classes.size();
    for (std::size_t i = 0; i < plain; ++i) classes.push_back(classes[i] + "_calibrated");
    std::cout << "Pose Classes for " << exercise_mode << " mode: " << quoted_list(classes) << std::endl;

    std::vector<PoseSample> samples;
    for (const auto& f : files) {
        if (pinned) {
            // Parsed from the very bytes that were checked.
            std::vector<std::uint8_t> bytes = with_samples_prefix([&] {
                return read_checked_model_file(f, pinned->table, key_folder + f.filename().string(), pinned->restore);
            });
            BytesBuffer buffer(bytes);
            std::istream in(&buffer);
            read_sample_file(in, f, embedder, samples);
            continue;
        }
        // A folder or an empty file in place of a sample file would leave its exercise without samples,
        // never counted: refused like a malformed file.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec))
            throw RuntimeError("Pose sample file is not a regular file: " + f.string());
        std::ifstream in(f, std::ios::binary);
        if (!in) throw RuntimeError("Cannot read pose samples " + f.string());
        read_sample_file(in, f, embedder, samples);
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
