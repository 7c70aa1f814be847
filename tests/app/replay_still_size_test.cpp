// Stills and videos too large for a frame are refused by the size their headers give, before anything is
// decoded: a 16000x16000 picture costs nothing but its refusal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "config/errors.hpp"
#include "replay/replay_capture.hpp"
#include "replay/still_size.hpp"
#include "support/memory_bound.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;
using replay::ReplaySource;

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}
void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
}

// The message of a replay refused at its opening; empty when it opened.
std::string refusal(const fs::path& source) {
    try {
        ReplaySource::open(source, ReplaySource::Pace::lockstep);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// Each kind of still, written by OpenCV at 37x23, and the same headers made to say 16000x16000 (or a side
// just past the bound): the size is read from the header, and a replay of the large ones is refused.
TEST(ReplayStillSize, TheHeaderGivesTheSizeAndLargeStillsAreRefusedUndecoded) {
    TempDataDir dir;
    const cv::Mat small(23, 37, CV_8UC3, cv::Scalar(10, 120, 200));
    struct Case {
        const char* ext;
        // Makes the file's header say width x height.
        void (*resize)(std::string& bytes, std::uint32_t width, std::uint32_t height);
    };
    const Case cases[] = {
        {".png",
         [](std::string& b, std::uint32_t w, std::uint32_t h) {
             put_big_endian(b, 16, w, 4);
             put_big_endian(b, 20, h, 4);
         }},
        {".jpg",
         [](std::string& b, std::uint32_t w, std::uint32_t h) {
             const std::size_t sof = b.find("\xFF\xC0");
             ASSERT_NE(sof, std::string::npos);
             put_big_endian(b, sof + 5, h, 2);
             put_big_endian(b, sof + 7, w, 2);
         }},
        {".bmp",
         [](std::string& b, std::uint32_t w, std::uint32_t h) {
             for (int i = 0; i < 4; ++i) {
                 b[18 + static_cast<std::size_t>(i)] = static_cast<char>((w >> (8 * i)) & 0xFF);
                 b[22 + static_cast<std::size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xFF);
             }
         }},
        {".ppm",
         [](std::string& b, std::uint32_t w, std::uint32_t h) {
             const std::size_t end = b.find("255\n");
             b = "P6\n# a comment\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + b.substr(end);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const fs::path file = dir / (std::string("still") + c.ext);
        ASSERT_TRUE(cv::imwrite(file.string(), small));
        const std::optional<replay::StillSize> size = replay::still_size(file);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 37);
        EXPECT_EQ(size->height, 23);
        EXPECT_EQ(refusal(file), "");
        const std::string intact = bytes_of(file);
        struct Large {
            std::uint32_t width, height;
        };
        for (const Large large :
             {Large{16000, 16000}, Large{replay::kMaxFrameSide + 1, 23}, Large{37, replay::kMaxFrameSide + 1}}) {
            std::string bytes = intact;
            c.resize(bytes, large.width, large.height);
            write_bytes(file, bytes);
            const std::string says = "The image " + file.string() + " is " + std::to_string(large.width) + "x" +
                                     std::to_string(large.height) +
                                     " pixels; frames may be at most 4096 pixels on either side (scale it down first)";
            EXPECT_EQ(refusal(file), says) << "as the video";
            const fs::path folder = dir / "folder";
            fs::create_directories(folder);
            fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing);
            EXPECT_EQ(refusal(folder),
                      "The image " + (folder / file.filename()).string() + says.substr(says.find(" is ")))
                << "in a folder of stills";
            fs::remove_all(folder);
        }
        // At the bound: accepted by its header.
        std::string bytes = intact;
        c.resize(bytes, replay::kMaxFrameSide, replay::kMaxFrameSide);
        write_bytes(file, bytes);
        ASSERT_TRUE(replay::still_size(file));
        EXPECT_EQ(replay::still_size(file)->width, replay::kMaxFrameSide);
        fs::remove(file);
    }
    // A file named as a still whose header is none of these is not handed to a decoder.
    write_bytes(dir / "other.png", "GIF89a........");
    EXPECT_EQ(refusal(dir / "other.png"), "The image " + (dir / "other.png").string() +
                                              " is no PNG, JPEG, BMP or PPM file whose size its header gives, so it "
                                              "is not read");
}

// A real 16000x16000 still (a PPM of black pixels, sparse on disk) would take 768 MB decoded: under an
// address-space limit of a quarter gigabyte more than now, the replay is refused, as the refusal.
TEST(ReplayStillSize, AHugeStillIsRefusedWithoutItsPixelsBeingMade) {
    GESTREL_RELEASE_STAGE_ONLY();
    TempDataDir dir;
    const fs::path file = dir / "huge.ppm";
    const std::string header = "P6\n16000 16000\n255\n";
    write_bytes(file, header);
    fs::resize_file(file, header.size() + std::uintmax_t{16000} * 16000 * 3);
    const auto refused_within_bound = [&] {
        test::bound_address_space(std::uint64_t{256} << 20);
        const std::string said = refusal(file);
        std::_Exit(said.find("is 16000x16000 pixels; frames may be at most 4096") != std::string::npos ? 0 : 1);
    };
    EXPECT_EXIT(refused_within_bound(), ::testing::ExitedWithCode(0), "");
}

// A video whose frames are larger than the bound is refused by the size it reports, before a frame is read.
TEST(ReplayStillSize, AVideoOfFramesPastTheBoundIsRefused) {
    TempDataDir dir;
    const fs::path video = dir / "wide.avi";
    {
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0,
                               cv::Size(replay::kMaxFrameSide + 8, 16));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 2; ++i) writer.write(cv::Mat(16, replay::kMaxFrameSide + 8, CV_8UC3, cv::Scalar::all(90)));
    }
    EXPECT_EQ(refusal(video), "The video " + video.string() +
                                  " has frames of 4104x16 pixels; frames may be at most "
                                  "4096 pixels on either side (scale it down first)");
}

}  // namespace
}  // namespace gestrel::test
