#pragma once
// Exercise-state classification: labelled pose samples read once from the comma-separated files of
// "ml_models/body/no_equipment" and "ml_models/body/equipment" in the data folder, and a k-nearest
// (k = 10) vote over the samples of the current body mode ("modules/body/mode") by weighted embedding
// distance (z weighs 0.2).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "body_module/classification/ema_smoothing.hpp"
#include "body_module/classification/full_body_pose_embedder.hpp"
#include "core/position.hpp"

namespace gestrel {

struct PoseSample {
    std::string name;
    LandmarkArray landmarks;  // 33 rows
    std::string class_name;
    Embedding embedding;
};

class PoseClassification {
public:
    static constexpr std::size_t top_n = 10;

    // Loads both modes' samples from the data folder; `used_exercises` (file stems) filters the files.
    // Every sample file listed in the model checksum table must be there (check_pinned_samples), every file
    // read must be listed, and each is parsed from the bytes its sha256 check read.
    explicit PoseClassification(const std::optional<NameSet>& used_exercises = std::nullopt);
    // Loads both modes' samples from `body_dir` ("no_equipment" and "equipment" below it), unchecked.
    PoseClassification(const std::filesystem::path& body_dir, const std::optional<NameSet>& used_exercises);

    // The "<body folder name>/<mode>/<file>.csv" lines of a checksum table.
    struct PinnedSamples {
        std::filesystem::path table;
        std::string restore;  // the remedy messages name
        std::set<std::string> keys;
    };
    // The sample files listed in the "SHA256SUMS" table beside body_dir, each of which must be there:
    // FileNotFoundError for a missing file (or table), RuntimeError when the table lists none; the messages
    // begin with "Pose samples: " and name the file.
    static PinnedSamples check_pinned_samples(const std::filesystem::path& body_dir);

    // The samples of one mode folder, files sorted by name, lines in file order. Prints the class list
    // and the sample count. RuntimeError naming file and line for a line that is not a name and 99
    // numbers, or whose pose has no size; the folder's absence is an error too. With `pinned`, a file the
    // table does not list is refused by name, and each file must match its pinned sha256.
    static std::vector<PoseSample> load_samples(const std::filesystem::path& folder, const std::string& exercise_mode,
                                                const FullBodyPoseEmbedder& embedder,
                                                const std::optional<NameSet>& used_exercises,
                                                const PinnedSamples* pinned = nullptr);

    // Votes per class among the ten nearest samples of the current mode, every sample taking part. With
    // a used set, "idle" is added to it. No value when the pose cannot be embedded
    // (pose size zero or not a number): the frame is not classified.
    std::optional<VoteMap> operator()(const LandmarkArray& pose_landmarks, NameSet* used_primitives = nullptr) const;
    // The same with the mode given.
    std::optional<VoteMap> classify(const LandmarkArray& pose_landmarks, const std::string& mode,
                                    NameSet* used_primitives) const;

    const std::vector<PoseSample>& no_equipment_pose_samples() const { return _no_equipment_pose_samples; }
    const std::vector<PoseSample>& equipment_pose_samples() const { return _equipment_pose_samples; }

    // Weighted distance of two embeddings (x and y weigh 1, z 0.2).
    static double distance(const Embedding& a, const Embedding& b);

private:
    FullBodyPoseEmbedder _pose_embedder;
    std::vector<PoseSample> _no_equipment_pose_samples;
    std::vector<PoseSample> _equipment_pose_samples;
};

// The longest sample line read: a name and 99 numbers take a few hundred characters.
constexpr std::size_t kMaxPoseSampleLine = 16384;

// One sample line: the name and 99 numbers. RuntimeError with `where` (file:line) otherwise.
PoseSample parse_pose_sample_line(const std::string& line, const std::string& where);

}  // namespace gestrel
