#include "core/faces_in_view.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace gestrel {

namespace {

struct Post {
    const void* owner;
    double time;
    std::vector<FaceBox> faces;
};

std::mutex& board_mutex() {
    static std::mutex m;
    return m;
}

std::vector<Post>& board() {
    static std::vector<Post> posts;
    return posts;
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
    for (const Post& p : board()) {
        // A clock that went back (a new replay, a test's clock) leaves no post in the future.
        if (p.time <= now && now - p.time <= max_age) out.insert(out.end(), p.faces.begin(), p.faces.end());
    }
    return out;
}

double share_inside(const FaceBox& a, const FaceBox& b) {
    const double area = (a.x1 - a.x0) * (a.y1 - a.y0);
    if (!(area > 0)) return 0.0;
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    return w > 0 && h > 0 ? w * h / area : 0.0;
}

}  // namespace gestrel
