/*
 * Acts on another program's window from outside, over its own display connection. find_window
 * walks the window tree and stores the id it finds in the shared State; grab, type_key and
 * send_close then work on that id. So connected must hold before find_window is called, and
 * find_window must have succeeded before the other three. Input and the close request end in a
 * flush, since Xlib would otherwise keep them in its output buffer.
 */
#include "x_test_client.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <optional>

namespace gestrel::test {

struct XTestClient::State {
    ::Display* dpy = nullptr;
    Window window = 0;
};

namespace {

// Depth first, testing a window before its children, and ending at the first match. The whole tree
// is searched because a window manager may put a top-level window inside a frame of its own, so it
// need not be a direct child of the root.
std::optional<Window> search(::Display* dpy, Window from, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(dpy, from, &name) != 0 && name != nullptr) {
        const bool match = title == name;
        XFree(name);
        if (match) return from;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, from, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) found = search(dpy, children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

XTestClient::XTestClient() : _state(std::make_unique<State>()) { _state->dpy = XOpenDisplay(nullptr); }

XTestClient::~XTestClient() {
    if (_state->dpy != nullptr) XCloseDisplay(_state->dpy);
}

bool XTestClient::connected() const { return _state->dpy != nullptr; }

bool XTestClient::find_window(const std::string& title) {
    XSync(_state->dpy, False);
    const auto found = search(_state->dpy, DefaultRootWindow(_state->dpy), title);
    if (found) _state->window = *found;
    return found.has_value();
}

cv::Mat XTestClient::grab() const {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(_state->dpy, _state->window, &attrs) == 0) return {};
    XImage* image = XGetImage(_state->dpy, _state->window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    cv::Mat out(attrs.height, attrs.width, CV_8UC3);
    for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // The low byte comes first: 0x112233 is stored as 0x33, 0x22, 0x11, which is blue,
            // green, red for the usual 24-bit layout with red on top.
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(p & 0xff), static_cast<uchar>((p >> 8) & 0xff),
                                                static_cast<uchar>((p >> 16) & 0xff));
        }
    }
    XDestroyImage(image);
    return out;
}

void XTestClient::type_key(char latin_letter) const {
    XWindowAttributes attrs;
    XGetWindowAttributes(_state->dpy, _state->window, &attrs);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(_state->dpy, _state->window, DefaultRootWindow(_state->dpy), attrs.width / 2,
                          attrs.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(_state->dpy, -1, x, y, CurrentTime);
    XSetInputFocus(_state->dpy, _state->window, RevertToParent, CurrentTime);
    const char name[2] = {latin_letter, '\0'};
    const KeyCode code = XKeysymToKeycode(_state->dpy, XStringToKeysym(name));
    XTestFakeKeyEvent(_state->dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(_state->dpy, code, False, CurrentTime);
    XFlush(_state->dpy);
}

void XTestClient::send_close() const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = _state->window;
    event.xclient.message_type = XInternAtom(_state->dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The atom is the payload of a WM_PROTOCOLS message. The server only delivers it; closing is
    // left to the program that owns the window.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(_state->dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(_state->dpy, _state->window, False, NoEventMask, &event);
    XFlush(_state->dpy);
}

}  // namespace gestrel::test
