#pragma once
// Facial expressions judged against the user's own neutral face, followed from frame to frame, that
// count only when they are held on purpose.
//
// The measures use face geometry that a rolled or nearer head and closed eyes leave alone: the face's axes
// come from the eye corners (roll), widths are taken along the eye line in eye-centre distances (both shrink
// alike when the head turns), heights across it in the face's length (ExpressionMeasures::FaceScale: the eye
// line to the nose base, or a share of the outer eye corners' distance, which an open mouth leaves alone), and
// the brows are measured from the eye corners, never from the lids.
//
// The neutral face is learnt over kLearnSeconds of face actually seen (until then no expression is
// judged: a missed click is better than a false one; a face gone for more than kLearnGapSeconds before
// that starts the learning again) and then follows slow changes while the face rests (no expression at its
// rise, none held or on, no talk: an expression the head turned away keeps from a hold is no rest); each expression is
// the change from it, compared with its threshold of "modules/head" read in these units:
//   "open_mouth" t: the inner lips part by t / 4 of the face's length more than at rest, or the
//     lower lip drops from the nose base by t / (4 kDropShare) of it more than at rest (the fit can lay
//     the inner lip points on one line on a mouth opened in a grimace or round a tongue); a hold begins on
//     the drop only while the inner lips are seen apart by kApartAspect of the corners' distance (a chin
//     pushed down by a hand, or a nod, drops the lip with the lips shut);
//   "smiling" t: the mouth corners spread to (1 + 0.6 t) times their resting width;
//   "raise_eyebrow" t: the brows rise by t / 2 of the face's length above their rest.
//
// Talk opens the mouth as wide as a click does, so an expression counts only when it is held on purpose.
// Below, the mouth's opening is the open-mouth change in shares of its threshold, taken as the median of
// the last kOpeningFrames frames (the fit loses a wide-open mouth for a frame or two now and then, and lays
// the inner lips on teeth shown in a smile a little higher or lower from frame to frame).
// - It is a plateau held for the hold time ("modules/head/expression_hold_seconds"): a hold begins when the
//   expression reaches the rise ("modules/head/expression_rise", in thresholds; a smile's is
//   "modules/head/expression_smile_rise": the corners' width wavers less at rest than the lips' opening or the brows,
//   so a smile held clearly above the user's neutral face stands out sooner) and ends below kOffShare of
//   it (dips of less than kDipSeconds aside); within it a plateau lasts while the median of the last
//   kMedianFrames values stays at or above the rise and within the band ("modules/head/expression_band",
//   a share of its highest value, at least one threshold) and the head holds still (its pose from the rest
//   within kStillDegrees, kStillTurn, kStillHeight and kStillPitch); else the plateau starts again. Only a
//   plateau of the hold time turns it on. While the head is rolled or turned from its rest by more than
//   kAwayDegrees or kAwayTurn (or no rest is known, given a head pose at all) none begins; an expression on
//   stays on (a smile held to scroll while the head lifts). The head's pose in these tests is the median of
//   its last kMedianFrames, as the levels are: the fit throws a single frame's pose about (the jaw's outline
//   on an open mouth), and one such frame neither cuts a hold off nor starts its plateau again. The turn in
//   these tests is read by Settings::pose (kPlateauPose: both), the pitch by Settings::pitch_pose
//   (kPlateauPitchPose: the nose base's): on both, a turn or pitch counts only when the jaw's outline and nose
//   base and the eyes and nose bridge both show it (kBridgeStillTurn and the other kBridge limits for the
//   latter), or the bridge's alone past the jaw's limits, so that a mouth that pulls the jaw's outline under a
//   still head holds, and a real turn or nod, which moves both, still cuts it off.
// - An open mouth's rise is "modules/head/expression_seen_open_rise" instead, when lower, while the image
//   shows the mouth open and still (ExpressionMeasures::dark, given by the caller): its dark inside, the
//   median of the last kOpeningFrames, at least kDarkOpen above its neutral's over the last
//   kDarkSteadySeconds and varying by no more than kDarkSteady there (on the frames it does not, the rise is
//   the usual one). Lips parted a little over teeth, or under a moustache, give the lips' points less opening
//   than a mouth opened as wide shows; talk moves the dark inside from frame to frame. The neutral dark inside
//   is learnt and followed like the lips' gap.
// - A smile or raised brows, and an open mouth that is smiling too (a grin or a laugh), also need the mouth
//   held still: over the hold time the opening varies by no more than kSteadyShare, or kSteadyPart of its
//   highest value (lips that move while the face smiles are talk in a smile).
// - The user is not talking: the opening rising by kSwingShare and falling by as much again, each within
//   kSyllableSeconds, is a syllable (not while an expression is on: a held expression that ends is none);
//   unless the opening stays at the open mouth's threshold or above all through it while the image's dark
//   inside (its median) moves by less than kSyllableDark (a mouth held open, where the fit's points jitter on
//   a still face; without the image every swing counts);
//   two syllables within kTalkSeconds are talk, which lasts until no two syllables are that recent and the
//   mouth has then rested (below kRestShare) for kTalkRestSeconds; while it lasts nothing turns on. An
//   expression that reaches its threshold within kSyllableSeconds of a syllable is the next word (lips
//   left apart after a syllable), not a held expression: it never turns on.
// An expression may follow another without a rest between: a laugh that closes into a smile is a smile
// once the mouth has held still. Once on, an expression stays on until it stays below kOffShare of its
// threshold for kDipSeconds (hysteresis), so one held expression is one stretch. Open mouth and smile
// exclude each other: the first to turn on holds until it ends; on the same frame the stronger (against
// its threshold) wins. A grin is a smile by the mouth's shape: an open mouth whose corners spread to the
// smile's threshold while its opening stays below kGrinAspect of their distance (teeth shown in a wide, flat
// mouth) is grin-shaped, so is one whose corners spread as far as a smile that is still on (kOffShare of its
// rise) with the lips drawn flat, below kSlitAspect (teeth shown in a smile on a face that rests smiling a
// little), so is one below kGrinAspect whose corners spread to the smile's rise and stay drawn up to the upper
// lip (kGrinLift; a dropped jaw pulls them down: a smile with the lips apart), and an open mouth held mostly
// grin-shaped never turns on (the smile takes it); a mouth opened tall (an O, a shout) stays an open mouth, smiling or
// not. A mouth the image sees open (its dark inside, the median of the last kOpeningFrames, at least kDarkNoGrin above
// its neutral's) with the corners below kDarkGrinSmile is no grin, whatever its shape: teeth shown in a smile leave the
// dark inside near its rest, and a broad smile keeps its corners further out; a smile held mostly so never turns on
// (the open mouth's, or nothing). The learning frames are judged once the neutral face is known, so an expression that
// began while it was learnt counts from its own start, if it still shows when the neutral face is known.
//
// The brow and mouth heights are lengths across the eye line over the face's length, and a head pitched or
// turned away from its rest foreshortens the two unalike (a nod lifts the brows in the measures): while the
// head's pitch is more than kAwayPitch from its rest's (the logarithm of the nose length over the eye distance,
// given by the caller), no raised brows or open mouth hold begins or goes on, and one cut off so waits until
// it has fallen below kOffShare of its threshold. An expression already on stays on; without a known rest
// nothing is held back. The smile, a width along the eye line, is left alone.
//
// Readings::lips_apart tells a mouth that is not closed, for commands that want a still face such as a head
// tilt: the lips seen apart within the last kLipsApartSeconds, by kLipsApartGap of the face's
// length or by kRestShare of the open-mouth threshold (a laugh, talk in a smile, a neutral face that was
// learnt with the lips apart).
//
//   FaceExpressions expressions;
//   FaceExpressions::Readings r = expressions.update(&landmarks, clock_seconds(), settings);
//   if (r.learnt && r.open_mouth.on) ...
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/raw_data.hpp"
#include "head_module/head_rest.hpp"

namespace gestrel {

// The expression measures of one face (68 points, pixels).
struct ExpressionMeasures {
    double gap = 0;     // inner lip opening / the face's length (FaceScale)
    double width = 0;   // mouth corner distance / eye-centre distance
    double brow = 0;    // brow height over the eye corners / the face's length
    double drop = 0;    // lower lip's bottom below the nose base / the face's length
    double aspect = 0;  // inner lip opening / mouth corner distance: the mouth's shape
    double lift = 0;    // the corners' height below the upper lip's inner middle / the face's length
    // The mouth's dark inside seen in the image (face::mouth_darkness, the landmark "mouth_dark"), none when
    // the caller has no image; `of` leaves it unset.
    std::optional<double> dark = std::nullopt;
    // The face's length, the heights' unit: the eye line to the nose base (what ships), or kCornerScale of the
    // outer eye corners' distance. An open mouth pulls the nose base (point 33) up or down with the upper lip: on
    // some faces the nose length shortens by up to a sixth and lifts the brows and the lips' opening with it,
    // while the corners' distance moves by a few hundredths. kCornerScale is about the nose length over that
    // distance (face_figures.py's choice persons: 0.41 to 0.60, median 0.52), so the thresholds keep their
    // values. On those persons 0.48 to 0.54 let gridF's talk click, and 0.56 and 0.58 read d0man's lips apart
    // on its face rolled by 30 degrees (its nose is 0.62 of its corners' distance) long enough to refuse its
    // tilt: 0.60, the least that keeps all their figures. The corners stay off: on them the made hold of
    // mcguinness's open mouth (frame 90 after 67, with sensor noise) clicks nothing, and no held-out figure
    // gains (a late click for xpman's smile).
    enum class FaceScale { nose, eye_corners };
    static constexpr double kCornerScale = 0.60;
    static constexpr FaceScale kFaceScale = FaceScale::nose;
    // p: the 68 points in layout order (ValueError for another count). None for a degenerate face (eyes
    // on one point, the nose on or above the eye line).
    static std::optional<ExpressionMeasures> of(const std::vector<Coordinates>& p, FaceScale scale = kFaceScale);
};

class FaceExpressions {
public:
    static constexpr double kLearnSeconds = 1.5;       // face seen for the first neutral face
    static constexpr double kLearnGapSeconds = 0.5;    // a face gone this long while learning: start again
    static constexpr double kFollowSeconds = 20.0;     // time constant of following a resting face
    static constexpr double kMouthCloseSeconds = 1.0;  // a mouth more closed than its rest is followed faster
    static constexpr double kRelearnSeconds = 5.0;     // no face this long: the next face is learnt anew
    static constexpr double kOffShare = 0.6;
    static constexpr double kDipSeconds = 0.07;
    static constexpr std::size_t kMedianFrames = 3;
    static constexpr std::size_t kOpeningFrames = 5;
    static constexpr double kSteadyShare = 0.5, kSteadyPart = 0.25;
    static constexpr double kSwingShare = 0.75, kSyllableSeconds = 0.5, kTalkSeconds = 2.0;
    static constexpr double kRestShare = 0.5, kTalkRestSeconds = 0.5;
    static constexpr double kLipsApartGap = 0.2, kLipsApartSeconds = 0.5;
    static constexpr double kOpenScale = 0.25, kSmileScale = 0.6, kBrowScale = 0.5;
    static constexpr double kDropShare = 0.5;  // share of the lower lip's drop counted as lip opening
    static constexpr double kGrinAspect = 0.33;
    static constexpr double kSlitAspect = 0.2;
    // The corners drawn up: their height below the upper lip's inner middle (ExpressionMeasures::lift) risen by
    // less than this from the neutral face's. On the choice persons' held mouths (face_figures.py) a dropped jaw
    // pulls them down by 0.078 to 0.19, their held smiles by 0.001 to 0.062.
    static constexpr double kGrinLift = 0.07;
    static constexpr double kApartAspect = 0.12;
    static constexpr double kAwayPitch = 0.15;
    // The head still over a plateau (ranges of its pose from the rest) and near its rest.
    static constexpr double kStillDegrees = 3.0, kStillTurn = 0.15, kStillHeight = 0.03, kStillPitch = 0.1;
    static constexpr double kAwayDegrees = 8.0, kAwayTurn = 0.15;
    // Which pose the plateau's still-head and away tests read for the turn and the pitch: the jaw's turn and the
    // nose base's pitch (HeadRest::Reading::turn, pitch), the pose from the eyes and the nose bridge
    // (HeadRest::Reading::face_turn, face_pitch), which an open mouth leaves alone, or both: the head has moved
    // or is away only when each of them says so, for the same part (turn or pitch), or when the bridge's alone is
    // past the jaw's own limit (the mouth's pull on the jaw's outline may cancel a real turn there). The bridge's
    // pose has its own limits, and its median is taken over kBridgeFrames. The turn ships on both, with the
    // bridge's turn limits at half the jaw's (the widest that keep talk from clicking, its short lengths jitter on
    // real faces; without the bridge-alone clause a turn held against the mouth's pull on the jaw's outline is not
    // seen as away): on a mouth held open over the teeth the jaw's turn swings by 0.1 from frame to frame of one
    // picture and crosses the away limit, while the bridge's stays within half of its own. The pitch stays on
    // the nose base's alone: the bridge's pitch moves with an open mouth too (0.17 on a hold whose Face Mesh pitch
    // changes by 0.005) and its jitter refuses held expressions the nose base's keeps.
    enum class PlateauPose { jaw, bridge, both };
    static constexpr PlateauPose kPlateauPose = PlateauPose::both;
    static constexpr PlateauPose kPlateauPitchPose = PlateauPose::jaw;
    static constexpr double kBridgeStillTurn = 0.075, kBridgeStillPitch = kStillPitch;
    static constexpr double kBridgeAwayTurn = 0.075, kBridgeAwayPitch = kAwayPitch;
    static constexpr std::size_t kBridgeFrames = kMedianFrames;
    // The mouth seen open in the image: its dark inside (median of kOpeningFrames) at least kDarkOpen above
    // its neutral's, varying by no more than kDarkSteady over the last kDarkSteadySeconds.
    static constexpr double kDarkOpen = 0.01, kDarkSteady = 0.01, kDarkSteadySeconds = 0.3;
    // The least move of the dark inside over a syllable's swing from its low: on face_figures.py's choice
    // persons' held still pictures it moves by 0.002 to 0.004 within a second (trump's smile 0.006), over their
    // talk's syllables whose low stays at the open mouth's threshold by 0.015 to 0.1. The lower end, so that
    // talk keeps its syllables.
    static constexpr double kSyllableDark = 0.005;
    // An open mouth, not a grin: the dark inside at least kDarkNoGrin above its neutral's with the corners
    // below kDarkGrinSmile smile thresholds (a broad smile shows the dark between its rows of teeth).
    static constexpr double kDarkNoGrin = 0.015, kDarkGrinSmile = 1.25;

    struct Settings {
        double open_mouth = 0, smiling = 0, raise_eyebrow = 0;  // thresholds
        double hold_seconds = 0;                                // how long a plateau must hold
        double rise = 0.8;        // where a plateau begins and the least level it keeps, in thresholds
        double band = 0.5;        // the widest range of a plateau's level, in thresholds
        double smile_rise = 0.5;  // the rise of a smile (the mouth's width is steadier than its opening)
        // The rise of an open mouth while the image shows it open and still, and how far above its neutral
        // and how still its dark inside must be for that.
        double seen_open_rise = 0.5;
        double dark_open = kDarkOpen, dark_steady = kDarkSteady;
        // The head's pose over a plateau: its widest ranges, and how far from the rest it may be.
        double still_degrees = kStillDegrees, still_turn = kStillTurn, still_height = kStillHeight,
               still_pitch = kStillPitch, away_degrees = kAwayDegrees, away_turn = kAwayTurn;
        PlateauPose pose = kPlateauPose;
        // The pose the pitch's tests read (none: Settings::pose's), and the pitch away from the rest.
        std::optional<PlateauPose> pitch_pose = kPlateauPitchPose;
        double away_pitch = kAwayPitch;
        double bridge_still_turn = kBridgeStillTurn, bridge_still_pitch = kBridgeStillPitch,
               bridge_away_turn = kBridgeAwayTurn, bridge_away_pitch = kBridgeAwayPitch;
        std::size_t bridge_frames = kBridgeFrames;
        // The heights' length (ExpressionMeasures::FaceScale) for the measures update() reads from landmarks.
        ExpressionMeasures::FaceScale scale = ExpressionMeasures::kFaceScale;
    };
    struct Expression {
        double value = 0;  // the change from neutral, in threshold units
        bool on = false;
    };
    struct Readings {
        bool learnt = false;      // false: no neutral face yet, every expression off
        bool talking = false;     // the mouth moves as in talk: no expression turns on
        bool lips_apart = false;  // the lips seen apart within kLipsApartSeconds
        Expression open_mouth, smiling, raise_eyebrow;
    };

    // landmarks: a map holding "0".."67", null without a face. now: seconds of the program's clock.
    // pitch: the head's pitch from its rest (HeadRest::Reading::pitch), none while no rest is known.
    Readings update(const LandmarkMap* landmarks, double now, const Settings& s,
                    std::optional<double> pitch = std::nullopt);
    Readings update(const std::optional<ExpressionMeasures>& face, double now, const Settings& s,
                    std::optional<double> pitch = std::nullopt);
    // head: the pose of this frame from the head's rest; a reading without a known rest is a head that has
    // not held still, and no plateau holds.
    Readings update(const LandmarkMap* landmarks, double now, const Settings& s, const HeadRest::Reading& head);
    Readings update(const std::optional<ExpressionMeasures>& face, double now, const Settings& s,
                    const HeadRest::Reading& head);

    bool learnt() const { return _learnt; }
    const ExpressionMeasures& neutral() const { return _neutral; }

private:
    struct Hold {
        bool on = false;
        std::optional<double> since;  // when the value rose to its threshold (a hold under way)
        std::optional<double> below;  // when it last fell below the hold's level
        bool grin = false;            // an open mouth that smiled too while it was held
        bool after_syllable = false;  // it rose within kSyllableSeconds of a syllable: talk, never on
        bool cut = false;  // cut off by a head away from its rest: none begins until it falls below kOffShare
        int frames = 0, grin_frames = 0;  // frames of the hold, and those with a grin's shape
        int dark_frames = 0;              // frames of the hold with the mouth seen open in the image
        std::optional<double> plateau;    // when the level last settled above the rise, inside the band
        double low = 0, high = 0;         // the level's range since then
    };
    struct Sample {
        ExpressionMeasures m;
        double t;
        std::optional<HeadRest::Reading> head;
    };
    using Head = std::optional<HeadRest::Reading>;
    Readings _update(const std::optional<ExpressionMeasures>& face, double now, const Settings& s, const Head& head);
    bool _learn(const ExpressionMeasures& m, double now, bool face_before, const Head& head);
    Readings _judge(const ExpressionMeasures& m, double now, const Settings& s, const Head& head);
    // level: the expression's share, a median of the last frames; still_mouth: the expression needs the mouth
    // held still; smiling_too: the smile is at its threshold; away: the head is away from its rest, no hold
    // begins or goes on.
    bool _step(Hold& hold, double share, double level, bool still_mouth, bool smiling_too, double now,
               const Settings& s, bool away = false);
    // The head held still since `since` (always, without a head given; never without a known rest).
    bool _head_still(double since, const Settings& s) const;
    bool _mouth_still(double since, double now, double hold_seconds) const;
    bool _swing(double opening, double now);
    bool _dark_moved(double since) const;
    void _follow_talk(double share, double opening, double now, bool expression_on);
    // raised: an expression is at its rise (though no hold began: the head away from its rest, say): no rest.
    void _follow(const ExpressionMeasures& m, double dt, const Readings& r, bool raised);
    void _forget_face();

    bool _learnt = false;
    bool _face_before = false;  // the previous frame showed a face
    double _seen = 0;           // seconds of face seen while learning
    std::vector<Sample> _samples;
    std::optional<double> _last_face;
    ExpressionMeasures _neutral;
    Hold _open, _smile, _brow;
    // The mouth's opening: the last open-mouth shares and their medians (time, opening) over the hold time.
    std::deque<double> _shares;
    std::deque<double> _levels[3];  // the last open-mouth, smile and brow shares
    std::deque<std::pair<double, HeadRest::Reading>> _poses;
    bool _head_given = false;
    std::deque<std::pair<double, double>> _openings;
    // The image's dark inside of the mouth: its last values, their medians (time, median) and its neutral.
    std::deque<double> _dark_last;
    std::deque<std::pair<double, double>> _darks;
    std::optional<double> _neutral_dark;
    bool _seen_open(double now, const Settings& s) const;
    // Talk: the opening's last low and high (time, value) and whether it is rising; syllable times.
    std::pair<double, double> _low{0, 0}, _high{0, 0};
    bool _rising = true, _have_extremes = false;
    std::deque<double> _syllables;
    bool _talking = false;
    std::optional<double> _resting_since;
    std::optional<double> _lips_apart_at;
};

}  // namespace gestrel
