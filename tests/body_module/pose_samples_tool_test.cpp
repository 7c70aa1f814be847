// The documented way to add pose samples, end to end: tools/pose_samples run on a labelled video into a
// data folder's samples folder lists what it writes in the model checksum table, so the body modes load
// the new samples; a file that no longer matches its line is refused before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include "body_module/classification/pose_classification.hpp"
#include "support/child_process.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Samples the tool says it wrote: the sum of "<class>: <n> samples" lines.
int samples_written(const std::string& out) {
    const std::regex line(R"(^\S+: (\d+) samples, \d+ frames skipped$)");
    int sum = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) sum += std::stoi(m[1]);
    }
    return sum;
}

class PoseSamplesToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(source_data_dir() / "ml_models" / "body" / "pose_landmark_full.tflite"))
            GTEST_SKIP() << "run tools/setup.sh first (the pose models)";
        // The samples folder and its table as a copy of our own: the shipped ones are never written.
        const fs::path shipped = fs::read_symlink(models);
        fs::remove(models);
        fs::create_directories(models);
        fs::copy_file(shipped / "SHA256SUMS", models / "SHA256SUMS");
        fs::copy(shipped / "body", models / "body", fs::copy_options::recursive);
    }
    // The README's example, with the data folder's samples folder as OUT_DIR.
    int run(std::string& out, std::string& err) {
        ChildProcess tool(
            {GESTREL_POSE_SAMPLES_BIN,
             (fixtures_dir() / "body" / "tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4").string(),
             (models / "body" / "no_equipment").string(), "idle:0-2", "idle:20-27", "idle:43-51", "squat_down:8-12",
             "squat_down:31-36", "squat_down:57-61"},
            data.path());
        const int status = tool.wait(std::chrono::minutes(5));
        out = tool.out();
        err = tool.err();
        return status;
    }
    static std::size_t loaded_samples() {
        testing::internal::CaptureStdout();
        const PoseClassification classification;
        testing::internal::GetCapturedStdout();
        return classification.no_equipment_pose_samples().size();
    }
    TempDataDir data;
    const fs::path models = data / "ml_models";
};

TEST_F(PoseSamplesToolTest, SamplesAddedAsDocumentedAreLoadedByTheBodyModes) {
    const std::size_t shipped = loaded_samples();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::string out, err;
        ASSERT_EQ(run(out, err), 0) << out << err;
        const int written = samples_written(out);
        EXPECT_GT(written, 30) << out;  // 36 labelled frames, all of one person in full view
        for (const char* file : {"idle.csv", "squat_down.csv"}) {
            EXPECT_NE(out.find("listed in " + (models / "SHA256SUMS").string() + ": body/no_equipment/" + file),
                      std::string::npos)
                << out;
        }
        // The body modes start, with the new samples: the checked loader finds every file as listed.
        std::size_t loaded = 0;
        ASSERT_NO_THROW(loaded = loaded_samples());
        EXPECT_EQ(loaded, shipped + static_cast<std::size_t>(round * written));
    }
}

TEST_F(PoseSamplesToolTest, AFileThatNoLongerMatchesItsLineIsRefusedAndNothingIsWritten) {
    const fs::path squat = models / "body" / "no_equipment" / "squat_down.csv";
    std::ofstream(squat, std::ios::app) << read_text(squat).substr(0, read_text(squat).find('\n') + 1);
    const std::string table = read_text(models / "SHA256SUMS");
    const std::string idle = read_text(models / "body" / "no_equipment" / "idle.csv");
    const std::string spoilt = read_text(squat);
    std::string out, err;
    EXPECT_EQ(run(out, err), 1);
    EXPECT_NE(err.find("pose_samples: The model file " + squat.string() + " is damaged or not the expected one"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; nothing was written"), std::string::npos) << err;
    EXPECT_EQ(read_text(models / "SHA256SUMS"), table);
    EXPECT_EQ(read_text(models / "body" / "no_equipment" / "idle.csv"), idle);
    EXPECT_EQ(read_text(squat), spoilt);
}

}  // namespace
}  // namespace gestrel::test
