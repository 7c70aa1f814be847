#pragma once
// The size of a still, read from its file's header before anything is decoded, so that a picture too large
// to decode is refused without its pixels ever being made.
#include <filesystem>
#include <optional>
#include <string>

namespace gestrel::replay {

// The most pixels a frame may have on either side; larger stills and videos are refused.
inline constexpr int kMaxFrameSide = 4096;

struct StillSize {
    long long width = 0;
    long long height = 0;
};

// The size a PNG, JPEG, BMP or PNM (PPM, PGM, PBM) file's header gives; none when the file is none of
// these or its header is cut short.
std::optional<StillSize> still_size(const std::filesystem::path& file);

// Throws ValueError naming the file unless its header gives a size of at most kMaxFrameSide on each side.
void check_still(const std::filesystem::path& file);

// Throws ValueError naming the video when its frames are larger than kMaxFrameSide on a side.
void check_video_frame_size(const std::filesystem::path& file, double width, double height);

}  // namespace gestrel::replay
