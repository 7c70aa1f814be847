#pragma once
// Scripted capture devices by index, for camera and facade tests. Frame k of a device carries k in the
// first pixel of its top row and a marker in its left column, so tests can tell frames and
// orientation apart after the camera's mirroring.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "camera/camera.hpp"

namespace gestrel::test {

struct FakeDevice {
    bool opens = true;
    int good_reads = -1;  // reads that deliver a frame before every read fails; -1: never fails
};

class FakeCameraBank {
public:
    FakeCameraBank(int width = 640, int height = 480) : _width(width), _height(height) {}

    void set_device(int index, FakeDevice device);
    // Later reads of the device fail (an unplugged camera).
    void unplug(int index);
    CaptureFactory factory();

    int opens(int index) const;
    int reads(int index) const;
    int releases(int index) const;  // of an open device

    // The counter and orientation written into a frame of this bank, as the camera hands it out.
    static int frame_number(const cv::Mat& mirrored);
    static bool mirrored_marker(const cv::Mat& mirrored);

private:
    friend class FakeCapture;
    struct Slot {
        FakeDevice device;
        int opens = 0;
        int reads = 0;
        int delivered = 0;
        int releases = 0;
        bool unplugged = false;
    };
    int _width;
    int _height;
    mutable std::mutex _mutex;
    std::map<int, Slot> _slots;
};

}  // namespace gestrel::test
