// The virtual game controller on a real kernel device: a report sent through /dev/uinput is read back
// from the device's event node. Runs only where /dev/uinput is writable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/uinput_devices.hpp"
#include "support/eventually.hpp"

namespace gestrel::platform {
namespace {

// The event node whose device name is `name`; -1 when none appears (within the bound of a hang).
int open_event_node(const std::string& name) {
    const auto give_up = std::chrono::steady_clock::now() + gestrel::test::kHangLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        for (const auto& entry : std::filesystem::directory_iterator("/dev/input")) {
            if (entry.path().filename().string().rfind("event", 0) != 0) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0) continue;
            char device_name[256] = {};
            ::ioctl(fd, EVIOCGNAME(sizeof device_name - 1), device_name);
            if (name == device_name) return fd;
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

TEST(UinputGamepadDevice, ReportReadsBackThroughTheEventNode) {
    if (!UinputDevice::available()) {
        GTEST_SKIP() << "/dev/uinput is missing or not writable on this machine: no virtual controller can be made";
    }
    UinputGamepad pad;
    ASSERT_TRUE(pad.open());
    const int fd = open_event_node("Gestrel Xbox 360 pad");
    ASSERT_GE(fd, 0) << "the device did not appear under /dev/input";
    XusbReport report;
    report.wButtons = XUSB_GAMEPAD_A | XUSB_GAMEPAD_DPAD_LEFT;
    report.sThumbLX = -12000;
    report.sThumbLY = 20000;
    report.bRightTrigger = 200;
    ASSERT_TRUE(pad.send(report));
    std::map<std::pair<int, int>, int> last;  // (type, code) -> value
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
        input_event ev{};
        while (::read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) last[{ev.type, ev.code}] = ev.value;
    }
    ::close(fd);
    EXPECT_EQ((last[{EV_KEY, BTN_A}]), 1);
    EXPECT_EQ((last[{EV_ABS, ABS_HAT0X}]), -1);
    EXPECT_EQ((last[{EV_ABS, ABS_X}]), -12000);
    EXPECT_EQ((last[{EV_ABS, ABS_Y}]), -20000) << "the device's y axis grows downwards";
    EXPECT_EQ((last[{EV_ABS, ABS_RZ}]), 200);
}

}  // namespace
}  // namespace gestrel::platform
