/*
 * Turns decoder scores into per-frame differences between a phrase and its competitors. Dividing
 * by frames makes utterances of different lengths comparable; positive means the phrase scored
 * higher. Results keep their -1e9 default when the inputs can't be compared.
 */
#include "speech_module/speech_rejection.hpp"

#include <algorithm>

namespace gestrel::speech::rejection {

double sounds_over(const Scored& sounds, int first, int last) {
    double sum = 0;
    for (const auto& [f, l, score] : sounds.pieces) {
        // Both ends are inclusive. A piece over frames 10-19 scoring -100, asked for 15-30, shares
        // 5 of its 10 frames and adds -50.
        const int shared = std::min(l, last) - std::max(f, first) + 1;
        if (shared > 0 && l >= f) sum += score * static_cast<double>(shared) / (l - f + 1);
    }
    return sum;
}

WordRatios word_ratios(const Scored& phrase, const Scored& sounds) {
    WordRatios out;
    if (sounds.frames != phrase.frames || sounds.frames == 0 || phrase.first < 0) return out;
    out.over_word =
        (phrase.word_acoustic - sounds_over(sounds, phrase.first, phrase.last)) / (phrase.last - phrase.first + 1);
    out.over_all = (phrase.acoustic - sounds.acoustic) / phrase.frames;
    double worst = 1e18;
    for (const auto& [first, last, score] : phrase.words)
        worst = std::min(worst, (score - sounds_over(sounds, first, last)) / (last - first + 1));
    out.worst_word = worst;
    return out;
}

PhoneRatios phone_ratios(const Scored& chain, const Scored& sounds) {
    PhoneRatios out;
    double sum = 0;
    int frames = 0;
    out.shortest_phone = 1 << 20;
    for (const auto& [first, last, score] : chain.words) {
        const int n = last - first + 1;
        const double margin = score - sounds_over(sounds, first, last);
        // Summed before dividing, so long phones weigh more: -20 over 10 frames and +5 over 5 give
        // -15 / 15 = -1.
        sum += margin;
        frames += n;
        out.shortest_phone = std::min(out.shortest_phone, n);
        if (out.worst_phone == -1e9 || margin / n < out.worst_phone) out.worst_phone = margin / n;
        if (out.worst_phone_sum == -1e9 || margin < out.worst_phone_sum) out.worst_phone_sum = margin;
    }
    out.phones_over = frames ? sum / frames : -1e9;
    return out;
}

Margin margin(const Scored& best, const Scored& second) {
    Margin out;
    if (best.frames == 0 || best.first < 0 || second.pieces.empty() || second.frames != best.frames) return out;
    // One gap, two divisors: 300 over 100 frames with a 30-frame phrase gives 3 and 10.
    const double gap = best.acoustic - second.acoustic;
    out.over_all = gap / best.frames;
    out.over_word = gap / (best.last - best.first + 1);
    return out;
}

}  // namespace gestrel::speech::rejection
