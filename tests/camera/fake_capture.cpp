/*
 * Scripted capture devices keep their state in the bank's slots, so a test can count reads or
 * break a device while a camera holds it. The factory settles at open time whether the device
 * opens; reads and releases of an opened device then work on the slot of its index under the
 * bank's mutex. The counters belong to the index and not to the device object, so frame numbers
 * run on when an index is opened again. Devices keep a reference to the bank, which must outlive
 * them.
 */
#include "camera/fake_capture.hpp"

namespace gestrel::test {

class FakeCapture final : public CaptureDevice {
public:
    FakeCapture(FakeCameraBank& bank, int index, bool open) : _bank(bank), _index(index), _open(open) {}
    bool is_open() const override { return _open; }
    void set_frame_size(int, int) override {}
    bool read(cv::Mat& frame) override {
        if (!_open) return false;
        std::lock_guard lock(_bank._mutex);
        auto& slot = _bank._slots[_index];
        ++slot.reads;
        if (slot.unplugged) return false;
        if (slot.device.good_reads >= 0 && slot.delivered >= slot.device.good_reads) return false;
        const int k = slot.delivered++;
        frame = cv::Mat::zeros(_bank._height, _bank._width, CV_8UC3);
        // The first two channels hold the low and high byte of k: frame 300 is stored as 44 and 1,
        // and frame_number gives back 44 + 256 * 1.
        frame.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<uchar>(k % 256), static_cast<uchar>(k / 256), 255);
        for (int y = 1; y < frame.rows; ++y) frame.at<cv::Vec3b>(y, 0) = cv::Vec3b(0, 0, 255);
        return true;
    }
    void release() override {
        if (_open) {
            std::lock_guard lock(_bank._mutex);
            ++_bank._slots[_index].releases;
        }
        _open = false;
    }

private:
    FakeCameraBank& _bank;
    int _index;
    bool _open;
};

void FakeCameraBank::set_device(int index, FakeDevice device) {
    std::lock_guard lock(_mutex);
    _slots[index].device = device;
}

void FakeCameraBank::unplug(int index) {
    std::lock_guard lock(_mutex);
    _slots[index].unplugged = true;
}

CaptureFactory FakeCameraBank::factory() {
    return [this](int index) -> std::unique_ptr<CaptureDevice> {
        std::lock_guard lock(_mutex);
        auto it = _slots.find(index);
        const bool exists = it != _slots.end() && it->second.device.opens;
        // Attempts on a scripted index count even when opens is false; an unknown index gets no
        // slot.
        if (it != _slots.end()) ++it->second.opens;
        return std::make_unique<FakeCapture>(*this, index, exists);
    };
}

int FakeCameraBank::opens(int index) const {
    std::lock_guard lock(_mutex);
    auto it = _slots.find(index);
    return it == _slots.end() ? 0 : it->second.opens;
}

int FakeCameraBank::releases(int index) const {
    std::lock_guard lock(_mutex);
    auto it = _slots.find(index);
    return it == _slots.end() ? 0 : it->second.releases;
}

int FakeCameraBank::reads(int index) const {
    std::lock_guard lock(_mutex);
    auto it = _slots.find(index);
    return it == _slots.end() ? 0 : it->second.reads;
}

int FakeCameraBank::frame_number(const cv::Mat& mirrored) {
    const auto px = mirrored.at<cv::Vec3b>(0, mirrored.cols - 1);
    return px[0] + 256 * px[1];
}

bool FakeCameraBank::mirrored_marker(const cv::Mat& mirrored) {
    return mirrored.at<cv::Vec3b>(mirrored.rows - 1, mirrored.cols - 1)[2] == 255 &&
           mirrored.at<cv::Vec3b>(mirrored.rows - 1, 0)[2] == 0;
}

}  // namespace gestrel::test
