// The replay's lead-in: a dark, noisy room handed out before the recording, once, then the recording.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "replay/replay_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

TEST(ReplayLeadIn, ADarkNoisyRoomComesFirstThenTheRecording) {
    TempDataDir dir;
    const auto video = dir / "clip.avi";
    constexpr int kFrames = 6;
    {
        // The inner scope destroys the writer, which finishes the file before the replay opens it.
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kFrames; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(200, 180, 160)));
    }
    for (const double lead_in : {0.0, 2.0}) {
        SCOPED_TRACE(lead_in);
        auto source = replay::ReplaySource::open(video, replay::ReplaySource::Pace::lockstep, 25.0, false, 2, lead_in);
        // 2.0 s at 25 frames per second gives 50 lead-in frames; 0.0 gives none, so the first loop
        // below is skipped.
        const int lead = static_cast<int>(lead_in * 25.0);
        EXPECT_EQ(source->lead_in_frames(), lead);
        auto capture = source->factory()(0);
        std::vector<cv::Mat> frames;
        // Reads off the opening thread use the frames up, one per grant.
        std::thread reader([&] {
            cv::Mat frame;
            for (;;) {
                source->grant();
                if (!capture->read(frame)) break;
                // A cv::Mat copy shares its pixels, so without the clone a later read into the
                // same frame could overwrite those kept.
                frames.push_back(frame.clone());
            }
        });
        // The join comes before frames is used here, as nothing else guards it.
        reader.join();
        // With the lead-in this is 50 + 2 * 6 = 62 frames, without it 12; a wrong count stops the
        // test before the indexing below.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(lead + 2 * kFrames)) << "the lead-in once, the clip twice";
        for (int i = 0; i < lead; ++i) {
            const cv::Mat& f = frames[static_cast<std::size_t>(i)];
            ASSERT_EQ(f.size(), cv::Size(160, 120));
            cv::Scalar mean, spread;
            // One channel instead of three, so mean[0] and spread[0] cover the values of all
            // colours.
            cv::meanStdDev(f.reshape(1), mean, spread);
            EXPECT_NEAR(mean[0], 20.0, 1.5) << "frame " << i;
            EXPECT_NEAR(spread[0], 12.0, 1.5) << "frame " << i;
            if (i > 0) {
                // A single noisy picture repeated would give a difference of 0.
                EXPECT_GT(cv::norm(f, frames[static_cast<std::size_t>(i - 1)], cv::NORM_L1), 0.0) << "frame " << i;
            }
        }
        for (std::size_t i = static_cast<std::size_t>(lead); i < frames.size(); ++i) {
            // Channel 0 was written as 200; the margin allows for lossy MJPG, and a dark frame
            // near 20 cannot pass.
            EXPECT_NEAR(cv::mean(frames[i])[0], 200.0, 8.0) << "frame " << i;
        }
        // The index counts from 0 across lead-in and both loops: 61 or 11.
        EXPECT_EQ(source->last_index(), lead + 2 * kFrames - 1);
    }
}

}  // namespace
}  // namespace gestrel::test
