#include "head_module/face_expressions.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/errors.hpp"

namespace gestrel {

namespace {

struct V2 {
    double x, y;
};
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
double dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
V2 mid(V2 a, V2 b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Against a threshold: how many thresholds the value reaches (the value itself for a threshold <= 0).
double strength(double value, double threshold) { return threshold > 0 ? value / threshold : value; }

}  // namespace

std::optional<ExpressionMeasures> ExpressionMeasures::of(const std::vector<Coordinates>& pts) {
    if (pts.size() != 68) throw ValueError("expression measures need the 68 face landmarks");
    auto p = [&pts](int i) { return V2{pts[static_cast<std::size_t>(i)].x(), pts[static_cast<std::size_t>(i)].y()}; };
    const V2 right_eye = mid(p(36), p(39));
    const V2 left_eye = mid(p(42), p(45));
    const V2 across = left_eye - right_eye;
    const double eye_distance = std::hypot(across.x, across.y);
    if (!(eye_distance > 0)) return std::nullopt;
    const V2 u{across.x / eye_distance, across.y / eye_distance};  // along the eye line
    const V2 v{-u.y, u.x};                                         // down the face
    const double nose_length = dot(p(33) - mid(right_eye, left_eye), v);
    if (!(nose_length > 0)) return std::nullopt;
    ExpressionMeasures m;
    const double opening = (dot(p(67) - p(61), v) + dot(p(66) - p(62), v) + dot(p(65) - p(63), v)) / 3.0;
    m.gap = std::max(0.0, opening) / nose_length;
    m.drop = dot(p(57) - p(33), v) / nose_length;
    m.width = dot(p(54) - p(48), u) / eye_distance;
    double brows = 0;
    for (int i = 17; i <= 21; ++i) brows -= dot(p(i) - right_eye, v);
    for (int i = 22; i <= 26; ++i) brows -= dot(p(i) - left_eye, v);
    m.brow = brows / 10.0 / nose_length;
    return m;
}

FaceExpressions::Readings FaceExpressions::update(const LandmarkMap* landmarks, double now, const Thresholds& t) {
    if (landmarks == nullptr) return update(std::optional<ExpressionMeasures>{}, now, t);
    std::vector<Coordinates> pts;
    pts.reserve(68);
    for (int i = 0; i < 68; ++i) {
        std::optional<Coordinates> c = landmarks->get(std::to_string(i));
        if (!c) throw KeyError("head landmark " + std::to_string(i) + " is missing");
        pts.push_back(*c);
    }
    return update(ExpressionMeasures::of(pts), now, t);
}

bool FaceExpressions::_step(Hold& hold, double value, double threshold, double now) {
    if (hold.on) {
        if (value < kOffShare * threshold) {
            hold.on = false;
            hold.above_since.reset();
        }
        return hold.on;
    }
    if (value < threshold) {
        hold.above_since.reset();
        return false;
    }
    if (!hold.above_since) hold.above_since = now;
    return now - *hold.above_since >= kMinSeconds - 1e-9;
}

void FaceExpressions::_learn(const ExpressionMeasures& m, double now) {
    if (!_learn_start) _learn_start = now;
    _samples.push_back(m);
    if (now - *_learn_start < kLearnSeconds) return;
    std::vector<double> gaps, drops, brows, widths, closed_widths;
    for (const ExpressionMeasures& s : _samples) {
        gaps.push_back(s.gap);
        drops.push_back(s.drop);
        brows.push_back(s.brow);
        widths.push_back(s.width);
    }
    // The mouth rests closed: its lowest openings; its width where it is closed.
    _neutral.gap = quantile(gaps, 0.1);
    _neutral.drop = quantile(drops, 0.1);
    for (const ExpressionMeasures& s : _samples) {
        if (s.gap <= _neutral.gap + 0.05) closed_widths.push_back(s.width);
    }
    _neutral.width = quantile(closed_widths.empty() ? widths : closed_widths, 0.5);
    _neutral.brow = quantile(brows, 0.5);
    _samples.clear();
    _learnt = true;
}

void FaceExpressions::_follow(const ExpressionMeasures& m, double dt, const Readings& r) {
    const double closing = std::min(1.0, dt / kMouthCloseSeconds);
    if (m.gap < _neutral.gap) _neutral.gap += (m.gap - _neutral.gap) * closing;
    if (m.drop < _neutral.drop) _neutral.drop += (m.drop - _neutral.drop) * closing;
    const bool resting = !r.open_mouth.on && !r.smiling.on && !r.raise_eyebrow.on && !_open.above_since &&
                         !_smile.above_since && !_brow.above_since;
    if (!resting) return;
    const double share = std::min(1.0, dt / kFollowSeconds);
    if (m.gap > _neutral.gap) _neutral.gap += (m.gap - _neutral.gap) * share;
    if (m.drop > _neutral.drop) _neutral.drop += (m.drop - _neutral.drop) * share;
    _neutral.width += (m.width - _neutral.width) * share;
    _neutral.brow += (m.brow - _neutral.brow) * share;
}

FaceExpressions::Readings FaceExpressions::update(const std::optional<ExpressionMeasures>& face, double now,
                                                  const Thresholds& t) {
    Readings r;
    if (!face) {
        _open = _smile = _brow = Hold{};
        if (_last_face && now - *_last_face >= kRelearnSeconds) {
            _learnt = false;
            _learn_start.reset();
            _samples.clear();
            _last_face.reset();
        }
        if (!_learnt && !_last_face) {
            _learn_start.reset();
            _samples.clear();
        }
        r.learnt = _learnt;
        return r;
    }
    const double dt = _last_time ? std::clamp(now - *_last_time, 0.0, 0.5) : 0.0;
    _last_time = now;
    _last_face = now;
    if (!_learnt) {
        _learn(*face, now);
        if (!_learnt) return r;
    }
    r.learnt = true;
    r.open_mouth.value = std::max(face->gap - _neutral.gap, kDropShare * (face->drop - _neutral.drop)) / kOpenScale;
    r.smiling.value = _neutral.width > 0 ? (face->width / _neutral.width - 1.0) / kSmileScale : 0.0;
    r.raise_eyebrow.value = (face->brow - _neutral.brow) / kBrowScale;

    const bool open_ready = _step(_open, r.open_mouth.value, t.open_mouth, now);
    const bool smile_ready = _step(_smile, r.smiling.value, t.smiling, now);
    r.raise_eyebrow.on = _brow.on = _step(_brow, r.raise_eyebrow.value, t.raise_eyebrow, now);
    // Open mouth and smile exclude each other: the one already on holds; a tie goes to the stronger.
    const bool was_open = _open.on, was_smile = _smile.on;
    bool open = open_ready, smile = smile_ready;
    if (open && smile) {
        if (was_open && !was_smile) {
            smile = false;
        } else if (was_smile && !was_open) {
            open = false;
        } else if (strength(r.open_mouth.value, t.open_mouth) >= strength(r.smiling.value, t.smiling)) {
            smile = false;
        } else {
            open = false;
        }
    }
    _open.on = open;
    _smile.on = smile;
    r.open_mouth.on = open;
    r.smiling.on = smile;
    _follow(*face, dt, r);
    return r;
}

}  // namespace gestrel
