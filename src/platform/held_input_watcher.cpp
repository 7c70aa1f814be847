#include "platform/held_input_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace gestrel::platform {

namespace {

static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the marks are shared between processes");

xcb_extension_t g_xtest{"XTEST", 0};

// The XTEST FakeInput request (minor 2): one button or key event as if from the core devices.
struct FakeInput {
    std::uint8_t major = 0;
    std::uint8_t minor = 2;
    std::uint16_t length = 9;
    std::uint8_t type = 0;
    std::uint8_t detail = 0;
    std::uint8_t pad0[2] = {};
    std::uint32_t time = 0;
    std::uint32_t root = 0;
    std::uint8_t pad1[8] = {};
    std::int16_t root_x = 0, root_y = 0;
    std::uint8_t pad2[7] = {};
    std::uint8_t device = 0;
};
static_assert(sizeof(FakeInput) == 36);

void send_release(xcb_connection_t* c, std::uint8_t type, std::uint8_t detail) {
    FakeInput request;
    request.type = type;
    request.detail = detail;
    iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t info{1, &g_xtest, 2, 1};
    xcb_send_request(c, 0, parts + 2, &info);
}

// What is marked and still down is let go; the reply to the last query says the server has done it.
void release_marked(xcb_connection_t* c, const HeldInputWatcher::Marks& marks) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen == nullptr) return;
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    for (unsigned int button = 1; button < marks.buttons.size(); ++button) {
        if (marks.buttons[button].load() == 0) continue;
        // The pointer's state shows buttons 1 to 5; the others (side wheels) are let go unseen.
        const bool shown = button <= 5;
        if (shown && pointer != nullptr && (pointer->mask & (1u << (7 + button))) == 0) continue;
        send_release(c, XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
    }
    for (unsigned int code = 8; code < marks.keys.size(); ++code) {
        if (marks.keys[code].load() == 0) continue;
        if (keymap != nullptr && (keymap->keys[code / 8] & (1u << (code % 8))) == 0) continue;
        send_release(c, XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
    }
    std::free(pointer);
    std::free(keymap);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Closes every descriptor but the ones kept, with standard input and outputs on /dev/null: the
// watcher keeps no device, file or pipe of the program's open.
void close_inherited(int keep_a, int keep_b) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (fd != keep_a && fd != keep_b) ::dup2(null, fd);
    }
    int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    unsigned int from = 3;
    for (const int k : keep) {
        if (k < 0) continue;
        if (static_cast<unsigned int>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned int>(k - 1), 0);
        from = static_cast<unsigned int>(k) + 1;
    }
    ::syscall(SYS_close_range, from, UINT_MAX, 0);
}

[[noreturn]] void watch(const std::string& display_name, const HeldInputWatcher::Marks& marks, int stop_fd,
                        int program_fd) {
    ::setsid();  // out of the terminal's process group: Ctrl-C is for the program
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "gestrel-release", 0, 0, 0);
    close_inherited(stop_fd, program_fd);
    xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) ::_exit(0);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &g_xtest);
    if (xtest == nullptr || xtest->present == 0) ::_exit(0);
    for (;;) {
        pollfd fds[3] = {{stop_fd, POLLIN, 0}, {program_fd, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        const int n = ::poll(fds, program_fd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (fds[2].revents != 0) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
            if (xcb_connection_has_error(c) != 0) ::_exit(0);  // the server is gone, and with it what was held
        }
        // The program closed its end (a desktop closed, or the process gone) or its process has ended.
        if (fds[0].revents != 0 || (program_fd >= 0 && fds[1].revents != 0)) break;
    }
    release_marked(c, marks);
    xcb_disconnect(c);
    ::_exit(0);
}

}  // namespace

std::unique_ptr<HeldInputWatcher> HeldInputWatcher::start(const std::string& display_name) {
    void* page = ::mmap(nullptr, sizeof(Marks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    auto* marks = new (page) Marks{};
    int stop[2];
    int report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::munmap(page, sizeof(Marks));
        return nullptr;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(stop[0]);
        ::close(stop[1]);
        ::munmap(page, sizeof(Marks));
        return nullptr;
    }
    // Readable once this process has ended, however it ended (-1 on kernels without pidfds: then the
    // pipe's end, closed with the process, tells).
    const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    // Twice forked, so the watcher is nobody's child to reap: it ends on its own.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        const pid_t watcher = ::fork();
        if (watcher == 0) {
            ::close(report[1]);
            watch(display_name, *marks, stop[0], program_fd);
        }
        [[maybe_unused]] const auto written = ::write(report[1], &watcher, sizeof watcher);
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    if (program_fd >= 0) ::close(program_fd);
    pid_t watcher = -1;
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (::read(report[0], &watcher, sizeof watcher) != static_cast<ssize_t>(sizeof watcher)) watcher = -1;
    }
    ::close(report[0]);
    if (watcher <= 0) {
        ::close(stop[1]);
        ::munmap(page, sizeof(Marks));
        return nullptr;
    }
    return std::unique_ptr<HeldInputWatcher>(new HeldInputWatcher(marks, stop[1], watcher));
}

HeldInputWatcher::~HeldInputWatcher() {
    ::close(_stop_fd);
    // The watcher has its own mapping of the page.
    ::munmap(_marks, sizeof(Marks));
}

void HeldInputWatcher::pressing_button(unsigned int button) {
    if (button < _marks->buttons.size()) _marks->buttons[button].store(1);
}

void HeldInputWatcher::pressing_key(unsigned int keycode) {
    if (keycode < _marks->keys.size()) _marks->keys[keycode].store(1);
}

void HeldInputWatcher::released_button(unsigned int button) {
    if (button < _marks->buttons.size()) _marks->buttons[button].store(0);
}

void HeldInputWatcher::released_key(unsigned int keycode) {
    if (keycode < _marks->keys.size()) _marks->keys[keycode].store(0);
}

}  // namespace gestrel::platform
