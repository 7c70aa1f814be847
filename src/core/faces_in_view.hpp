#pragma once
// The faces that face-following modules found in their latest frame, for the other modules of the same
// frames: a hand that the palm model finds inside a face in view is more likely a part of that face.
// Each module posts under its own key once per frame (an empty list when it sees no face) and withdraws
// when it goes; a post older than the reader's limit on the program's clock counts as no face in view.
//
// Modules that run side by side on one frame read what they would have read running one after another
// in their order: between begin_frame and end_frame, recent_for waits for the frame's posts of the
// modules before the reader (each settles when its work of the frame ends, posted or not) and takes the
// posts of the others as they were when the frame began.
#include <mutex>
#include <vector>

namespace gestrel {

// Fractions of the frame the modules see (mirrored), from its top-left corner.
struct FaceBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class FacesInView {
public:
    static void post(const void* owner, std::vector<FaceBox> faces);
    static void withdraw(const void* owner);
    // The faces of every post made at most `max_age` seconds ago.
    static std::vector<FaceBox> recent(double max_age);

    // A frame whose modules run side by side: `order` names each module's owner key in running order.
    static void begin_frame(std::vector<const void*> order);
    // The owner's work of the open frame is done; it posts no more in it.
    static void settle(const void* owner);
    static void end_frame();
    // recent() as `reader` would see it running in its place of the open frame's order (recent()
    // itself without an open frame, or for a reader not in it).
    static std::vector<FaceBox> recent_for(const void* reader, double max_age);
};

// The share of box `a` that lies in box `b` (0 for an empty `a`).
double share_inside(const FaceBox& a, const FaceBox& b);

}  // namespace gestrel
