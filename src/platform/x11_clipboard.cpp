/*
 * Shares text with other X programs through the CLIPBOARD selection, with one background thread
 * doing the X work. Callers hand it closures through _call, which queues them, writes a byte to a
 * pipe and waits; _run takes the queue, then handles X events, then sleeps in poll on the X socket
 * and the pipe. The answer to a read comes back as an event, so get_text asks in a task and then
 * waits on the condition variable in its own thread. The mutex covers the task queue and the
 * answer fields.
 */
#include "platform/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace gestrel::platform {

struct X11Clipboard::State {
    Display* dpy = nullptr;
    Window win = 0;
    Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, property = 0, incr = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;

    // Touched only on the clipboard thread, except through tasks.
    bool owner = false;
    std::optional<std::string> owned_text;
    // A conversion in flight: answered by SelectionNotify.
    bool awaiting = false;
    // Kept apart from received because an answer can carry no text: answered with received empty
    // means the read is over, and get_text need not wait out its timeout.
    bool answered = false;
    std::optional<std::string> received;
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& display_name) {
    auto state = std::make_unique<State>();
    state->dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!state->dpy) return nullptr;
    if (::pipe(state->wake) != 0) {
        XCloseDisplay(state->dpy);
        return nullptr;
    }
    auto* d = state->dpy;
    state->win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, state->win, PropertyChangeMask);
    state->clipboard = XInternAtom(d, "CLIPBOARD", False);
    state->targets = XInternAtom(d, "TARGETS", False);
    state->utf8 = XInternAtom(d, "UTF8_STRING", False);
    state->text = XInternAtom(d, "TEXT", False);
    state->property = XInternAtom(d, "GESTREL_CLIPBOARD", False);
    state->incr = XInternAtom(d, "INCR", False);
    XFlush(d);
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : _state(std::move(state)) {
    // Started last, when State is filled in; from here the connection is used on this thread alone
    // until the destructor has joined it.
    _thread = std::thread([this] { _run(); });
}

X11Clipboard::~X11Clipboard() {
    // The flag is set before the byte is written, so the loop that wakes on it sees the stop. The
    // join must come before the window and connection go, since the thread uses both.
    _state->stop = true;
    const char c = 'q';
    [[maybe_unused]] auto n = ::write(_state->wake[1], &c, 1);
    if (_thread.joinable()) _thread.join();
    XDestroyWindow(_state->dpy, _state->win);
    XCloseDisplay(_state->dpy);
    ::close(_state->wake[0]);
    ::close(_state->wake[1]);
}

// Must not be called from inside a task: the clipboard thread would wait for work that only it can
// do.
void X11Clipboard::_call(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
        std::lock_guard lock(_state->mutex);
        _state->tasks.push_back([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
    }
    const char c = 't';
    [[maybe_unused]] auto n = ::write(_state->wake[1], &c, 1);
    future.wait();
}

bool X11Clipboard::set_text(std::optional<std::string> text) {
    bool ok = false;
    _call([&] {
        auto& s = *_state;
        s.owned_text = std::move(text);
        XSetSelectionOwner(s.dpy, s.clipboard, s.win, CurrentTime);
        s.owner = XGetSelectionOwner(s.dpy, s.clipboard) == s.win;
        ok = s.owner;
    });
    return ok;
}

std::optional<std::string> X11Clipboard::get_text(int timeout_ms) {
    std::optional<std::string> result;
    bool asked = false;
    _call([&] {
        auto& s = *_state;
        // Ask the server: a SelectionClear for a new owner may not have arrived yet.
        const Window owner = XGetSelectionOwner(s.dpy, s.clipboard);
        s.owner = owner == s.win;
        if (s.owner) {
            result = s.owned_text;
            return;
        }
        if (owner == None) return;
        // _run has released the mutex before it runs tasks, so locking it here does not deadlock.
        // The fields are reset before the request goes out, so a result left by an earlier read is
        // not returned for this one.
        std::lock_guard lock(s.mutex);
        s.awaiting = true;
        s.answered = false;
        s.received.reset();
        XConvertSelection(s.dpy, s.clipboard, s.utf8, s.property, s.win, CurrentTime);
        XFlush(s.dpy);
        asked = true;
    });
    if (!asked) return result;
    std::unique_lock lock(_state->mutex);
    // The predicate also covers an answer that arrived before the wait began. Clearing awaiting
    // afterwards makes _run drop an answer that comes after the timeout while no new read is
    // waiting.
    _state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return _state->answered; });
    _state->awaiting = false;
    return _state->answered ? _state->received : std::nullopt;
}

void X11Clipboard::_run() {
    auto& s = *_state;
    const int xfd = ConnectionNumber(s.dpy);
    while (!s.stop) {
        try {
            // Tasks first, then every queued event, then sleep until either side wakes us.
            std::deque<std::function<void()>> tasks;
            {
                // The queue is swapped out under the lock and run without it, because the task of
                // get_text takes the same mutex.
                std::lock_guard lock(s.mutex);
                tasks.swap(s.tasks);
            }
            for (auto& t : tasks) t();
            XFlush(s.dpy);
            while (XPending(s.dpy) > 0) {
                XEvent ev;
                XNextEvent(s.dpy, &ev);
                if (ev.type == SelectionClear && ev.xselectionclear.selection == s.clipboard) {
                    s.owner = false;
                } else if (ev.type == SelectionRequest) {
                    const auto& req = ev.xselectionrequest;
                    XSelectionEvent reply{};
                    reply.type = SelectionNotify;
                    reply.display = req.display;
                    reply.requestor = req.requestor;
                    reply.selection = req.selection;
                    reply.target = req.target;
                    reply.time = req.time;
                    // None tells the requestor that the conversion was refused; it stands unless
                    // one of the branches below stores data.
                    reply.property = None;
                    // Old clients may name no property; the target atom then serves as the
                    // property name, as the ICCCM asks.
                    const Atom property = req.property == None ? req.target : req.property;
                    // XMaxRequestSize counts 4-byte units, and 256 bytes are kept back for the
                    // request itself. With 65535 units the limit is 262140 - 256 = 261884 bytes;
                    // longer text is refused, as no INCR transfer is made.
                    const long max_bytes = XMaxRequestSize(s.dpy) * 4 - 256;
                    if (s.owner && req.selection == s.clipboard) {
                        if (req.target == s.targets) {
                            std::vector<Atom> list{s.targets};
                            if (s.owned_text) list.insert(list.end(), {s.utf8, s.text, XA_STRING});
                            XChangeProperty(s.dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                            reinterpret_cast<const unsigned char*>(list.data()),
                                            static_cast<int>(list.size()));
                            reply.property = property;
                        } else if (s.owned_text &&
                                   (req.target == s.utf8 || req.target == s.text || req.target == XA_STRING) &&
                                   static_cast<long>(s.owned_text->size()) <= max_bytes) {
                            XChangeProperty(s.dpy, req.requestor, property,
                                            req.target == XA_STRING ? XA_STRING : s.utf8, 8, PropModeReplace,
                                            reinterpret_cast<const unsigned char*>(s.owned_text->data()),
                                            static_cast<int>(s.owned_text->size()));
                            reply.property = property;
                        }
                    }
                    XEvent out{};
                    out.xselection = reply;
                    XSendEvent(s.dpy, req.requestor, False, NoEventMask, &out);
                } else if (ev.type == SelectionNotify && ev.xselection.requestor == s.win) {
                    std::optional<std::string> text;
                    if (ev.xselection.property != None) {
                        Atom type = None;
                        int format = 0;
                        unsigned long count = 0, after = 0;
                        unsigned char* data = nullptr;
                        // The length is in 4-byte units and large enough to take the whole
                        // property in one read; True deletes it once read.
                        if (XGetWindowProperty(s.dpy, s.win, ev.xselection.property, 0, 0x1FFFFFFF, True,
                                               AnyPropertyType, &type, &format, &count, &after, &data) == Success) {
                            // An INCR answer only announces data to follow in pieces, which are
                            // not collected here, so it counts as no text.
                            if (type != s.incr && format == 8 && data)
                                text = std::string(reinterpret_cast<char*>(data), count);
                            if (data) XFree(data);
                        }
                    }
                    std::lock_guard lock(s.mutex);
                    if (s.awaiting) {
                        s.received = std::move(text);
                        s.answered = true;
                        s.cv.notify_all();
                    }
                }
            }
            XFlush(s.dpy);
            pollfd fds[2] = {{xfd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
            // The 500 ms limit has the loop look at stop and the queue again even when nothing
            // wakes it. One read may swallow the bytes of several calls; the next pass takes the
            // whole queue anyway.
            if (::poll(fds, 2, 500) > 0 && (fds[1].revents & POLLIN)) {
                char buf[64];
                [[maybe_unused]] auto n = ::read(s.wake[0], buf, sizeof buf);
            }
        } catch (...) {
            // Keep serving: a failed request must not end the clipboard.
        }
    }
}

}  // namespace gestrel::platform
