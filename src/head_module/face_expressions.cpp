#include "head_module/face_expressions.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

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

std::optional<ExpressionMeasures> ExpressionMeasures::of(const std::vector<Coordinates>& pts, FaceScale scale) {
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
    const double unit =
        scale == FaceScale::nose ? nose_length : kCornerScale * std::hypot(p(45).x - p(36).x, p(45).y - p(36).y);
    if (!(unit > 0)) return std::nullopt;
    ExpressionMeasures m;
    const double opening = (dot(p(67) - p(61), v) + dot(p(66) - p(62), v) + dot(p(65) - p(63), v)) / 3.0;
    m.gap = std::max(0.0, opening) / unit;
    m.drop = dot(p(57) - p(33), v) / unit;
    const double corners = dot(p(54) - p(48), u);
    m.width = corners / eye_distance;
    m.aspect = corners > 0 ? std::max(0.0, opening) / corners : 0.0;
    m.lift = (dot(mid(p(48), p(54)) - p(62), v)) / unit;
    double brows = 0;
    for (int i = 17; i <= 21; ++i) brows -= dot(p(i) - right_eye, v);
    for (int i = 22; i <= 26; ++i) brows -= dot(p(i) - left_eye, v);
    m.brow = brows / 10.0 / unit;
    return m;
}

namespace {

std::optional<HeadRest::Reading> head_of(std::optional<double> pitch) {
    if (!pitch) return std::nullopt;
    HeadRest::Reading r;
    r.known = true;
    r.pitch = r.face_pitch = *pitch;
    return r;
}

std::optional<ExpressionMeasures> measures_of(const LandmarkMap* landmarks, ExpressionMeasures::FaceScale scale) {
    if (landmarks == nullptr) return std::nullopt;
    std::vector<Coordinates> pts;
    pts.reserve(68);
    for (int i = 0; i < 68; ++i) {
        std::optional<Coordinates> c = landmarks->get(std::to_string(i));
        if (!c) throw KeyError("head landmark " + std::to_string(i) + " is missing");
        pts.push_back(*c);
    }
    std::optional<ExpressionMeasures> m = ExpressionMeasures::of(pts, scale);
    if (m) {
        if (std::optional<Coordinates> dark = landmarks->get("mouth_dark")) m->dark = dark->x();
    }
    return m;
}

// The median of the last kMedianFrames values, the newest added.
double median_of(std::deque<double>& last, double value, std::size_t frames) {
    last.push_back(value);
    while (last.size() > frames) last.pop_front();
    std::vector<double> v(last.begin(), last.end());
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

FaceExpressions::Readings FaceExpressions::update(const LandmarkMap* landmarks, double now, const Settings& s,
                                                  std::optional<double> pitch) {
    return _update(measures_of(landmarks, s.scale), now, s, head_of(pitch));
}

FaceExpressions::Readings FaceExpressions::update(const std::optional<ExpressionMeasures>& face, double now,
                                                  const Settings& s, std::optional<double> pitch) {
    return _update(face, now, s, head_of(pitch));
}

FaceExpressions::Readings FaceExpressions::update(const LandmarkMap* landmarks, double now, const Settings& s,
                                                  const HeadRest::Reading& head) {
    return _update(measures_of(landmarks, s.scale), now, s, head);
}

FaceExpressions::Readings FaceExpressions::update(const std::optional<ExpressionMeasures>& face, double now,
                                                  const Settings& s, const HeadRest::Reading& head) {
    return _update(face, now, s, head);
}

bool FaceExpressions::_step(Hold& hold, double share, double level, bool still_mouth, bool smiling_too, double now,
                            const Settings& s, bool away) {
    // Below kOffShare of the rise for kDipSeconds ends a hold or an expression that is on.
    const double off = kOffShare * s.rise;
    auto low_for_a_dip = [&hold, share, now, off] {
        if (share >= off) {
            hold.below.reset();
            return false;
        }
        if (!hold.below) hold.below = now;
        return now - *hold.below >= kDipSeconds - 1e-9;
    };
    if (hold.on) {
        if (low_for_a_dip()) hold = Hold{};
        return hold.on;
    }
    if (_talking) {
        const bool cut = hold.cut;
        hold = Hold{};
        hold.cut = cut;
        return false;
    }
    if (away) {
        const bool cut = hold.cut || hold.since || share >= s.rise;
        hold = Hold{};
        hold.cut = cut;
        return false;
    }
    if (hold.cut) {
        if (share >= off) return false;
        hold.cut = false;
    }
    if (!hold.since) {
        if (share < s.rise) return false;
        hold = Hold{};
        hold.since = now;
        hold.after_syllable = !_syllables.empty() && now - _syllables.back() <= kSyllableSeconds + 1e-9;
        hold.plateau = now;
        hold.low = hold.high = share;
        return false;
    }
    if (low_for_a_dip()) {
        hold = Hold{};
        return false;
    }
    if (hold.after_syllable) return false;
    hold.grin = hold.grin || smiling_too;
    // The plateau: the level above the rise and inside the band with the head still; else it starts again.
    if (level < s.rise - 1e-9) {
        hold.plateau.reset();
    } else {
        if (hold.plateau) {
            hold.low = std::min(hold.low, level);
            hold.high = std::max(hold.high, level);
            if (hold.high - hold.low > s.band * std::max(1.0, hold.high) + 1e-9 || !_head_still(*hold.plateau, s))
                hold.plateau.reset();
        }
        if (!hold.plateau) {
            hold.plateau = now;
            hold.low = hold.high = level;
        }
    }
    if (hold.below || !hold.plateau || now - *hold.plateau < s.hold_seconds - 1e-9) return false;
    return !(still_mouth || hold.grin) || _mouth_still(*hold.since, now, s.hold_seconds);
}

bool FaceExpressions::_head_still(double since, const Settings& s) const {
    if (!_head_given) return true;
    // Each pose as the median of it and the frames before it (kMedianFrames in all, the bridge's
    // Settings::bridge_frames): one frame the fit throws about is no move.
    auto median_at = [this](std::size_t i, std::size_t frames, auto part) {
        std::vector<double> v;
        for (std::size_t j = i + 1 - std::min(i + 1, frames); j <= i; ++j)
            if (_poses[j].second.known) v.push_back(part(_poses[j].second));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The ranges over the plateau of roll, height, the jaw's turn and pitch, and the bridge's turn and pitch.
    constexpr int kParts = 6;
    double low[kParts] = {}, high[kParts] = {};
    bool any = false;
    const std::size_t bridge = std::max<std::size_t>(1, s.bridge_frames);
    for (std::size_t i = 0; i < _poses.size(); ++i) {
        if (_poses[i].first < since - 1e-9) continue;
        if (!_poses[i].second.known) return false;
        const double v[kParts] = {
            median_at(i, kMedianFrames, [](const HeadRest::Reading& h) { return h.roll_degrees; }),
            median_at(i, kMedianFrames, [](const HeadRest::Reading& h) { return h.height; }),
            median_at(i, kMedianFrames, [](const HeadRest::Reading& h) { return h.turn; }),
            median_at(i, kMedianFrames, [](const HeadRest::Reading& h) { return h.pitch; }),
            median_at(i, bridge, [](const HeadRest::Reading& h) { return h.face_turn; }),
            median_at(i, bridge, [](const HeadRest::Reading& h) { return h.face_pitch; })};
        for (int k = 0; k < kParts; ++k) {
            low[k] = any ? std::min(low[k], v[k]) : v[k];
            high[k] = any ? std::max(high[k], v[k]) : v[k];
        }
        any = true;
    }
    auto within = [&](int k, double limit) { return high[k] - low[k] <= limit + 1e-9; };
    const bool jaw_turn = within(2, s.still_turn), jaw_pitch = within(3, s.still_pitch);
    const bool bridge_turn = within(4, s.bridge_still_turn), bridge_pitch = within(5, s.bridge_still_pitch);
    // On both, the bridge alone past the jaw's own limits is a move too: the mouth's pull on the jaw's outline may
    // cancel a real turn there.
    const bool turn_still = s.pose == PlateauPose::jaw      ? jaw_turn
                            : s.pose == PlateauPose::bridge ? bridge_turn
                                                            : (jaw_turn || bridge_turn) && within(4, s.still_turn);
    const PlateauPose pitch_pose = s.pitch_pose.value_or(s.pose);
    const bool pitch_still = pitch_pose == PlateauPose::jaw ? jaw_pitch
                             : pitch_pose == PlateauPose::bridge
                                 ? bridge_pitch
                                 : (jaw_pitch || bridge_pitch) && within(5, s.still_pitch);
    return within(0, s.still_degrees) && within(1, s.still_height) && turn_still && pitch_still;
}

bool FaceExpressions::_seen_open(double now, const Settings& s) const {
    if (!_neutral_dark || _darks.empty() || _darks.front().first > now - kDarkSteadySeconds + 1e-9) return false;
    double lowest = _darks.back().second, highest = lowest;
    for (const auto& [t, dark] : _darks) {
        if (t < now - kDarkSteadySeconds - 1e-9) continue;
        lowest = std::min(lowest, dark);
        highest = std::max(highest, dark);
    }
    return lowest - *_neutral_dark >= s.dark_open - 1e-12 && highest - lowest <= s.dark_steady + 1e-12;
}

bool FaceExpressions::_mouth_still(double since, double now, double hold_seconds) const {
    double lowest = 0, highest = 0;
    bool any = false;
    for (const auto& [t, opening] : _openings) {
        if (t < std::max(since, now - hold_seconds) - 1e-9) continue;
        lowest = any ? std::min(lowest, opening) : opening;
        highest = any ? std::max(highest, opening) : opening;
        any = true;
    }
    return highest - lowest <= std::max(kSteadyShare, kSteadyPart * highest) + 1e-9;
}

bool FaceExpressions::_swing(double opening, double now) {
    if (!_have_extremes) {
        _low = _high = {now, opening};
        _rising = false;  // a rise from here is the first syllable's
        _have_extremes = true;
        return false;
    }
    if (!_rising) {
        // The low: the lowest opening since the fall, or of the last syllable's time when it rests.
        if (opening <= _low.second || now - _low.first > kSyllableSeconds) _low = {now, opening};
        if (opening - _low.second >= kSwingShare - 1e-9) {
            _rising = true;
            _high = {now, opening};
        }
        return false;
    }
    if (opening > _high.second) _high = {now, opening};
    if (_high.second - opening < kSwingShare - 1e-9) return false;
    // Up from the low and down again, each within a syllable's time.
    const bool syllable = _high.second - _low.second >= kSwingShare - 1e-9 &&
                          _high.first - _low.first <= kSyllableSeconds + 1e-9 &&
                          now - _high.first <= kSyllableSeconds + 1e-9;
    // A swing that stays at an open mouth's threshold or above while the dark inside stays put is the fit's
    // jitter on a mouth held open.
    const bool jitter = _low.second >= 1.0 - 1e-9 && !_dark_moved(_low.first);
    _rising = false;
    _low = {now, opening};
    return syllable && !jitter;
}

bool FaceExpressions::_dark_moved(double since) const {
    if (_darks.empty()) return true;  // no image: the points alone
    double lowest = _darks.back().second, highest = lowest;
    for (const auto& [t, dark] : _darks) {
        if (t < since - 1e-9) continue;
        lowest = std::min(lowest, dark);
        highest = std::max(highest, dark);
    }
    return highest - lowest >= kSyllableDark - 1e-12;
}

void FaceExpressions::_follow_talk(double share, double opening, double now, bool expression_on) {
    if (_swing(opening, now) && !expression_on) _syllables.push_back(now);
    while (!_syllables.empty() && now - _syllables.front() > kTalkSeconds) _syllables.pop_front();
    const bool syllables = _syllables.size() >= 2;
    if (syllables) {
        _talking = true;
        _resting_since.reset();
    }
    if (!_talking) return;
    if (share >= kRestShare) {
        _resting_since.reset();
        return;
    }
    if (!_resting_since) _resting_since = now;
    if (now - *_resting_since >= kTalkRestSeconds - 1e-9 && !syllables) {
        _talking = false;
        _resting_since.reset();
    }
}

bool FaceExpressions::_learn(const ExpressionMeasures& m, double now, bool face_before, const Head& head) {
    if (!_samples.empty()) {
        const double gap = now - _samples.back().t;
        if (gap > kLearnGapSeconds) {
            _samples.clear();
            _seen = 0;
        } else if (face_before) {
            _seen += std::max(0.0, gap);  // the time between two frames that both show the face
        }
    }
    _samples.push_back({m, now, head});
    if (_seen < kLearnSeconds - 1e-9) return false;
    std::vector<double> gaps, drops, brows, widths, closed_widths, closed_lifts;
    for (const Sample& s : _samples) {
        gaps.push_back(s.m.gap);
        drops.push_back(s.m.drop);
        brows.push_back(s.m.brow);
        widths.push_back(s.m.width);
    }
    // The mouth rests closed: its lowest openings; its width where it is closed.
    _neutral.gap = quantile(gaps, 0.1);
    std::vector<double> darks;
    for (const Sample& s : _samples) {
        if (s.m.dark) darks.push_back(*s.m.dark);
    }
    if (darks.empty()) {
        _neutral_dark.reset();
    } else {
        _neutral_dark = quantile(darks, 0.1);  // closed, as the lips rest
    }
    _neutral.drop = quantile(drops, 0.1);
    for (const Sample& s : _samples) {
        if (s.m.gap <= _neutral.gap + 0.05) {
            closed_widths.push_back(s.m.width);
            closed_lifts.push_back(s.m.lift);
        }
    }
    _neutral.width = quantile(closed_widths.empty() ? widths : closed_widths, 0.5);
    if (closed_lifts.empty()) {
        for (const Sample& s : _samples) closed_lifts.push_back(s.m.lift);
    }
    _neutral.lift = quantile(closed_lifts, 0.5);
    _neutral.brow = quantile(brows, 0.5);
    _learnt = true;
    return true;
}

void FaceExpressions::_follow(const ExpressionMeasures& m, double dt, const Readings& r, bool raised) {
    const double closing = std::min(1.0, dt / kMouthCloseSeconds);
    if (m.gap < _neutral.gap) _neutral.gap += (m.gap - _neutral.gap) * closing;
    if (m.drop < _neutral.drop) _neutral.drop += (m.drop - _neutral.drop) * closing;
    if (m.dark && !_neutral_dark) _neutral_dark = *m.dark;
    if (m.dark && *m.dark < *_neutral_dark) *_neutral_dark += (*m.dark - *_neutral_dark) * closing;
    const bool resting = !r.open_mouth.on && !r.smiling.on && !r.raise_eyebrow.on && !r.talking && !_open.since &&
                         !_smile.since && !_brow.since && !raised;
    if (!resting) return;
    const double share = std::min(1.0, dt / kFollowSeconds);
    if (m.gap > _neutral.gap) _neutral.gap += (m.gap - _neutral.gap) * share;
    if (m.drop > _neutral.drop) _neutral.drop += (m.drop - _neutral.drop) * share;
    _neutral.width += (m.width - _neutral.width) * share;
    _neutral.lift += (m.lift - _neutral.lift) * share;
    _neutral.brow += (m.brow - _neutral.brow) * share;
    if (m.dark && *m.dark > *_neutral_dark) *_neutral_dark += (*m.dark - *_neutral_dark) * share;
}

FaceExpressions::Readings FaceExpressions::_judge(const ExpressionMeasures& face, double now, const Settings& s,
                                                  const Head& head) {
    _head_given = head.has_value();
    if (head) {
        _poses.emplace_back(now, *head);
        while (now - _poses.front().first > s.hold_seconds + 1.0) _poses.pop_front();
    }
    // The pose from the rest as the median of the last kMedianFrames known ones, as the levels are: the fit
    // throws a single frame's turn about (the jaw's outline on an open mouth) while the head holds still.
    auto recent = [this](auto part, std::size_t frames = kMedianFrames) {
        std::vector<double> v;
        for (auto it = _poses.rbegin(); it != _poses.rend() && v.size() < frames && it->second.known; ++it)
            v.push_back(part(it->second));
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const bool known = head && head->known;
    // The turn or the pitch away from the rest, on the pose Settings::pose names.
    auto beyond = [&](auto jaw, double jaw_limit, auto bridge, double bridge_limit, PlateauPose pose) {
        const bool by_jaw = std::abs(recent(jaw)) > jaw_limit;
        const bool by_bridge = std::abs(recent(bridge, std::max<std::size_t>(1, s.bridge_frames))) > bridge_limit;
        // Both: the bridge alone past the jaw's own limit counts too (the mouth's pull on the jaw's outline
        // may cancel a real turn there).
        const bool bridge_alone = std::abs(recent(bridge, std::max<std::size_t>(1, s.bridge_frames))) > jaw_limit;
        return pose == PlateauPose::jaw      ? by_jaw
               : pose == PlateauPose::bridge ? by_bridge
                                             : (by_jaw && by_bridge) || bridge_alone;
    };
    const bool pitched = known && beyond([](const HeadRest::Reading& h) { return h.pitch; }, s.away_pitch,
                                         [](const HeadRest::Reading& h) { return h.face_pitch; }, s.bridge_away_pitch,
                                         s.pitch_pose.value_or(s.pose));
    // Rolled or turned from the rest: the measures foreshorten, and a laugh throws the head about.
    const bool away =
        known && (std::abs(recent([](const HeadRest::Reading& h) { return h.roll_degrees; })) > s.away_degrees ||
                  beyond([](const HeadRest::Reading& h) { return h.turn; }, s.away_turn,
                         [](const HeadRest::Reading& h) { return h.face_turn; }, s.bridge_away_turn, s.pose));
    const double dt = _last_face ? std::clamp(now - *_last_face, 0.0, 0.5) : 0.0;
    _last_face = now;
    Readings r;
    r.learnt = true;
    r.open_mouth.value = std::max(face.gap - _neutral.gap, kDropShare * (face.drop - _neutral.drop)) / kOpenScale;
    r.smiling.value = _neutral.width > 0 ? (face.width / _neutral.width - 1.0) / kSmileScale : 0.0;
    r.raise_eyebrow.value = (face.brow - _neutral.brow) / kBrowScale;
    const double open = strength(r.open_mouth.value, s.open_mouth), smiling = strength(r.smiling.value, s.smiling),
                 brows = strength(r.raise_eyebrow.value, s.raise_eyebrow);

    // The mouth's opening: the median of the last frames' open-mouth shares.
    _shares.push_back(open);
    if (_shares.size() > kOpeningFrames) _shares.pop_front();
    std::vector<double> last(_shares.begin(), _shares.end());
    std::sort(last.begin(), last.end());
    const double opening = last[last.size() / 2];
    _openings.emplace_back(now, opening);
    while (now - _openings.front().first > s.hold_seconds + 1.0) _openings.pop_front();

    if (face.dark) {
        _darks.emplace_back(now, median_of(_dark_last, *face.dark, kOpeningFrames));
        // Kept for the steady test and for a syllable's swing (a rise and a fall of kSyllableSeconds each).
        while (now - _darks.front().first > std::max(kDarkSteadySeconds, 2 * kSyllableSeconds) + 0.5)
            _darks.pop_front();
    } else {
        _dark_last.clear();
        _darks.clear();
    }
    _follow_talk(open, opening, now, _open.on || _smile.on || _brow.on);
    r.talking = _talking;
    const bool raised = open >= s.rise || smiling >= s.smile_rise || brows >= s.rise;
    // A hold begins on the lower lip's drop only with the lips apart; once begun, the drop carries it.
    const double open_lips = strength((face.gap - _neutral.gap) / kOpenScale, s.open_mouth);
    const bool apart = face.aspect >= kApartAspect || _open.since || _open.on;
    const double open_share = apart ? open : open_lips;
    Settings smile_settings = s;
    smile_settings.rise = s.smile_rise;
    const double open_level = median_of(_levels[0], open_share, kMedianFrames);
    const double smile_level = median_of(_levels[1], smiling, kMedianFrames);
    const double brow_level = median_of(_levels[2], brows, kMedianFrames);
    // The mouth seen open and still in the image: a lower rise for the lips' opening.
    Settings open_settings = s;
    if (_seen_open(now, s)) open_settings.rise = std::min(s.rise, s.seen_open_rise);
    // The image sees the mouth's dark inside and the corners spread no further than a jaw's drop spreads them: an
    // open mouth, not teeth shown in a smile.
    const bool seen_dark = face.dark && _neutral_dark && _darks.back().second - *_neutral_dark >= kDarkNoGrin - 1e-12 &&
                           smiling < kDarkGrinSmile;
    bool open_ready = _step(_open, open_share, open_level, false, smiling >= 1, now, open_settings, pitched || away);
    if (_open.since && !_open.on) {
        ++_open.frames;
        // Grin-shaped: the corners at the smile's threshold and the opening below kGrinAspect of their distance,
        // or the corners spread as far as a smile that is still on and the lips drawn flat over the teeth.
        const bool flat = smiling >= kOffShare * s.smile_rise && face.aspect < kSlitAspect;
        // With the corners drawn up to the upper lip (a dropped jaw pulls them down), a smile's rise is enough: a
        // smile with the lips apart.
        const bool drawn_up = face.lift - _neutral.lift < kGrinLift;
        const bool grin = smiling >= (drawn_up ? s.smile_rise : 1.0) && face.aspect < kGrinAspect;
        if ((grin || flat) && !seen_dark) ++_open.grin_frames;
        // Held mostly as a grin: a smile, not an open mouth.
        if (2 * _open.grin_frames >= _open.frames) open_ready = false;
    }
    bool smile_ready = _step(_smile, smiling, smile_level, true, false, now, smile_settings, away);
    if (_smile.since && !_smile.on) {
        ++_smile.frames;
        if (seen_dark) ++_smile.dark_frames;
        // Held mostly with the mouth seen open: an open mouth, not a smile.
        if (2 * _smile.dark_frames >= _smile.frames) smile_ready = false;
    }
    r.raise_eyebrow.on = _brow.on = _step(_brow, brows, brow_level, true, false, now, s, pitched || away);
    // Open mouth and smile exclude each other: the one already on holds; a tie goes to the stronger.
    const bool was_open = _open.on, was_smile = _smile.on;
    bool open_on = open_ready, smile_on = smile_ready;
    if (open_on && smile_on) {
        if (was_open && !was_smile) {
            smile_on = false;
        } else if (was_smile && !was_open) {
            open_on = false;
        } else if (open >= smiling) {
            smile_on = false;
        } else {
            open_on = false;
        }
    }
    _open.on = open_on;
    _smile.on = smile_on;
    r.open_mouth.on = open_on;
    r.smiling.on = smile_on;
    if (open >= kRestShare) _lips_apart_at = now;
    _follow(face, dt, r, raised);
    return r;
}

void FaceExpressions::_forget_face() {
    _open = _smile = _brow = Hold{};
    _shares.clear();
    for (auto& levels : _levels) levels.clear();
    _poses.clear();
    _openings.clear();
    _dark_last.clear();
    _darks.clear();
    _have_extremes = false;
    _syllables.clear();
    _talking = false;
    _resting_since.reset();
    _lips_apart_at.reset();
}

FaceExpressions::Readings FaceExpressions::_update(const std::optional<ExpressionMeasures>& face, double now,
                                                   const Settings& s, const Head& head) {
    const bool face_before = std::exchange(_face_before, face.has_value());
    if (!face) {
        _forget_face();
        if (!_learnt && !_samples.empty() && now - _samples.back().t > kLearnGapSeconds) {
            _samples.clear();
            _seen = 0;
        }
        if (_learnt && _last_face && now - *_last_face >= kRelearnSeconds) {
            _learnt = false;
            _last_face.reset();
        }
        Readings r;
        r.learnt = _learnt;
        return r;
    }
    if (face->gap >= kLipsApartGap) _lips_apart_at = now;
    Readings r;
    if (_learnt) {
        r = _judge(*face, now, s, head);
    } else if (_learn(*face, now, face_before, head)) {
        // The learning frames, judged against the neutral face they gave: the last one is this frame.
        _last_face.reset();
        for (const Sample& sample : _samples) r = _judge(sample.m, sample.t, s, sample.head);
        _samples.clear();
        _seen = 0;
        // An expression that ended while the neutral face was learnt gives nothing now.
        const std::pair<Hold*, Expression*> held[] = {
            {&_open, &r.open_mouth}, {&_smile, &r.smiling}, {&_brow, &r.raise_eyebrow}};
        const double thresholds[] = {s.open_mouth, s.smiling, s.raise_eyebrow};
        for (std::size_t i = 0; i < 3; ++i) {
            auto [hold, e] = held[i];
            if (hold->on && strength(e->value, thresholds[i]) < kOffShare * (i == 1 ? s.smile_rise : s.rise)) {
                *hold = Hold{};
                e->on = false;
            }
        }
    }
    r.lips_apart = _lips_apart_at && now - *_lips_apart_at <= kLipsApartSeconds + 1e-9;
    return r;
}

}  // namespace gestrel
