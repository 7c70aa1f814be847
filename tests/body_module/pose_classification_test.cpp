/*
 * Follows a body pose from landmarks to smoothed votes, testing the stages separately. Landmarks
 * are embedded as rows that do not depend on position or scale, the embedding is compared with the
 * loaded samples, the ten nearest samples vote for their classes, and the votes are averaged over
 * recent frames. Loading is tested as strictly as classifying: a bad line, file or folder must
 * stop the construction with a message that names it. Most loading tests write small sample
 * folders of their own, while the checksum tests work on a private copy of the shipped folder
 * through the constructors that take no folder.
 */
#include "body_module/classification/pose_classification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "body_module/classification/ema_smoothing.hpp"
#include "body_module/classification/full_body_pose_embedder.hpp"
#include "config/errors.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

// ---- vote smoothing ----

TEST(EMASmoothing, WeightsNewerMapsMoreAndCountsMissingClassesAsZero) {
    EMASmoothing s;
    auto first = s({{"idle", 10}});
    // With a single map the weighted mean is the map itself: 10 * 1 / 1.
    EXPECT_DOUBLE_EQ(first.at("idle"), 10.0);
    auto second = s({{"A", 6}, {"idle", 4}});
    // The newest map weighs 1 and the one before it 0.7, so the divisor is 1.7. A was absent from
    // the older map and counts as 0 there: 6 / 1.7 is about 3.53.
    EXPECT_NEAR(second.at("A"), 6.0 / 1.7, 1e-9);
    EXPECT_NEAR(second.at("idle"), (4.0 + 0.7 * 10.0) / 1.7, 1e-9);
    // An empty map still takes a place in the window with weight 1, so A fades to 4.2 / 2.19,
    // about 1.92, rather than staying as it was.
    auto third = s({});
    EXPECT_NEAR(third.at("A"), 0.7 * 6.0 / (1.0 + 0.7 + 0.49), 1e-9);
}

TEST(EMASmoothing, OldMapsLeaveTheTenFrameWindow) {
    EMASmoothing s;
    for (int i = 0; i < 10; ++i) s({{"A", 10}});
    auto mixed = s({{"B", 10}});
    // The window now holds one B and nine A maps. The ten weights 1, 0.7, 0.49 and so on add up to
    // about 3.2392, so B gets 10 / 3.2392 = 3.0872 and A the rest.
    EXPECT_NEAR(mixed.at("A"), 6.9128, 1e-4);
    EXPECT_NEAR(mixed.at("B"), 3.0872, 1e-4);
    EXPECT_NEAR(mixed.at("A") + mixed.at("B"), 10.0, 1e-9);
    SmoothedVotes last;
    // Nine more B maps after the first make ten, which pushes the last A out.
    for (int i = 0; i < 9; ++i) last = s({{"B", 10}});
    // A class that has left the window must be gone from the result, not listed with 0.
    EXPECT_FALSE(last.contains("A"));
    EXPECT_DOUBLE_EQ(last.at("B"), 10.0);
    EXPECT_EQ(s.window_data().size(), EMASmoothing::window_size);
}

TEST(EMASmoothing, AShortGapRepeatsTheLastResultThenEndsIt) {
    EMASmoothing s;
    EXPECT_EQ(s.through_gap(2), std::nullopt);  // nothing classified yet
    // The gap calls have to return this same result, so it is kept for comparison.
    const SmoothedVotes last = s({{"squat_down", 10}});
    EXPECT_EQ(s.through_gap(2), last);
    EXPECT_EQ(s.through_gap(2), last);
    EXPECT_EQ(s.through_gap(2), std::nullopt);  // a third frame is no short gap
    EXPECT_EQ(s.through_gap(2), std::nullopt);  // and the state stays ended
    EXPECT_EQ(s.window_data().size(), 1u);      // gaps neither add to the window nor age it
    // A classified frame starts a new gap allowance; no allowance at all with 0.
    s({{"idle", 10}});
    // The argument is the longest gap allowed at this call. With 0 even the first unclassified
    // frame ends the result.
    EXPECT_EQ(s.through_gap(0), std::nullopt);
    s({{"idle", 10}});
    ASSERT_TRUE(s.through_gap(1).has_value());
}

// ---- embedding ----

// Hips at (+-10, 0), shoulders at (+-10, -40), everything else at (0, -20).
LandmarkArray simple_pose() {
    // 33 rows is the full landmark set; the four rows set below are the hips and shoulders from
    // which the torso is measured.
    LandmarkArray lm(33, LandmarkRow{0.f, -20.f, 0.f});
    lm[23] = {-10.f, 0.f, 0.f};
    lm[24] = {10.f, 0.f, 0.f};
    lm[11] = {-10.f, -40.f, 0.f};
    lm[12] = {10.f, -40.f, 0.f};
    return lm;
}

// The tolerance is absolute and fits embeddings scaled to around 100, where single precision
// leaves small rounding errors.
void expect_row(const LandmarkRow& row, float x, float y, float z) {
    EXPECT_NEAR(row[0], x, 1e-3f);
    EXPECT_NEAR(row[1], y, 1e-3f);
    EXPECT_NEAR(row[2], z, 1e-3f);
}

TEST(FullBodyPoseEmbedder, PoseSizeIsTheLargerOfTorsoAndFarthestLandmark) {
    const FullBodyPoseEmbedder embed;
    LandmarkArray lm = simple_pose();
    // The torso runs from the middle of the hips (0, 0) to the middle of the shoulders (0, -40),
    // which is 40 long, and counts 2.5 times: 100. The farthest landmark, a shoulder, is only
    // about 41 away, so the torso decides.
    EXPECT_FLOAT_EQ(FullBodyPoseEmbedder::pose_size(lm), 100.f);
    auto e = embed(lm);
    ASSERT_TRUE(e);
    // Coordinates are divided by the size and multiplied by 100. With a size of exactly 100 the
    // row shows the plain distance from hips to shoulders, -40.
    expect_row((*e)[0], 0.f, -40.f, 0.f);
    expect_row((*e)[16], 20.f, 0.f, 0.f);

    lm[0] = {0.f, -150.f, 0.f};  // the nose far above: the farthest distance wins
    EXPECT_FLOAT_EQ(FullBodyPoseEmbedder::pose_size(lm), 150.f);
    e = embed(lm);
    // The same 40 now shrinks by 100 / 150 to 26.667, and the 20 of row 16 to 13.333.
    expect_row((*e)[0], 0.f, -26.667f, 0.f);
    expect_row((*e)[16], 13.333f, 0.f, 0.f);
    // Rows 8 and 19 are the same ankle pair.
    expect_row((*e)[7], (*e)[18][0], (*e)[18][1], (*e)[18][2]);
}

TEST(FullBodyPoseEmbedder, InvariantToShiftAndScaleAndLeavesInputAlone) {
    const FullBodyPoseEmbedder embed;
    LandmarkArray lm = simple_pose();
    // Depths that differ between landmarks are needed here; with z at 0 throughout, the depth
    // checks would prove nothing.
    for (std::size_t i = 0; i < lm.size(); ++i) lm[i][2] = static_cast<float>(i % 5);  // some depth
    lm[25] = {-12.f, 30.f, 1.f};
    lm[28] = {9.f, 61.f, -2.f};
    const LandmarkArray before = lm;
    const auto base = embed(lm);
    ASSERT_TRUE(base);
    // The embedder has to work on a copy, since callers may go on using their landmarks.
    EXPECT_EQ(lm, before);

    LandmarkArray moved = lm, scaled = lm, deeper = lm, extra = lm;
    // Rows are differences between points, so a shift cancels out. The scaled pose below cancels
    // too, because its size grows by the same factor of 3.
    for (auto& r : moved) r = {r[0] + 300.f, r[1] - 70.f, r[2] + 5.f};
    for (auto& r : scaled) r = {r[0] * 3.f, r[1] * 3.f, r[2] * 3.f};
    for (auto& r : deeper) r[2] *= 4.f;
    // Also shows that arrays longer than 33 rows are accepted.
    extra.push_back(lm[0]);  // repeating a landmark changes nothing
    for (const auto* other : {&moved, &scaled, &extra}) {
        const auto e = embed(*other);
        for (std::size_t r = 0; r < kEmbeddingRows; ++r)
            expect_row((*e)[r], (*base)[r][0], (*base)[r][1], (*base)[r][2]);
    }
    // The size must be measured in x and y only. If depth counted, a fourfold z could enlarge it
    // and shrink the x and y rows.
    const auto d = embed(deeper);  // z alone: x and y rows unchanged
    for (std::size_t r = 0; r < kEmbeddingRows; ++r) {
        EXPECT_NEAR((*d)[r][0], (*base)[r][0], 1e-4f);
        EXPECT_NEAR((*d)[r][1], (*base)[r][1], 1e-4f);
    }
    extra.push_back({0.f, 1000.f, 0.f});  // a far extra row enlarges the size
    // The extra point is 1000 from the hips, so the size goes from 100 to 1000 and the first row's
    // y from -40 to -4. Rows past the 33rd therefore count for the size.
    EXPECT_LT(std::abs((*embed(extra))[0][1]), std::abs((*base)[0][1]));
}

TEST(FullBodyPoseEmbedder, PoseWithoutSizeOrWithNaNIsNotEmbedded) {
    const FullBodyPoseEmbedder embed;
    // With the points all in one place the size is 0, and scaling would divide by it.
    EXPECT_FALSE(embed(LandmarkArray(33, LandmarkRow{5.f, 5.f, 1.f})));
    LandmarkArray nan = simple_pose();
    // One NaN coordinate is enough to refuse the pose. Otherwise it would reach the distances,
    // where comparisons with NaN are false and the order of the nearest samples loses its meaning.
    nan[25][0] = std::nanf("");
    EXPECT_FALSE(embed(nan));
    EXPECT_FALSE(embed(LandmarkArray(20, LandmarkRow{1.f, 2.f, 3.f})));
}

// ---- samples and classification ----

std::string sample_line(const std::string& name, const LandmarkArray& lm) {
    // Builds the format the loader reads: a name, then x, y, z for each landmark, which makes 1 +
    // 33 * 3 = 100 fields. The name is written as given, so a comma in it has to be quoted by the
    // caller.
    std::ostringstream out;
    out << name;
    for (const auto& r : lm) out << ',' << r[0] << ',' << r[1] << ',' << r[2];
    return out.str();
}

// The simple pose with the left knee moved by `knee` in x: a one-parameter family of poses.
LandmarkArray pose_with_knee(float knee) {
    LandmarkArray lm = simple_pose();
    // For the offsets used here, 0 to 59, no landmark gets farther than 100 from the hips, so the
    // size stays at 100. The distance between two of these poses then depends only on the
    // difference of their offsets.
    lm[25] = {-10.f + knee, 30.f, 0.f};
    lm[27] = {-10.f, 60.f, 0.f};
    lm[26] = {10.f, 30.f, 0.f};
    lm[28] = {10.f, 60.f, 0.f};
    return lm;
}

class PoseSamplesTest : public ::testing::Test {
protected:
    // Replaces the file if it exists, so a test can reuse one name for several contents.
    void write(const std::string& mode, const std::string& file, const std::vector<std::string>& lines) {
        std::filesystem::create_directories(_dir / mode);
        std::ofstream out(_dir / mode / file);
        for (const auto& l : lines) out << l << '\n';
    }
    void SetUp() override {
        _dir = _data.path() / "body_samples";
        // Both mode folders must exist even when a test fills only one, because a missing folder
        // is refused.
        std::filesystem::create_directories(_dir / "no_equipment");
        std::filesystem::create_directories(_dir / "equipment");
    }
    test::TempDataDir _data;
    std::filesystem::path _dir;
};

TEST_F(PoseSamplesTest, CalibratedFilesFeedTheSameClassAndOtherNamesAreIgnored) {
    write("no_equipment", "squat.csv",
          {sample_line("a", pose_with_knee(0)), sample_line("b", pose_with_knee(1)),
           sample_line("c", pose_with_knee(2))});
    // The quoted name holds a comma, which must not be taken for a field separator; splitting
    // there would leave one field too many.
    write("no_equipment", "squat_calibrated.csv",
          {sample_line("d", pose_with_knee(3)), sample_line("\"e,f\"", pose_with_knee(4))});
    // The suffix must be exactly .csv in lower case and at the end. These contents would be
    // refused if they were read, so loading without an error proves that both files are skipped.
    write("no_equipment", "notes.CSV", {"not a sample"});
    write("no_equipment", "old.csv.bak", {"not a sample"});
    write("equipment", "curl.csv", {sample_line("g", pose_with_knee(5))});
    // The loader reports the classes and the number of samples on standard output, which is
    // checked below as well.
    testing::internal::CaptureStdout();
    const PoseClassification c(_dir, std::nullopt);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.no_equipment_pose_samples().size(), 5u);
    for (const auto& s : c.no_equipment_pose_samples()) EXPECT_EQ(s.class_name, "squat");
    // Index 4 is the last of 3 + 2 samples, so squat.csv is loaded before squat_calibrated.csv.
    // The quotes are gone from the name.
    EXPECT_EQ(c.no_equipment_pose_samples()[4].name, "e,f");
    EXPECT_EQ(c.equipment_pose_samples().size(), 1u);
    // The printed list has two entries for each file, its name and that name with _calibrated
    // added, so it shows neither the final classes nor only files that exist.
    EXPECT_NE(out.find("Pose Classes for no_equipment mode: ['squat', 'squat_calibrated', 'squat_calibrated', "
                       "'squat_calibrated_calibrated']"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Number of samples for no_equipment mode: 5"), std::string::npos);

    // The filter goes by file name, not by class: both files give the class squat, yet only the
    // two samples of the calibrated file are loaded.
    const PoseClassification filtered(_dir, NameSet{"squat_calibrated"});
    EXPECT_EQ(filtered.no_equipment_pose_samples().size(), 2u);
    // An empty filter loads nothing, whereas no filter loads everything.
    EXPECT_TRUE(PoseClassification(_dir, NameSet{}).no_equipment_pose_samples().empty());
}

TEST_F(PoseSamplesTest, MalformedLinesAreRefusedWithFileAndLine) {
    LandmarkArray lm = pose_with_knee(0);
    std::string short_line = sample_line("s", lm);
    // Cutting at the last comma removes the final z and leaves 98 numbers.
    short_line = short_line.substr(0, short_line.rfind(','));  // 98 numbers
    const std::string good = sample_line("ok", lm);
    struct Case {
        std::string bad;
        std::string message_part;
    };
    const std::vector<Case> cases{
        {short_line, "99 numbers"},
        {good + ",", "99 numbers"},    // trailing comma: an empty 101st field
        {"name,x,y,z", "99 numbers"},  // a header line
        {"", "99 numbers"},            // an empty line
        {"s" + good.substr(good.find(',')).replace(1, 1, "abc"), "not a number"},
        {sample_line("flat", LandmarkArray(33, LandmarkRow{1.f, 1.f, 0.f})), "no size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        // The bad line comes second, after a good one, so the reported line number must be counted
        // from 1 and cannot simply be a constant for the first line.
        write("no_equipment", "walk.csv", {good, c.bad});
        try {
            PoseClassification classification(_dir, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("walk.csv:2"), std::string::npos) << what;
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
        }
    }
    std::filesystem::remove_all(_dir / "equipment");
    // The file is made valid again, so the missing equipment folder is the only reason left to
    // refuse.
    write("no_equipment", "walk.csv", {good});
    EXPECT_THROW(PoseClassification(_dir, std::nullopt), RuntimeError);  // a missing mode folder
}

// A sample file that holds no sample, or is a folder, would leave its exercise never counted; a line
// without end is refused at the bound, not read whole.
TEST_F(PoseSamplesTest, EmptyFilesFoldersAndEndlessLinesAreRefusedNamingTheFile) {
    const std::string good = sample_line("ok", pose_with_knee(0));
    // The other mode gets a valid sample, so the refusal can only come from the file under test.
    write("equipment", "curl.csv", {good});
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;  // after the file's path
    };
    const std::vector<Case> cases{
        {"an empty file", [](const std::filesystem::path& f) { std::ofstream{f}; },
         "Pose sample file holds no samples: "},
        {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f); },
         "Pose sample file is not a regular file: "},
        {"one endless line",
         [](const std::filesystem::path& f) { std::ofstream(f) << std::string(kMaxPoseSampleLine * 4, '1'); },
         ":1: the line is longer than " + std::to_string(kMaxPoseSampleLine) + " characters"},
        {"an endless second line",
         [&](const std::filesystem::path& f) {
             // One character over the bound and made of commas alone: the length has to be
             // reported rather than the empty fields.
             std::ofstream(f) << good << "\n" << std::string(kMaxPoseSampleLine + 1, ',');
         },
         ":2: the line is longer than "},
    };
    const std::filesystem::path file = _dir / "no_equipment" / "squat.csv";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One case leaves a folder at this path, which a plain file could not replace, hence the
        // recursive removal.
        std::filesystem::remove_all(file);
        c.make(file);
        try {
            PoseClassification classification(_dir, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            // Checked apart from the message because the path comes before the text in some cases
            // and after it in others.
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    // A sample line of the longest length allowed still reads.
    std::filesystem::remove_all(file);
    std::string padded = good;
    // Spaces go in front of the first number until the line has exactly the allowed length. This
    // fixes two rules at once: the bound itself is still allowed, and blanks before a number are
    // accepted.
    padded.insert(padded.find(',') + 1, kMaxPoseSampleLine - padded.size(), ' ');
    ASSERT_EQ(padded.size(), kMaxPoseSampleLine);
    write("no_equipment", "squat.csv", {padded});
    EXPECT_EQ(PoseClassification(_dir, std::nullopt).no_equipment_pose_samples().size(), 1u);
}

// The data folder's sample files are listed with their sha256: one missing or damaged (which would leave
// an exercise never counted, or count every pose as one) stops the loading, naming the file.
TEST_F(PoseSamplesTest, EveryListedSampleFileOfTheDataFolderMustBeThereAndIntact) {
    namespace fs = std::filesystem;
    const fs::path models = _data / "ml_models";
    // The link's target has to be read before the link is removed, as it is the only way here to
    // find the shipped files.
    const fs::path shipped = fs::read_symlink(models);
    fs::remove(models);  // a copy of our own in place of the link to the shipped folder
    fs::create_directories(models);
    fs::copy_file(shipped / "SHA256SUMS", models / "SHA256SUMS");
    fs::copy(shipped / "body", models / "body", fs::copy_options::recursive);
    const fs::path body = models / "body";
    // Read as raw bytes, because the checksums cover the exact content and a changed line ending
    // would already count as damage.
    auto read = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string squat = read(body / "no_equipment" / "squat_down.csv");
    const std::string idle = read(body / "equipment" / "idle.csv");
    const std::string table = read(models / "SHA256SUMS");
    // Puts back the three files the cases touch, byte for byte, so each case starts from an intact
    // folder and fails for its own reason only.
    auto restore = [&] {
        // In one case this path is a folder, which has to go before the file can be written again.
        fs::remove_all(body / "no_equipment" / "squat_down.csv");
        std::ofstream(body / "no_equipment" / "squat_down.csv", std::ios::binary) << squat;
        std::ofstream(body / "equipment" / "idle.csv", std::ios::binary) << idle;
        std::ofstream(models / "SHA256SUMS", std::ios::binary) << table;
    };
    struct Case {
        const char* what;
        std::function<void()> spoil;
        bool missing;      // FileNotFoundError, else RuntimeError
        std::string says;  // after "Pose samples: "
    };
    const std::string first_line = squat.substr(0, squat.find('\n') + 1);
    const Case cases[] = {
        {"squat_down.csv removed", [&] { fs::remove(body / "no_equipment" / "squat_down.csv"); }, true,
         "The model file " + (body / "no_equipment" / "squat_down.csv").string() + " is missing"},
        {"squat_down.csv a folder",
         [&] {
             fs::remove(body / "no_equipment" / "squat_down.csv");
             fs::create_directory(body / "no_equipment" / "squat_down.csv");
         },
         true, "The model file " + (body / "no_equipment" / "squat_down.csv").string() + " is missing"},
        {"idle.csv one line short",
         [&] { std::ofstream(body / "equipment" / "idle.csv") << idle.substr(first_line.size()); }, false,
         "The model file " + (body / "equipment" / "idle.csv").string() + " is damaged or not the expected one"},
        {"idle.csv emptied", [&] { std::ofstream(body / "equipment" / "idle.csv", std::ios::trunc); }, false,
         "The model file " + (body / "equipment" / "idle.csv").string() + " is damaged"},
        {"no table", [&] { fs::remove(models / "SHA256SUMS"); }, true,
         "The model checksum table " + (models / "SHA256SUMS").string() + " is missing"},
        {"no sample listed",
         [&] {
             std::istringstream in(table);
             std::ofstream out(models / "SHA256SUMS");
             for (std::string line; std::getline(in, line);) {
                 // Keeps the table itself present and readable but without any sample, which is a
                 // different error from a missing table and must not pass as nothing to check.
                 if (line.find(".csv") == std::string::npos) out << line << '\n';
             }
         },
         false, "no pose sample file of " + body.string() + " is listed in " + (models / "SHA256SUMS").string()},
    };
    testing::internal::CaptureStdout();
    // The untouched copy must load first; otherwise the failures below could come from the copying
    // rather than from the damage.
    EXPECT_NO_THROW(PoseClassification{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        try {
            PoseClassification classification;
            ADD_FAILURE() << "accepted";
        } catch (const FileNotFoundError& e) {
            EXPECT_TRUE(c.missing) << e.what();
            // A search from the end that may only match at position 0 is a test for how the text
            // starts, so the message may go on after the expected part.
            EXPECT_EQ(std::string(e.what()).rfind("Pose samples: " + c.says, 0), 0u) << e.what();
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(c.missing) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Pose samples: " + c.says, 0), 0u) << e.what();
        }
        // Outside the try block, so it also runs when a spoiled folder was wrongly accepted.
        restore();
    }
    // Ends the capture begun above; GoogleTest allows only one capture of standard output at a
    // time.
    testing::internal::GetCapturedStdout();
}

// Every sample file read from the data folder is one the table lists: a stray copy beside them (which
// would take its class's votes, or another's) is refused by name before anything is read, whichever
// class it copies and whatever its name says.
TEST_F(PoseSamplesTest, AnUnlistedSampleFileOfTheDataFolderIsRefusedByName) {
    namespace fs = std::filesystem;
    const fs::path models = _data / "ml_models";
    const fs::path shipped = fs::read_symlink(models);
    fs::remove(models);
    fs::create_directories(models);
    fs::copy_file(shipped / "SHA256SUMS", models / "SHA256SUMS");
    fs::copy(shipped / "body", models / "body", fs::copy_options::recursive);
    const fs::path body = models / "body";
    // The names sort before, between and after listed files and cover both modes, so the check
    // cannot depend on where a stray stands in the loading order.
    const char* const strays[] = {"no_equipment/zz_squat_copy.csv", "no_equipment/squat_down_calibrated.csv",
                                  "equipment/aa_idle.csv"};
    testing::internal::CaptureStdout();
    // Counted before any stray exists, as the measure for the intact folder at the end.
    const std::size_t shipped_samples = PoseClassification{}.no_equipment_pose_samples().size();
    for (const char* stray : strays) {
        SCOPED_TRACE(stray);
        const fs::path file = body / stray;
        // The content is a valid copy of the same mode's idle samples, so only the unlisted name
        // can be the reason for the refusal.
        fs::copy_file(body / file.parent_path().filename() / "idle.csv", file);
        try {
            PoseClassification classification;
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Pose samples: " + file.string() + " is not listed in " +
                                                 (models / "SHA256SUMS").string() +
                                                 ", so it cannot be checked; add samples with tools/pose_samples, "
                                                 "which lists the files it writes, or move this file out of " +
                                                 file.parent_path().string());
        }
        // Removed before the next round, or the message might name this stray instead of the next
        // one.
        fs::remove(file);
    }
    // Only what would be read counts: a filter that leaves the stray out loads, and so does the folder again.
    fs::copy_file(body / "no_equipment" / "idle.csv", body / "no_equipment" / "zz_squat_copy.csv");
    // The stray is still in the folder here. The filter names only two listed files, so the check
    // must follow the filter and not the whole directory.
    EXPECT_NO_THROW(PoseClassification(NameSet{"idle", "squat_down"}));
    fs::remove(body / "no_equipment" / "zz_squat_copy.csv");
    EXPECT_EQ(PoseClassification{}.no_equipment_pose_samples().size(), shipped_samples);
    testing::internal::GetCapturedStdout();
}

TEST_F(PoseSamplesTest, TenNearestSamplesVoteWithTiesInLoadOrder) {
    // 7 "a" samples at knee offsets 0..6 and 3 "b" at 0.5, 1.5, 2.5 are the nearest ten to knee 0;
    // 20 "far" samples lie beyond.
    std::vector<std::string> a, b, far;
    for (int i = 0; i < 7; ++i) a.push_back(sample_line("a", pose_with_knee(static_cast<float>(i))));
    // These offsets fall between those of "a" without equalling them, so no tie blurs the choice
    // in this mode.
    for (float k : {0.5f, 1.5f, 2.5f}) b.push_back(sample_line("b", pose_with_knee(k)));
    for (int i = 0; i < 20; ++i) far.push_back(sample_line("f", pose_with_knee(40.f + i)));
    write("no_equipment", "a.csv", a);
    write("no_equipment", "b.csv", b);
    write("no_equipment", "far.csv", far);
    // Ties: "tie_early" (loaded first) and "tie_late" both at the same distance, competing for place ten.
    write("equipment", "aa_tie_early.csv", {sample_line("t", pose_with_knee(9))});
    std::vector<std::string> near;
    for (int i = 0; i < 9; ++i) near.push_back(sample_line("n", pose_with_knee(0)));
    // Nine samples at distance 0 take nine of the ten places and leave a single one for the two
    // tied samples.
    write("equipment", "bb_near.csv", near);
    write("equipment", "cc_tie_late.csv", {sample_line("t", pose_with_knee(9))});
    const PoseClassification c(_dir, std::nullopt);

    const auto votes = c.classify(pose_with_knee(0), "no_equipment", nullptr);
    ASSERT_TRUE(votes);
    // A vote is a plain count that does not depend on distance: 7 + 3 = 10, and the far class has
    // no entry at all.
    EXPECT_EQ(*votes, (VoteMap{{"a", 7}, {"b", 3}}));
    const auto tie = c.classify(pose_with_knee(0), "equipment", nullptr);
    // Of the two samples at offset 9 the one loaded first gets the tenth place. Selecting the
    // nearest must therefore keep the loading order among equal distances.
    EXPECT_EQ(*tie, (VoteMap{{"aa_tie_early", 1}, {"bb_near", 9}}));

    // A used set gains "idle" but does not narrow the vote: a pose nearest to a class the caller does not
    // use ("a") is not forced into the one it uses ("b").
    NameSet used{"b"};
    EXPECT_EQ(*c.classify(pose_with_knee(0), "no_equipment", &used), (VoteMap{{"a", 7}, {"b", 3}}));
    // The set is changed through the pointer, so callers see the added name after the call.
    EXPECT_TRUE(used.contains("idle"));
    NameSet none;
    EXPECT_EQ(*c.classify(pose_with_knee(0), "no_equipment", &none), (VoteMap{{"a", 7}, {"b", 3}}));
    // An empty set is not the same as a null pointer: it still gains the name.
    EXPECT_EQ(none, NameSet{"idle"});
    // A mode folder without samples gives an empty map.
    std::filesystem::remove_all(_dir / "equipment");
    // The folder is created again because an absent one would stop the loading; an empty one is
    // allowed.
    std::filesystem::create_directories(_dir / "equipment");
    const PoseClassification empty(_dir, std::nullopt);
    // The result holds a value, an empty map. That differs from the pose below, which cannot be
    // embedded and gives no value.
    EXPECT_TRUE(empty.classify(pose_with_knee(0), "equipment", &used)->empty());
    // A pose without size is not classified.
    EXPECT_FALSE(c.classify(LandmarkArray(38, LandmarkRow{3.f, 3.f, 3.f}), "no_equipment", nullptr));
}

TEST(PoseClassificationDistance, ZWeighsAFifth) {
    Embedding a{}, bz{}, bx{};
    for (auto& r : bz) r[2] = 1.f;
    for (auto& r : bx) r[0] = 1.f;
    EXPECT_DOUBLE_EQ(PoseClassification::distance(a, a), 0.0);
    // Each of the 19 rows differs by 1 in z, weighted 0.2 and then squared to 0.04. The root of 19
    // * 0.04 is about 0.87, against about 4.36 for the same difference in x.
    EXPECT_NEAR(PoseClassification::distance(a, bz), std::sqrt(19 * 0.04), 1e-6);
    EXPECT_NEAR(PoseClassification::distance(a, bx), std::sqrt(19.0), 1e-6);
}

}  // namespace
}  // namespace gestrel
