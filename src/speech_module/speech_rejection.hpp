#pragma once
// The rejection measure of the command recogniser: how much better the phrases explain an utterance
// than any sequence of sounds does. The same frames are decoded with the phrases only and with the
// phone loop (any sequence of sounds); the log-likelihood ratio of the two, per frame, over the words,
// over the whole utterance and over each word or aligned phone, is what the guard (speech_guard.hpp)
// weighs. The margin to the second-best phrase compares the best paths of the phrases-only decoding. Scores are
// PocketSphinx's acoustic score units (log base 1.0001).
#include "speech_module/pocketsphinx_decoder.hpp"

namespace gestrel::speech::rejection {

// The phone loop's score over frames [first, last], each of its pieces counted for its share of them.
double sounds_over(const Scored& sounds, int first, int last);

// The phrases-only decoding against the phone loop's, per frame: over the phrase's words (first to
// last), over the whole utterance, and for the word that fits worst. -1e9 when the two do not cover
// the same frames or no word was found.
struct WordRatios {
    double over_word = -1e9;
    double over_all = -1e9;
    double worst_word = -1e9;
};
WordRatios word_ratios(const Scored& phrase, const Scored& sounds);

// The phrase spelt as its phones and aligned (one garbage word a phone) against the phone loop: per
// frame over all the phones, the phone that fits worst per frame and over its frames, and the
// shortest phone (frames).
struct PhoneRatios {
    double phones_over = -1e9;
    double worst_phone = -1e9;
    double worst_phone_sum = -1e9;
    int shortest_phone = 0;
};
PhoneRatios phone_ratios(const Scored& chain, const Scored& sounds);

// The best phrase aligned alone against the best path of the other phrases (the second best), both
// decoded on the same frames by a decoder whose scores share their per-frame normalisation (see
// Hearing::whole_ranked): per frame of the utterance and per frame of the best phrase's words. -1e9 when
// the two do not cover the same frames, the best holds no word or the other phrases give no path (their
// search lost its way: that is no evidence against them).
struct Margin {
    double over_all = -1e9;
    double over_word = -1e9;
};
Margin margin(const Scored& best, const Scored& second);

}  // namespace gestrel::speech::rejection
