/*
 * Checks the path of a camera frame through the eye networks: face rows become regions, regions
 * become crops, crops become channels-first input arrays, and network answers become landmarks,
 * head angles and a gaze vector. Fake networks with scripted answers stand in for real models, and
 * some of them also record the inputs they receive. The wrappers share one order of calls: deploy
 * reserves request slots, start_async fills them, and a getter collects the results. The remaining
 * tests cover frame mirroring, the check of a network's tensors at load, the request queue itself,
 * and the eye boxes cut around landmark pairs.
 */
#include "eye_module/eye_networks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>

#include "config/errors.hpp"
#include "eye_module/eye_chain.hpp"
#include "eye_module/face_regions.hpp"
#include "eye_module/network_queue.hpp"
#include "eye_module/result_records.hpp"
#include "fake_network.hpp"

namespace gestrel::test {
namespace {

FaceResult face(std::vector<float> row) { return FaceResult(row); }

TEST(FaceResult, RowResizeRescaleClip) {
    // The last four values are two corners, not a position and a size: 0.25, 0.5 is the top left
    // and 0.75, 1.0 the bottom right. The size is therefore 0.5 x 0.5, which becomes 320 x 240 on
    // a 640 x 480 frame.
    FaceResult f = face({0, 1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f});
    EXPECT_EQ(f.image_id, 0);
    EXPECT_EQ(f.label, 1);
    EXPECT_FLOAT_EQ(f.confidence, 0.9f);
    f.rescale_roi();
    EXPECT_EQ(f.position, (std::array<float, 2>{0.25f, 0.5f}));
    f.resize_roi(640, 480);
    EXPECT_EQ(f.position, (std::array<float, 2>{160, 240}));
    EXPECT_EQ(f.size, (std::array<float, 2>{320, 240}));
    // Growth is around the centre: 320 x 1.15 = 368 adds 48 columns, so x moves back by 24 to 136;
    // 240 x 1.15 = 276 adds 36 rows, so y moves back by 18 to 222.
    f.rescale_roi(1.15);
    EXPECT_NEAR(f.position[0], 136, 1e-3);
    EXPECT_NEAR(f.position[1], 222, 1e-3);
    EXPECT_NEAR(f.size[0], 368, 1e-3);
    EXPECT_NEAR(f.size[1], 276, 1e-3);
    const auto before = f.position;
    // The region ends at row 222 + 276 = 498, below the frame, yet clip leaves it alone because
    // 222 and 276 are each within 0 to 480.
    f.clip(640, 480);
    EXPECT_EQ(f.position, before) << "the size is bounded by the frame, not by the room left";

    FaceResult out = face({0, 1, 0.9f, 0, 0, 0, 0});
    // Position and size are limited separately to 0 through the frame's extent: -10 becomes 0, 500
    // becomes 480, 700 becomes 640 and -5 becomes 0.
    out.position = {-10, 500};
    out.size = {700, -5};
    out.clip(640, 480);
    EXPECT_EQ(out.position, (std::array<float, 2>{0, 480}));
    EXPECT_EQ(out.size, (std::array<float, 2>{640, 0}));
    FaceResult damaged = face({0, 1, 0.9f, 0, 0, 0, 0});
    damaged.position = {std::numeric_limits<float>::quiet_NaN(), 5};
    damaged.size = {std::numeric_limits<float>::quiet_NaN(), 1e30f};
    damaged.clip(640, 480);
    EXPECT_EQ(damaged.position, (std::array<float, 2>{0, 5})) << "NaN counts as 0";
    EXPECT_EQ(damaged.size, (std::array<float, 2>{0, 480}));

    // Labels arrive as floats and are cut toward zero, so -1.9 gives -1; rounding down would give
    // -2.
    EXPECT_EQ(face({0, 1.9f, 0, 0, 0, 0, 0}).label, 1);
    EXPECT_EQ(face({0, -1.9f, 0, 0, 0, 0, 0}).label, -1);
    // A row needs seven values; this one has six.
    EXPECT_THROW(face({0, 1, 0.9f, 0.1f, 0.1f, 0.2f}), ValueError);
}

TEST(ResultRecords, HeadAnglesAndFacialPoints) {
    // Each tensor is given as a shape followed by its data. The y angle fills head_position_x, p
    // fills head_position_y and r fills head_position_z, and leaving one out is a KeyError.
    const HeadResult head(
        {{"angle_y_fc", {{1, 1}, {10}}}, {"angle_p_fc", {{1, 1}, {-5}}}, {"angle_r_fc", {{1, 1}, {2}}}});
    EXPECT_EQ(head.head_position_x, 10);
    EXPECT_EQ(head.head_position_y, -5);
    EXPECT_EQ(head.head_position_z, 2);
    EXPECT_THROW(HeadResult({{"angle_y_fc", {{1, 1}, {10}}}}), KeyError);

    std::vector<LandMarkResult::Point> pts;
    for (int i = 0; i < 35; ++i) pts.push_back({i * 0.01f, i * 0.02f});
    const LandMarkResult l(pts);
    EXPECT_EQ(l.left_eye, pts[0]);
    EXPECT_EQ(l.right_lip_corner, pts[4]);
    EXPECT_EQ(l[34], pts[34]);
    EXPECT_THROW(l[35], ValueError);
    const auto arr = l.get_array();
    ASSERT_EQ(arr.size(), 35u);
    // The expected value goes through float first because the points are stored as floats. The
    // double 0.06 differs from 0.06f by far more than EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(arr[3][1], static_cast<double>(0.06f));
    EXPECT_THROW(LandMarkResult({{0, 0}, {1, 1}}), ValueError);
}

// The parts of a frame mirrored on demand are those of the whole frame mirrored, for regions inside it,
// across its edges, overlapping and repeated, and the whole after parts; a new frame starts afresh.
TEST(FaceRegions, AFrameMirroredInPartsHoldsTheWholeMirrorWhereAsked) {
    MirroredFrame mirror;
    // The second round reuses the mirror with new random pixels, so anything left over from the
    // first frame would show up as a difference.
    for (int round = 0; round < 2; ++round) {
        cv::Mat frame(480, 640, CV_8UC3);
        cv::randu(frame, 0, 255);
        cv::Mat want;
        cv::flip(frame, want, 1);
        mirror.reset(frame);
        for (const cv::Rect& r : {cv::Rect(100, 50, 200, 240), cv::Rect(150, 100, 40, 30), cv::Rect(-30, 400, 90, 200),
                                  cv::Rect(600, 0, 100, 10), cv::Rect(100, 50, 200, 240)}) {
            SCOPED_TRACE(::testing::PrintToString(r));
            // Only the part inside the frame can be compared: (-30, 400, 90, 200) shrinks to (0,
            // 400, 60, 80), and (600, 0, 100, 10) to 40 columns.
            const cv::Rect in = r & cv::Rect(0, 0, 640, 480);
            // The returned image has the full frame size, but only the requested region is
            // promised to be mirrored, so the comparison stays within it.
            const cv::Mat& m = mirror.with(r);
            ASSERT_EQ(m.size(), frame.size());
            EXPECT_EQ(cv::norm(m(in), want(in), cv::NORM_INF), 0);
        }
        EXPECT_EQ(cv::norm(mirror.whole(), want, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(mirror.with(cv::Rect(10, 10, 5, 5)), want, cv::NORM_INF), 0) << "whole stays whole";
    }
    const cv::Mat frame(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
    mirror.reset(frame);
    EXPECT_EQ(mirror.image().size(), frame.size()) << "the size before any pixel is asked for";
}

TEST(FaceRegions, CutsAreTruncatedAndClippedToTheImage) {
    cv::Mat image(480, 640, CV_8UC3);
    cv::randu(image, 0, 255);
    struct Case {
        std::array<float, 2> position, size;
        cv::Rect expected;  // empty: no pixels
    };
    // In the first case the right edge lies at -10.5 + 50 = 39.5, which leaves columns 0 to 38,
    // and rows 20.2 to 60.2 give 40 rows from 20. The second loses what lies past 640 and 480. The
    // third starts one column past the last, and the fourth has a negative width.
    const std::vector<Case> cases = {
        {{-10.5f, 20.2f}, {50, 40}, cv::Rect(0, 20, 39, 40)},
        {{600, 450}, {100, 100}, cv::Rect(600, 450, 40, 30)},
        {{640, 10}, {20, 20}, cv::Rect()},
        {{700, -50}, {-5, 10}, cv::Rect()},
    };
    for (const Case& c : cases) {
        FaceResult f = face({0, 1, 1, 0, 0, 0, 0});
        f.position = c.position;
        f.size = c.size;
        const cv::Mat crop = cut_roi(image, f);
        // A region without pixels must give exactly the rectangle 0, 0, 0, 0, not merely one whose
        // width or height is zero.
        EXPECT_EQ(roi_rect(image.size(), f), c.expected);
        if (c.expected.empty()) {
            EXPECT_TRUE(crop.empty());
            continue;
        }
        ASSERT_EQ(crop.size(), c.expected.size());
        EXPECT_EQ(cv::norm(crop, image(c.expected), cv::NORM_INF), 0);
    }
    EXPECT_TRUE(cut_rois(image, {}).empty());

    const NdArray same = resize_input(image(cv::Rect(0, 0, 60, 60)), {1, 3, 60, 60});
    EXPECT_EQ(same.shape, (std::vector<std::int64_t>{1, 3, 60, 60}));
    EXPECT_EQ(same.data[0], image.at<cv::Vec3b>(0, 0)[0]);
    // Index 3600 + 61 is channel 1, row 1, column 1: one plane holds 60 x 60 = 3600 values, and 61
    // = 1 x 60 + 1.
    EXPECT_EQ(same.data[3600 + 61], image.at<cv::Vec3b>(1, 1)[1]) << "channels first, values unscaled";
    // This crop is 90 wide and 120 high, so fitting it to 60 x 60 gives up its aspect ratio.
    const NdArray small = resize_input(image(cv::Rect(0, 0, 90, 120)), {1, 3, 60, 60});
    EXPECT_EQ(small.data.size(), 3u * 60 * 60);
    EXPECT_THROW(resize_input(cv::Mat(), {1, 3, 60, 60}), ValueError) << "an empty crop";
    // The target must have four dimensions, and the first two multiply to the channels it needs: 2
    // x 3 = 6 and 1 x 1 = 1 both fail against the frame's 3.
    const std::pair<std::vector<std::int64_t>, std::string> refused[] = {
        {{3, 60, 60}, "Expected a frame with 3 dimensions, but got 4"},
        {{1, 1, 3, 60, 60}, "Expected a frame with 5 dimensions, but got 4"},
        {{2, 3, 60, 60}, "Target shape 2x3x60x60 needs 6 channels, the frame has 3"},
        {{1, 1, 60, 60}, "Target shape 1x1x60x60 needs 1 channels, the frame has 3"},
    };
    for (const auto& [shape, text] : refused) {
        try {
            resize_input(image, shape);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

// A network read from a user's file is checked once, at load, against what its wrapper reads of it: a
// renamed or reshaped tensor is refused naming the file and the tensor, instead of failing every frame.
TEST(EyeNetworkFiles, InterfacesAreCheckedAtLoadNamingTheFileAndTheTensor) {
    using Ports = std::vector<PortInfo>;
    struct Case {
        const char* what;
        const NetworkInterface& need;
        Ports inputs, outputs;
        std::string message;  // after "The network <file> does not fit: "; empty: loads
    };
    const Ports eyes = {
        {"left_eye_image", {1, 3, 60, 60}}, {"right_eye_image", {1, 3, 60, 60}}, {"head_pose_angles", {1, 3}}};
    const Ports angles = {{"angle_y_fc", {1, 1}}, {"angle_p_fc", {1, 1}}, {"angle_r_fc", {1, 1}}};
    // A question mark in a message stands for a dimension of any size. The landmarks case
    // complains about the shape of "align" and not about a missing name, so that output may have
    // any name, while gaze and head pose outputs are looked up by theirs.
    const Case cases[] = {
        {"the shipped gaze network", GazeEstimator::interface(), eyes, {{"gaze_vector", {1, 3}}}, ""},
        {"a renamed gaze output",
         GazeEstimator::interface(),
         eyes,
         {{"gaze", {1, 3}}},
         "output \"gaze_vector\" is missing (its outputs: gaze)"},
        {"two head angles",
         GazeEstimator::interface(),
         {{"left_eye_image", {1, 3, 60, 60}}, {"right_eye_image", {1, 3, 60, 60}}, {"head_pose_angles", {1, 2}}},
         {{"gaze_vector", {1, 3}}},
         "input \"head_pose_angles\" has the shape 1x2, 1x3 is needed"},
        {"larger eye images",
         GazeEstimator::interface(),
         {{"left_eye_image", {1, 3, 64, 64}}, {"right_eye_image", {1, 3, 60, 60}}, {"head_pose_angles", {1, 3}}},
         {{"gaze_vector", {1, 3}}},
         "input \"left_eye_image\" has the shape 1x3x64x64, 1x3x60x60 is needed"},
        {"the shipped face detector",
         FaceDetector::interface(),
         {{"data", {1, 3, 300, 300}}},
         {{"detection_out", {1, 1, 200, 7}}},
         ""},
        {"face rows of 5",
         FaceDetector::interface(),
         {{"data", {1, 3, 300, 300}}},
         {{"detection_out", {1, 1, 200, 5}}},
         "output \"detection_out\" has the shape 1x1x200x5, 1x1x?x7 is needed"},
        {"a grey face detector",
         FaceDetector::interface(),
         {{"data", {1, 1, 300, 300}}},
         {{"detection_out", {1, 1, 200, 7}}},
         "input \"data\" has the shape 1x1x300x300, 1x3x?x? is needed"},
        {"no input at all",
         FaceDetector::interface(),
         {},
         {{"detection_out", {1, 1, 200, 7}}},
         "it has no input (its inputs: none)"},
        {"the shipped head pose network", HeadPosEstimator::interface(), {{"data", {1, 3, 60, 60}}}, angles, ""},
        {"no roll",
         HeadPosEstimator::interface(),
         {{"data", {1, 3, 60, 60}}},
         {{"angle_y_fc", {1, 1}}, {"angle_p_fc", {1, 1}}},
         "output \"angle_r_fc\" is missing (its outputs: angle_y_fc, angle_p_fc)"},
        {"landmarks as a grid",
         LandmarksDetector::interface(),
         {{"data", {1, 3, 60, 60}}},
         {{"align", {1, 70, 1, 1}}},
         "output \"align\" has the shape 1x70x1x1, 1x? is needed"},
    };
    // The path need not exist, because the replaced reader ignores it; it matters only as text in
    // the message.
    const std::filesystem::path file = "/models/eye/public/mine/net.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader captures the case by reference, so it is valid only during this pass of the
        // loop and is replaced on the next.
        set_network_reader([&c](const std::filesystem::path&, const std::filesystem::path&, const std::string&,
                                const NetworkPlacement&) {
            // The answer can be empty since these checks look at the declared ports, not at
            // results.
            return std::make_unique<FakeNetwork>(c.inputs, c.outputs, [](const NamedArrays&) { return NamedArrays{}; });
        });
        if (c.message.empty()) {
            EXPECT_NO_THROW(ie_module::load_iecore("CPU", file, c.need));
            continue;
        }
        // The exact text is part of the contract, which EXPECT_THROW alone could not compare.
        try {
            ie_module::load_iecore("CPU", file, c.need);
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "The network " + file.string() + " does not fit: " + c.message);
        }
    }
    // Without this, later tests in the same process would load through a reader that refers to a
    // case already destroyed.
    set_network_reader(nullptr);
}

TEST(NetworkQueue, CapacityCollectionAndClearing) {
    int calls = 0;
    // The fake echoes its input under the output name and counts its runs, so a refused request
    // can be told from one that ran.
    auto [net, received] = fake_network({{"in", {1}}}, {{"out", {1}}}, [&calls](const NamedArrays& in) {
        ++calls;
        return NamedArrays{{"out", in.at("in")}};
    });
    ie_module::Module queue(std::move(net));
    EXPECT_FALSE(queue.enqueue({{"in", {{1}, {1}}}})) << "not deployed: capacity 0";
    EXPECT_EQ(calls, 0);
    queue.deploy();
    EXPECT_TRUE(queue.enqueue({{"in", {{1}, {1}}}}));
    EXPECT_FALSE(queue.enqueue({{"in", {{1}, {2}}}})) << "full";
    // Statistics appear only once results have been collected, which is why the same call is
    // repeated after get_outputs.
    EXPECT_TRUE(queue.get_performance_stats().empty());
    auto outputs = queue.get_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].at("out").data, std::vector<float>{1});
    EXPECT_EQ(queue.get_performance_stats().size(), 1u);
    EXPECT_EQ(queue.get_outputs().size(), 1u) << "a second collection returns the same results";
    // Deploying again also discards the earlier request: the two that follow give two outputs, not
    // three.
    queue.deploy(3);
    queue.enqueue({{"in", {{1}, {1}}}});
    queue.enqueue({{"in", {{1}, {2}}}});
    outputs = queue.get_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].at("out").data, std::vector<float>{2}) << "in start order";
    queue.clear();
    EXPECT_TRUE(queue.get_outputs().empty());
}

TEST(FaceDetector, ThresholdEndsTheRowsAndRegionsGrowAndClip) {
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0));
    struct Case {
        std::vector<std::vector<float>> rows;
        double threshold;
        std::size_t regions;
    };
    // Reading stops at the first row below the threshold, so a 0.9 after a 0.3 is lost, and so is
    // the 0.8 in the second case. The third case uses 0.4f on both sides to make them exactly
    // equal, which counts as accepted. In the last, differing image ids and labels filter nothing.
    const std::vector<Case> cases = {
        {{{0, 1, 0.3f, 0, 0, 1, 1}, {0, 1, 0.9f, 0, 0, 1, 1}}, 0.4, 0},
        {{{0, 1, 0.9f, 0, 0, 1, 1}, {0, 1, 0.7f, 0, 0, 1, 1}, {0, 1, 0.3f, 0, 0, 1, 1}, {0, 1, 0.8f, 0, 0, 1, 1}},
         0.4,
         2},
        {{{0, 1, 0.4f, 0, 0, 1, 1}}, 0.4f, 1},
        {{{3, 7, 0.0f, 0, 0, 1, 1}, {5, 2, 0.0f, 0, 0, 1, 1}}, 0.0, 2},
    };
    for (const Case& c : cases) {
        FaceDetector detector(fake_face_network(c.rows), c.threshold, 1.15);
        detector.deploy();
        detector.start_async(frame);
        EXPECT_EQ(detector.get_roi_proposals(frame).size(), c.regions);
    }
    // The first row spans 560 to 640 and 360 to 480, so 80 x 120 grows to 92 x 138 and starts at
    // 554, 351. The second grows from 160 x 240 to 184 x 276; its corner at -12, -18 is moved to
    // 0, 0 without shortening the size.
    FaceDetector detector(
        fake_face_network({{0, 1, 0.95f, 0.875f, 0.75f, 1.0f, 1.0f}, {0, 1, 0.95f, 0, 0, 0.25f, 0.5f}}), 0.4, 1.15);
    detector.deploy();
    detector.start_async(frame);
    const auto regions = detector.get_roi_proposals(frame);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_NEAR(regions[0].position[0], 554, 1e-3);
    EXPECT_NEAR(regions[0].position[1], 351, 1e-3);
    EXPECT_NEAR(regions[0].size[0], 92, 1e-3);
    EXPECT_NEAR(regions[0].size[1], 138, 1e-3);
    EXPECT_EQ(regions[1].position, (std::array<float, 2>{0, 0}));
    EXPECT_NEAR(regions[1].size[0], 184, 1e-3);
    EXPECT_NEAR(regions[1].size[1], 276, 1e-3);
}

TEST(RegionNetworks, OneRequestPerRegionUpToTheFreeSlots) {
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0));
    FaceResult a = face({0, 1, 1, 0, 0, 0, 0}), b = a;
    a.position = {10, 10};
    a.size = {100, 100};
    b.position = {300, 200};
    b.size = {80, 120};
    int request = 0;
    // Values encode their request: the first answers 100 to 109, the second 200 to 209. Ten values
    // make five points, although the port declares 70.
    auto landmark_answer = [&request](const NamedArrays&) {
        ++request;
        NdArray out{{1, 10}, {}};
        for (int i = 0; i < 10; ++i) out.data.push_back(static_cast<float>(request * 100 + i));
        return NamedArrays{{"align_fc3", out}};
    };
    auto [net1, received1] = fake_network({{"data", {1, 3, 60, 60}}}, {{"align_fc3", {1, 70}}}, landmark_answer);
    LandmarksDetector one_slot(std::move(net1));
    one_slot.deploy(1);
    // Two regions meet one slot, so only the first is sent and the second is dropped without an
    // error.
    one_slot.start_async(frame, {a, b});
    const auto one = one_slot.get_landmarks();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(received1->size(), 1u);
    EXPECT_EQ(received1->front().at("data").shape, (std::vector<std::int64_t>{1, 3, 60, 60}));
    EXPECT_EQ(one[0].size(), 5u);
    EXPECT_EQ(one[0].right_eye, (LandMarkResult::Point{102, 103})) << "x0, y0, x1, y1 ... become rows";

    // Restarting the count makes the first answer begin at 100 again, so the second region's left
    // eye must be 200, 201.
    request = 0;
    auto [net3, received3] = fake_network({{"data", {1, 3, 60, 60}}}, {{"align_fc3", {1, 70}}}, landmark_answer);
    LandmarksDetector three_slots(std::move(net3));
    three_slots.deploy(3);
    three_slots.start_async(frame, {a, b});
    const auto two = three_slots.get_landmarks();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].left_eye, (LandMarkResult::Point{200, 201}));
    // Clearing frees the slots and drops old results; otherwise the empty region list would still
    // return the previous landmarks.
    three_slots.clear();
    three_slots.start_async(frame, {});
    EXPECT_TRUE(three_slots.get_landmarks().empty());

    // Only one output is declared, which construction accepts because the interface is checked
    // when a file is loaded. The answer still carries all three angles that HeadResult needs.
    auto [hnet, hreceived] = fake_network({{"data", {1, 3, 60, 60}}}, {{"angle_y_fc", {1, 1}}}, [](const NamedArrays&) {
        return NamedArrays{
            {"angle_y_fc", {{1, 1}, {10}}}, {"angle_p_fc", {{1, 1}, {-5}}}, {"angle_r_fc", {{1, 1}, {2}}}};
    });
    HeadPosEstimator head(std::move(hnet));
    head.deploy();
    EXPECT_THROW(head.get_head_position(), ValueError) << "no request started";
    head.start_async(frame, {a});
    EXPECT_EQ(head.get_head_position().head_position_y, -5);

    FaceResult outside = a;
    // Column 700 is past the frame's 640, so the crop has no pixels.
    outside.position = {700, 10};
    EXPECT_THROW(head.start_async(frame, {outside}), ValueError) << "an empty crop starts nothing";
}

TEST(GazeEstimator, InputsAreNamedResizedAndChannelsFirst) {
    auto [net, received] = fake_network(
        {{"left_eye_image", {1, 3, 60, 60}}, {"right_eye_image", {1, 3, 60, 60}}, {"head_pose_angles", {1, 3}}},
        {{"gaze_vector", {1, 3}}}, [](const NamedArrays&) {
            return NamedArrays{{"gaze_vector", {{1, 3}, {0.1f, 0.2f, -0.9f}}}};
        });
    GazeEstimator gaze(std::move(net));
    gaze.deploy();
    // The crops have different sizes and one constant colour each, so resizing keeps the values
    // and each channel can be recognised in the input.
    const cv::Mat right(24, 40, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat left(30, 30, CV_8UC3, cv::Scalar(7, 8, 9));
    // The order is head angles, right eye, left eye. The distinct colours would reveal swapped
    // eyes.
    gaze.start_async({10, -5, 2}, right, left);
    gaze.start_async({0, 0, 0}, right, left);  // one slot: starts nothing
    const auto out = gaze.get_gaze_vector();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(received->size(), 1u);
    const NamedArrays& in = received->front();
    EXPECT_EQ(in.at("head_pose_angles").data, (std::vector<float>{10, -5, 2}));
    EXPECT_EQ(in.at("right_eye_image").shape, (std::vector<std::int64_t>{1, 3, 60, 60}));
    EXPECT_EQ(in.at("right_eye_image").data[0], 1);
    // Planes are 3600 values long, so 3600 * 2 is the first value of channel 2, and index 3600
    // below is the first of channel 1.
    EXPECT_EQ(in.at("right_eye_image").data[3600 * 2], 3);
    EXPECT_EQ(in.at("left_eye_image").data[3600], 8);
    EXPECT_THROW(gaze.start_async({0, 0, 0}, cv::Mat(), left), ValueError);
}

TEST(MouseController, EyeBoxesAndCrops) {
    struct Case {
        std::array<double, 2> p1, p2;
        std::array<int, 4> box;
    };
    // The side is 1.8 times the distance between the points, cut to an integer, and the box is
    // centred on their midpoint. For (200, 150) and (230, 160) the distance is 31.6, the side 56,
    // and the corner 215 - 28 = 187 and 155 - 28 = 127. Corners are cut toward zero: (0, 0) and
    // (3, 4) give side 9 and y = 2 - 4.5 = -2.5, hence -2. Equal points give side 0.
    const std::vector<Case> cases = {
        {{10, 20}, {30, 20}, {2, 2, 36, 36}}, {{200, 150}, {230, 160}, {187, 127, 56, 56}},
        {{0, 0}, {1, 1}, {0, 0, 2, 2}},       {{0, 0}, {3, 4}, {-3, -2, 9, 9}},
        {{5, 7}, {5, 7}, {5, 7, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(MouseController::createEyeBoundingBox(c.p1, c.p2), c.box);
    // Points a damaged landmark model gives make an empty box (no integer out of range, no crop).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third pair has an ordinary midpoint of 0, but its side of 3.6e12 does not fit an int, so
    // checking the midpoint alone would not be enough.
    for (const auto& [p1, p2] : std::vector<std::pair<std::array<double, 2>, std::array<double, 2>>>{
             {{nan, 20}, {30, 20}},
             {{10, 20}, {30, 1e30}},
             {{-1e12, 0}, {1e12, 0}},
             {{std::numeric_limits<double>::infinity(), 0}, {0, 0}}}) {
        EXPECT_EQ(MouseController::createEyeBoundingBox(p1, p2), (std::array<int, 4>{0, 0, 0, 0}));
    }

    cv::Mat frame(480, 640, CV_8UC3);
    cv::randu(frame, 0, 255);
    FaceResult f = face({0, 1, 1, 0, 0, 0, 0});
    f.position = {100, 50};
    f.size = {200, 240};
    // Points 0, 1 at (150, 140) and (200, 140); points 2, 3 at (225, 140) and (275, 140).
    const LandMarkResult l({{0.25f, 0.375f}, {0.5f, 0.375f}, {0.625f, 0.375f}, {0.875f, 0.375f}, {0.5f, 0.625f}});
    const auto crops = MouseController::landmarkPostProcessing(l, {f}, frame);
    ASSERT_TRUE(crops);
    // The points are 50 apart, so the side is 90 and the box is [205, 95, 90, 90].
    const auto second = MouseController::createEyeBoundingBox({225, 140}, {275, 140});
    EXPECT_EQ(cv::norm(crops->first, frame(cv::Rect(second[0], second[1], second[2], second[3])), cv::NORM_INF), 0)
        << "the first crop is around points 2 and 3";
    EXPECT_EQ(crops->second.size(), cv::Size(90, 90));

    // An eye box starting left of the frame is clipped to it, not wrapped around.
    // Points 0, 1 at (-10, 140) and (40, 140): the box [-30, 95, 90, 90] keeps columns 0 to 59.
    f.position = {-60, 50};
    const auto clipped = MouseController::landmarkPostProcessing(l, {f}, frame);
    ASSERT_TRUE(clipped);
    ASSERT_EQ(clipped->second.size(), cv::Size(60, 90));
    EXPECT_EQ(cv::norm(clipped->second, frame(cv::Rect(0, 95, 60, 90)), cv::NORM_INF), 0);
    // Boxes wholly outside the frame: no crops.
    f.position = {-500, 50};
    EXPECT_FALSE(MouseController::landmarkPostProcessing(l, {f}, frame));
}

}  // namespace
}  // namespace gestrel::test
