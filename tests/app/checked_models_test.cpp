// Every reader of a checked model uses what its check read: a file renamed over a model right after its
// check (where the readers used to open it again by name) is not what the reader loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "body_module/classification/pose_classification.hpp"
#include "body_module/pose_solution.hpp"
#include "config/model_files.hpp"
#include "hand_module/hand_solution.hpp"
#include "head_module/face_landmarks.hpp"
#include "pose3d/inference_network.hpp"
#include "pose3d/ir_network_reader.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

TEST(CheckedModels, AModelSwappedRightAfterItsCheckIsNotWhatItsReaderLoads) {
    TempDataDir data;
    const fs::path shipped = source_data_dir() / "ml_models";
    const fs::path models = data / "ml_models";
    fs::remove(models);  // a folder of our own in place of the link to the shipped one
    fs::create_directories(models);
    fs::copy_file(shipped / "SHA256SUMS", models / "SHA256SUMS");
    struct Case {
        const char* what;
        std::vector<const char*> files;  // copied (links stay links)
        const char* swapped;             // the file renamed over right after its check
        std::function<void()> load;
    };
    // A shipped file in its place in our folder (a link stays a link).
    auto place = [&](const fs::path& file) {
        fs::create_directories((models / file).parent_path());
        fs::remove(models / file);
        fs::copy(shipped / file, models / file, fs::copy_options::copy_symlinks);
    };
    install_ir_network_reader(1);
    const Case cases[] = {
        {"hand models",
         {"hand/palm_detection_full.tflite", "hand/hand_landmark_full.tflite"},
         "hand/palm_detection_full.tflite",
         [&] { hand::HandSolution(hand::HandSolutionOptions{}, models / "hand"); }},
        {"pose models",
         {"body/pose_detection.tflite", "body/pose_landmark_full.tflite"},
         "body/pose_landmark_full.tflite",
         [&] { body::PoseSolution(body::PoseSolutionOptions{}, models / "body"); }},
        {"an IR network's weights",
         {"eye/face-detection-retail-0004.xml", "eye/face-detection-retail-0004.bin"},
         "eye/face-detection-retail-0004.bin",
         [&] { read_network(models / "eye" / "face-detection-retail-0004.xml", "CPU"); }},
        {"an IR network's layers",
         {"eye/face-detection-retail-0004.xml", "eye/face-detection-retail-0004.bin"},
         "eye/face-detection-retail-0004.xml",
         [&] { read_network(models / "eye" / "face-detection-retail-0004.xml", "CPU"); }},
        {"the face landmark model",
         {"head/shape_predictor_68_face_landmarks.dat"},
         "head/shape_predictor_68_face_landmarks.dat",
         [&] { face::FaceLandmarker(models / "head" / "shape_predictor_68_face_landmarks.dat"); }},
        {"pose samples", {}, "body/no_equipment/idle.csv", [] { PoseClassification{}; }},
    };
    fs::create_directories(models / "body");
    fs::copy(shipped / "body" / "no_equipment", models / "body" / "no_equipment", fs::copy_options::recursive);
    fs::copy(shipped / "body" / "equipment", models / "body" / "equipment", fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool present = true;
        for (const char* file : c.files) {
            if (!fs::exists(shipped / file)) present = false;
        }
        if (!present) {
            std::cout << "skipped (models not fetched): " << c.what << std::endl;
            continue;
        }
        for (const char* file : c.files) place(file);
        int swaps = 0;
        set_model_checked_hook_for_tests([&](const fs::path& checked) {
            if (checked != models / c.swapped) return;
            std::ofstream(models / "swap") << "not the model that was checked";
            fs::rename(models / "swap", checked);
            ++swaps;
        });
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(c.load());
        set_model_checked_hook_for_tests(nullptr);
        EXPECT_EQ(swaps, 1);
        // The file now there is refused at its next load.
        EXPECT_ANY_THROW(c.load());
        testing::internal::GetCapturedStdout();
        place(c.swapped);
    }
}

}  // namespace
}  // namespace gestrel::test
