/*
 * Judges from measures whether a phrase the recogniser gave was really said, and takes such
 * measures from the samples. hop_levels gives the loudness of successive windows and voiced tells
 * whether one window holds a pitched sound; voiced_share, syllables and vowel_measures step
 * through the audio by the same hops, so that levels and voicing line up by index. The verdict
 * functions read no audio and only compare figures with limits. surroundings does not fill the
 * frame counts that one_shot_first also reads.
 */
#include "speech_module/speech_guard.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace gestrel::speech::guard {

// The rule sets the limits for scores, durations and vowels; those for silence, rest and syllables
// are the same whichever rule is passed. A phrase with fewer vowels than kGuardedMinSyllables
// needs only as many syllables as it has vowels, or it could hardly pass.
bool holds(const Measures& a, const GuardRule& r) {
    return a.over_all >= r.min_over_all && a.phones_over >= r.min_phones_over &&
           a.frames_per_phone >= r.min_frames_per_phone && a.frames_per_phone <= r.max_frames_per_phone &&
           a.vowel_voiced >= r.min_vowel_voiced && a.vowel_loud >= r.min_vowel_loud &&
           a.silence_before >= kGuardedMinSilence && a.frames - a.in_words <= kGuardedMaxRest &&
           a.syllables >= std::min(a.vowels, kGuardedMinSyllables) && a.syllables <= a.vowels + kGuardedMoreSyllables;
}

// Both hearings must give the same single phrase. At a start kGuardedStart alone decides, with no
// second chance after the silence; otherwise the rule that acts at once is tried before the one
// that waits.
Verdict guarded_verdict(const Measures& a, const std::vector<std::string>& heard, bool starting, bool dictating,
                        const Surroundings& around) {
    if (heard.size() != 1 || a.heard != heard || a.phones == 0 || around.snr() < kGuardedMinSnr) return Verdict::no;
    if (starting) return holds(a, kGuardedStart) ? Verdict::now : Verdict::no;
    if (holds(a, kGuardedOther)) return Verdict::now;
    // Waiting for the silence after it would let dictation type the phrase.
    if (!dictating && holds(a, kGuardedOtherAfterSilence)) return Verdict::after_silence;
    return Verdict::no;
}

bool alone_word_fits(int frames, int in_words) {
    return frames <= kAloneMaxFrames && frames - in_words <= kAloneMaxRest && in_words >= kAloneMinWord;
}
bool alone_word_voiced(int longest_voiced_run) { return longest_voiced_run >= kAloneMinVoiced; }
bool alone_word_scores(double over_word, double over_all) { return std::min(over_word, over_all) >= kAloneMinRatio; }
// Disputed means that the whole utterance was heard as exactly one other phrase while the word's
// own score is low. A margin of -1e8 or less is not counted as a dispute.
bool alone_word_disputed(const std::vector<std::string>& word, const Measures& whole, double over_word) {
    return whole.heard.size() == 1 && whole.heard != word && whole.margin > -1e8 && over_word < kAloneDisputedMinWord;
}
bool alone_word_rivalled(const std::vector<std::string>& word, const Measures& whole) {
    // A margin of 1e9 says no other phrase gave a path: no measure of the rival, nothing to go by.
    return whole.heard.size() == 1 && whole.heard != word && whole.margin >= kAloneMaxRivalMargin && whole.margin < 1e9;
}

namespace {
// The q-th share (0 to 1) of the values, 0 for none.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    // Rounds to the nearest rank and does not interpolate: ten values at 0.9 give 8.6, so index 8,
    // the second largest. The vector is taken by value because nth_element reorders it.
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}
}  // namespace

std::vector<double> hop_levels(std::span<const std::int16_t> audio) {
    // Without this check the unsigned subtraction below would wrap. Samples after the last full
    // window are left out.
    if (audio.size() < kWindow) return {};
    const std::size_t hops = (audio.size() - kWindow) / kHop + 1;
    std::vector<double> db(hops);
    for (std::size_t h = 0; h < hops; ++h) {
        double e = 0;
        for (std::size_t i = 0; i < kWindow; ++i) e += static_cast<double>(audio[h * kHop + i]) * audio[h * kHop + i];
        // Adding 1 keeps the logarithm finite: all-zero samples give 0 dB, and no level is
        // negative.
        db[h] = 10.0 * std::log10(e / kWindow + 1.0);
    }
    return db;
}

Surroundings surroundings(std::span<const std::int16_t> before, std::span<const std::int16_t> utterance,
                          std::span<const std::int16_t> after) {
    Surroundings s;
    // The 0.9 share follows the loud parts of the utterance despite its pauses, while the medians
    // keep a brief knock from setting the background level. A stretch shorter than one window
    // gives 0.
    s.level = quantile(hop_levels(utterance), 0.9);
    s.before = quantile(hop_levels(before), 0.5);
    s.after = quantile(hop_levels(after), 0.5);
    s.voiced_before = voiced_share(before);
    s.voiced_after = voiced_share(after);
    return s;
}

OneShot one_shot_first(const Surroundings& s) {
    if (s.frames <= 0) return OneShot::weigh;
    const double rest = static_cast<double>(s.frames - s.in_words) / s.frames;
    return s.snr() >= kOneShotMinSnr && rest <= kOneShotMaxRestShare ? OneShot::take : OneShot::weigh;
}

bool one_shot_holds(const Measures& m, const std::vector<std::string>& heard, const Surroundings& s) {
    if (m.heard != heard || m.phones == 0) return false;
    // With a high signal-to-noise ratio the larger of the two limits applies, so quiet
    // surroundings can only make the score test stricter.
    const double least = s.snr() >= kOneShotMinSnr
                             ? std::max(kOneShotWeighed.min_over_all, kOneShotWeighed.min_over_all_quiet)
                             : kOneShotWeighed.min_over_all;
    const bool one_word = heard.size() == 1 && heard[0].find(' ') == std::string::npos;
    const double longest = one_word ? kOneShotWeighed.max_frames_per_phone_word : kOneShotWeighed.max_frames_per_phone;
    return m.over_all >= least && m.phones_over >= kOneShotWeighed.min_phones_over &&
           s.snr() >= kOneShotWeighed.min_snr && m.frames_per_phone <= longest;
}

bool bears_out(const std::string& again, const std::string& phrase) {
    if (again == phrase) return true;
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            if (end > at) out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    const auto a = words(again), p = words(phrase);
    // Compares from the last word back: "click" bears out "right click", but "right" does not.
    // Requiring fewer words than the phrase keeps the comparison inside p.
    return !a.empty() && a.size() < p.size() && std::equal(a.rbegin(), a.rend(), p.rbegin());
}

namespace {
constexpr std::size_t kMinLag = 40, kMaxLag = 200;  // 400 and 80 Hz at 16 kHz
}

// Reads kWindow samples from the pointer, which the caller must make sure are there.
bool voiced(const std::int16_t* window) {
    double mean = 0;
    for (std::size_t i = 0; i < kWindow; ++i) mean += window[i];
    // A constant offset would resemble itself at every lag and pass for a voice, so it is taken
    // out first.
    mean /= kWindow;
    std::array<double, kWindow> x{};
    double energy = 0;
    for (std::size_t i = 0; i < kWindow; ++i) {
        x[i] = window[i] - mean;
        energy += x[i] * x[i];
    }
    if (energy / kWindow < 2500.0) return false;  // below 50 rms: silence
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        double a = 0, e1 = 0, e2 = 0;
        for (std::size_t i = 0; i + lag < kWindow; ++i) {
            a += x[i] * x[i + lag];
            e1 += x[i] * x[i];
            e2 += x[i + lag] * x[i + lag];
        }
        // Scaling by the energy of both stretches makes this a correlation above 0.6, whatever the
        // loudness. A 200 Hz voice repeats every 80 samples at 16 kHz, well inside the lags tried.
        if (a > 0.6 * std::sqrt(e1 * e2)) return true;
    }
    return false;
}

double voiced_share(std::span<const std::int16_t> audio) {
    if (audio.size() < kWindow) return 0.0;
    const std::size_t hops = (audio.size() - kWindow) / kHop + 1;
    std::size_t n = 0;
    for (std::size_t h = 0; h < hops; ++h) n += voiced(audio.data() + h * kHop) ? 1 : 0;
    return static_cast<double>(n) / static_cast<double>(hops);
}

int syllables(std::span<const std::int16_t> audio) {
    constexpr double kSyllableDip = 3.0;
    if (audio.size() < kWindow) return 0;
    const std::vector<double> db = hop_levels(audio);
    const std::size_t hops = db.size();
    std::vector<double> smooth(hops);
    for (std::size_t h = 0; h < hops; ++h) {
        double sum = 0;
        int n = 0;
        for (std::size_t k = h >= 2 ? h - 2 : 0; k <= std::min(hops - 1, h + 2); ++k, ++n) sum += db[k];
        smooth[h] = sum / n;
    }
    const double top = *std::max_element(smooth.begin(), smooth.end());
    int count = 0;
    double last_peak = 0, low_since = 0;
    for (std::size_t h = 1; h + 1 < hops; ++h) {
        low_since = count ? std::min(low_since, smooth[h]) : low_since;
        // The uneven comparison counts a flat top once, at its last hop, and the 25 dB floor
        // leaves out faint bumps.
        const bool peak = smooth[h] >= smooth[h - 1] && smooth[h] > smooth[h + 1] && smooth[h] >= top - 25.0;
        if (!peak || !voiced(audio.data() + h * kHop)) continue;
        // A new syllable needs a dip of 3 dB below the lower of the two peaks. Peaks of 60 and 62
        // with 58 between them stay one syllable (limit 57), and last_peak becomes 62; a fall to
        // 55 and a peak of 59 then count a second (limit 56).
        if (count == 0 || low_since <= std::min(last_peak, smooth[h]) - kSyllableDip) {
            ++count;
            last_peak = smooth[h];
            low_since = smooth[h];
        } else if (smooth[h] > last_peak) {
            last_peak = smooth[h];
            low_since = smooth[h];
        }
    }
    return count;
}

VowelMeasures vowel_measures(std::span<const std::int16_t> audio, const std::vector<std::array<int, 2>>& spans) {
    const std::vector<double> db = hop_levels(audio);
    const std::size_t hops = db.size();
    std::vector<char> voiced_hop(hops);
    double top = -1e9;
    for (std::size_t h = 0; h < hops; ++h) {
        voiced_hop[h] = voiced(audio.data() + h * kHop);
        top = std::max(top, db[h]);
    }
    VowelMeasures out;
    for (const auto& [first, last] : spans) {
        double loud = -1e9;
        int n = 0, v = 0;
        for (int f = first; f <= last; ++f) {
            // Span ends are inclusive and frames serve directly as hop indexes, so a frame must be
            // as long as a hop. Frames outside the audio are skipped.
            if (f < 0 || static_cast<std::size_t>(f) >= hops) continue;
            loud = std::max(loud, db[static_cast<std::size_t>(f)]);
            ++n;
            v += voiced_hop[static_cast<std::size_t>(f)];
        }
        // The weakest vowel decides both measures, so one strong vowel cannot hide a missing one.
        // Loudness is relative to the loudest hop, and a span with no hop in the audio counts as
        // unvoiced.
        out.loud = std::min(out.loud, loud - top);
        out.voiced = std::min(out.voiced, n ? static_cast<double>(v) / n : 0.0);
    }
    return out;
}

// Accepts either case, since phone_of gives lower case and kPhones holds upper case. The set
// matches the one in non_rhotic and should change with it.
bool is_vowel(const std::string& phone) {
    static const std::set<std::string> vowels = {"aa", "ae", "ah", "ao", "aw", "ay", "eh", "er",
                                                 "ey", "ih", "iy", "ow", "oy", "uh", "uw"};
    std::string lower = phone;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return vowels.count(lower) > 0;
}

}  // namespace gestrel::speech::guard
