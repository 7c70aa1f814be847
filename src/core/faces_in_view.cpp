/*
 * Keeps the latest faces of each owner on one board and lets modules running in parallel read it
 * as if they ran in order. begin_frame() copies the board, post() changes the live one, and
 * settle() marks an owner and wakes the waiting readers. recent_for() waits for the owners ahead
 * of the reader, then joins their live posts with the copied posts of the others. An owner in the
 * order must therefore settle even if it posted nothing, or the readers behind it keep waiting.
 * The board and the open frame share one mutex.
 */
#include "core/faces_in_view.hpp"

#include <algorithm>
#include <condition_variable>

#include "core/clock.hpp"
#include "core/stage_times.hpp"

namespace gestrel {

namespace {

struct Post {
    const void* owner;
    double time;
    std::vector<FaceBox> faces;
};

// The frame whose modules run side by side: their owners in order, which of them settled, and the
// posts as they were when it began.
struct OpenFrame {
    bool open = false;
    std::vector<const void*> order;
    // Runs parallel to order: settled[i] belongs to order[i]. It holds 0 until that owner settles.
    std::vector<char> settled;
    std::vector<Post> at_start;
};

std::mutex& board_mutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& settled_signal() {
    static std::condition_variable c;
    return c;
}

std::vector<Post>& board() {
    static std::vector<Post> posts;
    return posts;
}

OpenFrame& open_frame() {
    static OpenFrame frame;
    return frame;
}

// The age limit is inclusive: with max_age 0.5, a post made at 10.0 still counts at 10.5 but not
// at 10.75.
void add_recent(const Post& p, double now, double max_age, std::vector<FaceBox>& out) {
    // A clock that went back (a new replay, a test's clock) leaves no post in the future.
    if (p.time <= now && now - p.time <= max_age) out.insert(out.end(), p.faces.begin(), p.faces.end());
}

}  // namespace

void FacesInView::post(const void* owner, std::vector<FaceBox> faces) {
    const double now = clock_seconds();
    std::lock_guard lock(board_mutex());
    auto& posts = board();
    auto it = std::find_if(posts.begin(), posts.end(), [owner](const Post& p) { return p.owner == owner; });
    if (it == posts.end()) {
        posts.push_back({owner, now, std::move(faces)});
    } else {
        // The owner keeps its one entry, so its older faces are gone from the live board, and an
        // empty list clears them.
        it->time = now;
        it->faces = std::move(faces);
    }
}

void FacesInView::withdraw(const void* owner) {
    std::lock_guard lock(board_mutex());
    std::erase_if(board(), [owner](const Post& p) { return p.owner == owner; });
}

std::vector<FaceBox> FacesInView::recent(double max_age) {
    const double now = clock_seconds();
    std::vector<FaceBox> out;
    std::lock_guard lock(board_mutex());
    for (const Post& p : board()) add_recent(p, now, max_age, out);
    return out;
}

void FacesInView::begin_frame(std::vector<const void*> order) {
    std::lock_guard lock(board_mutex());
    OpenFrame& frame = open_frame();
    frame.open = true;
    frame.settled.assign(order.size(), 0);
    frame.order = std::move(order);
    // Has to be a copy: a later module may post before an earlier one reads, and the earlier one
    // must still get the former faces.
    frame.at_start = board();
}

void FacesInView::settle(const void* owner) {
    {
        std::lock_guard lock(board_mutex());
        OpenFrame& frame = open_frame();
        if (!frame.open) return;
        // The loop does not stop at a match, so an owner listed twice has both places marked.
        for (std::size_t i = 0; i < frame.order.size(); ++i) {
            if (frame.order[i] == owner) frame.settled[i] = 1;
        }
    }
    // Sent after the inner block has released the mutex, so a woken reader can take it at once.
    settled_signal().notify_all();
}

void FacesInView::end_frame() {
    std::lock_guard lock(board_mutex());
    OpenFrame& frame = open_frame();
    frame.open = false;
    frame.order.clear();
    frame.settled.clear();
    frame.at_start.clear();
}

std::vector<FaceBox> FacesInView::recent_for(const void* reader, double max_age) {
    std::unique_lock lock(board_mutex());
    const OpenFrame& frame = open_frame();
    const auto place = std::find(frame.order.begin(), frame.order.end(), reader);
    if (!frame.open || place == frame.order.end()) {
        // recent() locks the same mutex, which is not recursive, so it must be released first.
        lock.unlock();
        return recent(max_age);
    }
    const std::size_t before = static_cast<std::size_t>(place - frame.order.begin());
    const stage_times::Scope wait("waiting for threads");
    // With order {A, B, C}, reader C has before = 2 and waits for settled[0] and settled[1];
    // reader A has before = 0 and goes on at once.
    settled_signal().wait(lock, [&frame, before] {
        return !frame.open ||
               std::all_of(frame.settled.begin(), frame.settled.begin() + before, [](char s) { return s != 0; });
    });
    // Read after the wait: with an earlier time, posts made during the wait would lie in the
    // future and add_recent() would drop them.
    const double now = clock_seconds();
    std::vector<FaceBox> out;
    const auto first = frame.order.begin(), last = frame.order.begin() + before;
    // The modules before the reader as they posted in this frame; the others as they were before it.
    for (const Post& p : board()) {
        if (std::find(first, last, p.owner) != last) add_recent(p, now, max_age, out);
    }
    // The reader's own post is taken from here too, because the range [first, last) ends just
    // ahead of it.
    for (const Post& p : frame.at_start) {
        if (std::find(first, last, p.owner) == last) add_recent(p, now, max_age, out);
    }
    return out;
}

double share_inside(const FaceBox& a, const FaceBox& b) {
    const double area = (a.x1 - a.x0) * (a.y1 - a.y0);
    // Written as a negation so that a NaN area gives 0 as well.
    if (!(area > 0)) return 0.0;
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    // Divided by the area of `a` alone, so swapping the boxes changes the result. For `a` from (0,
    // 0) to (0.2, 0.2) and `b` from (0.1, 0) to (1, 1), w is 0.1 and h is 0.2, giving 0.02 / 0.04
    // = 0.5.
    return w > 0 && h > 0 ? w * h / area : 0.0;
}

}  // namespace gestrel
