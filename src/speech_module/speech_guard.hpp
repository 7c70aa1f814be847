#pragma once
// The guard of the command recogniser: what it weighs of an utterance before a command is given out,
// the rules and the thresholds chosen for them.
//
// Contract. The recogniser (pocketsphinx_recogniser.cpp) decodes; this unit decides. It is handed
// measures the recogniser worked out (scores of the decoders, frames, the utterance's audio) and
// answers whether a phrase is taken now, taken once the silence after it has lasted, or dropped. It
// holds no decoder and no state: the same measures give the same answer. The audio measures that need
// no decoder (voicing, syllables, the loudness of the aligned vowels) are worked out here too.
// Frames are 10 ms hops of 160 samples at 16 kHz; scores are PocketSphinx's acoustic score units.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gestrel::speech::guard {

// ---- a phrase of the grammar in an utterance of other speech ---------------------------------------
// At most this many frames of an utterance of commands are not the phrases' words.
constexpr int kCommandMaxRest = 100;

// ---- a one-word phrase said alone that the sounds outscored ----------------------------------------
// Taken from the utterance heard again as a whole within at most kAloneMaxFrames frames, of which at
// most kAloneMaxRest are not the word, the word at least kAloneMinWord long, the utterance holding
// kAloneMinVoiced voiced frames in a row, and the word's acoustic score less the sounds' at least
// kAloneMinRatio per frame, both over the word's frames and over the whole utterance.
constexpr int kAloneMaxFrames = 150;
constexpr int kAloneMaxRest = 100;
constexpr int kAloneMinWord = 15;
// kAloneMinVoiced chosen on the real command words of the speakers whose id begins with 0-7, quiet and in
// noise (tools/figures/speech_words.py --word-rules): 3 -> 2 hears one word more of theirs in quiet and three at 10
// and 15 dB ("up" said with two voiced frames in a row; one more in noise taken for another, which
// kAloneMaxRivalMargin drops) and adds no command on the real talk of speech_guard_cv.py in the words' set; 1
// hears no more and takes four more of the other speakers' words for another in noise. On the other speakers
// no change.
constexpr int kAloneMinVoiced = 2;
constexpr double kAloneMinRatio = -6.0;

// ---- guarded phrases ------------------------------------------------------------------------------
// A guarded phrase is taken only when it is said on its own and the utterance, heard again as a
// whole (at most kGuardedMaxFrames frames, cut where its sound is), bears it out:
// - with the phrases only it is that phrase again, and of its frames at most kGuardedMaxRest are
//   not the phrase's words (silence, breath, other sounds);
// - its acoustic score less that of any sequence of sounds, per frame of the utterance, is at
//   least min_over_all; the phrase spelt as its sounds (one phone after another, aligned) less
//   any sequence of sounds, per frame of those phones, at least min_phones_over;
// - its words last min_frames_per_phone to max_frames_per_phone frames per phone;
// - it holds as many syllables (voiced loudness peaks, see syllables()) as its spelling has
//   vowels, up to kGuardedMoreSyllables more, and at least kGuardedMinSyllables when the
//   spelling has that many (quick speech runs short syllables together); each vowel of the
//   alignment is loud (its loudest 10 ms at least min_vowel_loud dB against the utterance's
//   loudest) and voiced in at least min_vowel_voiced of its frames;
// - at least kGuardedMinSilence seconds of silence came before it.
// A phrase that starts dictation follows kGuardedStart; the others kGuardedOther, or, when they
// are not dictated over, kGuardedOtherAfterSilence once kGuardedSilenceAfter seconds of silence
// followed them (they are given out then, or dropped when speech goes on).
// Chosen by tools/figures/speech_guard_cv.py (--rules tiers --budget 60 --margin 3 --rate-margin 0.15): 350 clips of
// real talk that is no command (26.6 min, 203 speakers: read, meeting, short and single-word speech, non-native
// children and adults) split by speaker into 5 folds, and the guarded phrases said by 10 espeak-ng voices at 140-190
// words a minute split by voice into the same folds; chosen on four folds (the most phrases heard with no dictation
// start and at most one false command per hour of their talk in any shipped phrase set, every score of the talk counted
// 3 higher, and a phrase said counted as heard only when it would still be heard said 15 % faster or slower), counted
// on the fifth. Summed over the held folds: no dictation start, at most 1 false command in any shipped phrase set (0.38
// per 10 minutes), 0.891 of the phrases said heard, and each voice's dictation phrase heard in all its tries. The
// values are those chosen on all folds.
struct GuardRule {
    double min_over_all;
    double min_phones_over;
    double min_frames_per_phone;
    double max_frames_per_phone;
    double min_vowel_voiced;
    double min_vowel_loud;  // dB
};
// The other phrases' words may last at most kGuardedOtherMaxFramesPerPhone frames a phone: chosen by
// tools/figures/speech_guard_snr.py --ratios 16 --budget 120 (14 to 1e9 frames; by the folds of speakers and
// noises, the most phrases said heard at 10 dB and above and in quiet, a phrase counted only when it
// would still be heard said 15 % slower, with at most one false guarded command per two hours of
// training talk at 5 dB and above and in quiet). Summed over the held folds: 7 -> 3 false guarded
// commands in 319 set-minutes of talk at 5-15 dB, 6 -> 4 at 0 dB, none in quiet, 121 -> 120 of 170
// phrases said in quiet heard. Most false ones in noise were a phrase drawn out over a whole
// sentence (17 to 35 frames a phone). The value chosen on all folds.
constexpr double kGuardedOtherMaxFramesPerPhone = 18.0;
constexpr GuardRule kGuardedStart{-6.5, -4.0, 0.0, 16.0, 0.4, -12.0};
constexpr GuardRule kGuardedOther{3.0, -5.0, 0.0, kGuardedOtherMaxFramesPerPhone, 0.2, -20.0};
constexpr GuardRule kGuardedOtherAfterSilence{-12.0, 4.5, 0.0, kGuardedOtherMaxFramesPerPhone, 0.4, -12.0};
constexpr double kGuardedSilenceAfter = 0.75;
constexpr int kGuardedMaxRest = 70;
constexpr int kGuardedMinSyllables = 3;
constexpr int kGuardedMoreSyllables = 1;
constexpr double kGuardedMinSilence = 1.0;
constexpr int kGuardedMaxFrames = 300;

// ---- stop phrases while dictating -----------------------------------------------------------------
// A stop phrase said on its own that the grammar missed is taken when, heard again as a whole, it is
// the phrase again and its acoustic score less that of any sequence of sounds is at least kStopMinAll
// per frame. One at the end of an utterance of other speech is taken when the phrase's frames score
// at least kStopMinWord per frame against any sequence of sounds.
constexpr double kStopMinAll = -2.0;
constexpr double kStopMinWord = -2.0;

// What the recogniser weighed of an utterance heard again as a whole.
struct Measures {
    std::vector<std::string> heard;  // the phrases-only hypothesis as phrases
    int frames = 0;                  // of the utterance
    int in_words = 0;                // of them in words
    double over_word = -1e9, over_all = -1e9;
    double worst_word = -1e9;       // the word that fits worst, per frame
    double worst_phone = -1e9;      // the phone that fits worst, per frame
    double worst_phone_sum = -1e9;  // the phone that fits worst, over its frames
    double phones_over = -1e9;      // the aligned phones, per frame
    int phones = 0;                 // in the phrases' spelling
    int shortest_phone = 0;         // frames
    double frames_per_phone = 0;    // the words' frames over their phones
    double silence_before = 0;      // seconds
    int syllables = 0;              // heard (see syllables())
    double vowel_loud = -1e9;       // the quietest vowel's loudest hop less the loudest hop (dB)
    double vowel_voiced = 0;        // the least voiced vowel's share of voiced hops
    int vowels = 0;                 // in the phrases' spelling
    // The best phrase against the second best (the other phrases of the mode on the same frames), per
    // frame of the utterance and of the best phrase's words (see rejection::margin), and what that was.
    double margin = -1e9;
    double margin_word = -1e9;
    std::string second;
    // The phones the phone loop found over the utterance, and over the frames of the phrase's words.
    int loop_phones = 0;
    int loop_phones_in_words = 0;
};

// Whether the measures bear out a guarded phrase under a rule.
bool holds(const Measures& m, const GuardRule& r);

enum class Verdict { no, now, after_silence };
struct Surroundings;
// A guarded phrase heard (alone) by the live decoder: starting says it starts dictation; a phrase
// that would wait for the silence after it is dropped while dictating (dictation would type it). It
// must stand kGuardedMinSnr dB above what is around it (see Surroundings): chosen by
// tools/figures/speech_guard_snr.py (8 to 20 dB) on the shipped phrase sets over the real talk quiet and in
// noise and the guarded phrases said by the espeak-ng voices quiet and in noise, by the folds of
// speakers and noises of the one-shot rule (the most phrases heard at 10 dB and above with at most one
// false command per hour of training talk at 5 dB and above). Summed over the held folds: none in
// quiet (121 of 170 phrases said heard, as without it), 7 false guarded commands in 319 set-minutes
// of talk at 5-15 dB (52 without it). The value chosen on all folds.
// With the noise front end the recogniser measures this ratio on the audio as it came: the cleaned audio
// hides the room's noise, and a phrase found in noisy talk stood far above it (tools/figures/
// speech_guard_snr.py --clean --context, the same folds: held, false guarded commands in 319 set-minutes of
// talk at 5-15 dB 7 on the cleaned audio -> 3 on the room's, none at 0 dB or in quiet, 123 of 170 phrases
// said in quiet heard either way). None of the measures of what is around a phrase (voicing before and
// after, the phone loop's phones, the live utterance's length) refused more of the talk without refusing
// many phrases said; a longer wait for the silence after a phrase did (1.75 s), at a latency that runs
// into the next command.
Verdict guarded_verdict(const Measures& m, const std::vector<std::string>& heard, bool starting, bool dictating,
                        const Surroundings& around);
constexpr double kGuardedMinSnr = 16.0;

// A one-word phrase said alone: whether the utterance's frames and those in the word fit, whether its
// longest run of voiced frames does, and whether its score less the sounds' per frame, over the word
// and over the whole utterance, does.
bool alone_word_fits(int frames, int in_words);
bool alone_word_voiced(int longest_voiced_run);
bool alone_word_scores(double over_word, double over_all);
// A word said alone that the word decoder found and the rules let through is dropped when the utterance heard
// again as a whole with the phrases only (wide beams) is one other phrase, ahead of the second best by at least
// kAloneMaxRivalMargin per frame: the two decoders disagree and the wide one is sure of another word.
// Chosen on the real command words of the speakers whose id begins with 0-7, quiet and at 10 and 15 dB in
// dishes, bike, white, pink and babble (tools/figures/speech_words.py --word-rules; -1 to 10): 3 to 5 turn two
// of their words taken for another in noise into nothing with no word right lost, less loses words right, more
// turns none; the largest of those kept. On the other speakers: 4 -> 3 words taken for another in quiet (37 of
// 46 right either way), 46 -> 45 in noise (171 of 460 right either way). It only drops commands; it drops none
// of the real talk's in the words' set.
bool alone_word_rivalled(const std::vector<std::string>& word, const Measures& whole);
constexpr double kAloneMaxRivalMargin = 5.0;
// A word said alone that the utterance heard as a whole (as for alone_word_rivalled) takes for one other phrase,
// by any margin, is dropped unless the word decoder's word scores at least kAloneDisputedMinWord per frame over
// its own frames against any sequence of sounds: when the two decoders disagree, a word that barely beats the
// sounds is no command. Chosen on the word speakers 0-7 quiet and at 10 and 15 dB in dishes, bike, white, pink
// and babble (-4 to 2 and no limit): 0 turns 4 of their words taken for another in noise into nothing for 2
// right lost, none changed in quiet; 1 and more lose a word right in quiet, less turns fewer. On the other
// speakers: quiet 37/3/6 -> 37/2/7 right / another / nothing ("no" of c9b5ff26, heard "go", as a whole "no", is
// nothing), at 15 dB 104/24/102 -> 98/22/110, at 10 dB 66/17/147 -> 63/16/151. It only drops commands.
bool alone_word_disputed(const std::vector<std::string>& word, const Measures& whole, double over_word);
constexpr double kAloneDisputedMinWord = 0.0;

// ---- every command: what is around it --------------------------------------------------------------
// A command is said alone, with a pause before and after it, above the background. Its utterance as
// the live decoder placed it: the level of its loud hops (the 90th percentile of its 10 ms levels)
// against the background before it (the median level of the second before, which holds the talk
// when speech went on up to it) and after it (the median of the pause that ended it); and the
// phrase's length against the utterance's.
struct Surroundings {
    double level = 0;   // dB
    double before = 0;  // dB
    double after = 0;   // dB
    int frames = 0;     // of the live utterance
    int in_words = 0;   // of them in the phrases' words
    int phones = 0;     // in the phrases' spelling
    // The share of voiced hops (see voiced()) in the second before and in the pause after: talk goes on
    // voiced around a phrase found in it, a room's noise is seldom voiced.
    double voiced_before = 0;
    double voiced_after = 0;
    double snr() const { return level - std::max(before, after); }
};
// From the audio before the utterance, the utterance and the pause after it.
Surroundings surroundings(std::span<const std::int16_t> before, std::span<const std::int16_t> utterance,
                          std::span<const std::int16_t> after);
// A command that is not guarded is taken at once when it stands kOneShotMinSnr dB above what is
// around it and at most kOneShotMaxRestShare of its utterance is not its words; otherwise the
// utterance is heard again as a whole (as the guarded phrases are) and the command is taken only when
// it is the phrase again, scores at least min_over_all per frame against any sequence of sounds (at
// least min_phones_over per frame of its aligned phones) and stands min_snr dB above what is around
// it. A command that only the utterance heard as a whole found (the live decoder's running cepstral
// mean misleads it in noise) is taken only under that second rule. A phrase of several words taken so
// is dropped when, heard again with the phrase and each of its words alone, one of its words wins
// (real speakers' "right" and "left" said alone were taken so as "right click" and "left click").
// Chosen by tools/figures/speech_guard_cv.py --oneshot (tools/figures/speech_oneshot_cv.py): 350 clips of real talk
// (26.6 min, 203 speakers) quiet and each at 0, 5, 10 and 15 dB in one of dishes, exercise bike, white
// and pink noise, babble of four talkers and the fixture videos' soundtracks (106 min); the one-shot
// phrases said by 10 espeak-ng voices and the command words of 28 real speakers, quiet and at 10 and
// 15 dB in each noise. Folds: 5 of speakers (voices) times 3 groups of noises (dishes and babble, bike
// and video, white and pink), chosen on the other speakers in the other noises and quiet, with at
// most one false command per hour of their talk at 5 dB and above. The values are those chosen on
// all folds (the length share chosen no tighter than the whole utterance).
constexpr double kOneShotMinSnr = 20.0;
constexpr double kOneShotMaxRestShare = 1.0;
// Its words may last at most max_frames_per_phone frames per phone: not chosen by the folds but set to
// kGuardedStart's. Of the one-shot phrases said in noise that only the whole utterance found and the
// chosen rule took, 8 of 65 are longer; of such commands in the talk (mostly in the command-word set),
// 32 of 50. It does not stop two "calibrate body" taken so from long utterances of quiet talk in the
// body modes' phrase set (11.5 and 13 frames a phone).
// Weighed in quiet (at least kOneShotMinSnr above its surroundings, where the live decoder hears
// well and lost the phrase all the same), it must score at least min_over_all_quiet: chosen by the
// folds with the other thresholds held (--fix), counting the false commands of the body modes' phrase
// set too (-4 to 4; 0 chosen on all folds). It is aimed at two "calibrate body" that the utterance
// heard as a whole found in read sentences of two speakers, and stops one of them (the other scores
// 0.47); no other speaker shows that fault, so the folds that hold those two did not choose it. It
// costs 5 of the 50 one-shot phrases said in quiet by the espeak-ng voices (37 -> 32) and none of the
// real command words (67 of 84).
// A phrase of one word may last max_frames_per_phone_word frames a phone (a word said alone is drawn
// out, its one or two vowels most): chosen on the real command words of the speakers whose id begins
// with 0-7 (16 to no limit), quiet and at 10 and 15 dB in each noise, the most words heard right and
// alone with no false command added on the real talk (quiet and at 0 to 15 dB) in any shipped phrase
// set; 28 and more hear one word more of those speakers and add one false command on the talk in the
// command words' set. On the other speakers: 36 -> 36 of 46 in quiet, 99 -> 106 of 276 at 15 dB and
// 43 -> 46 at 10 dB, no word taken for another; on the talk, no command added in a shipped phrase set.
struct OneShotRule {
    double min_over_all;
    double min_phones_over;
    double min_snr;  // dB
    double max_frames_per_phone;
    double min_over_all_quiet;
    double max_frames_per_phone_word;
};
constexpr OneShotRule kOneShotWeighed{-4.0, 0.0, 15.0, 16.0, 0.0, 25.0};
enum class OneShot { take, weigh };
OneShot one_shot_first(const Surroundings& s);
// The phrases heard by the live decoder, the surroundings and the utterance heard again as a whole.
bool one_shot_holds(const Measures& m, const std::vector<std::string>& heard, const Surroundings& s);
// A phrase of several words taken at once: whether the utterance heard again as a whole (with the
// phrases, the rivals and the phrase's words alone; `again` its hypothesis) bears it out. It must be the
// phrase or its end alone (the start of a phrase said whole is at times heard as silence when no other
// sound is offered); not another phrase, a rival, nothing or its start alone ("right" said alone is no
// "right click").
bool bears_out(const std::string& again, const std::string& phrase);

// ---- audio measures -------------------------------------------------------------------------------
// The level of each 10 ms hop (dB of the mean square over kWindow samples).
std::vector<double> hop_levels(std::span<const std::int16_t> audio);
constexpr std::size_t kWindow = 480, kHop = 160;
// Whether a window of kWindow samples (16 kHz) is voiced: periodic at 80-400 Hz, above 50 rms.
bool voiced(const std::int16_t* window);
// The share of the hops of the audio whose window is voiced (0 for none).
double voiced_share(std::span<const std::int16_t> audio);
// The syllables of an utterance: peaks of its loudness (10 ms hops, smoothed over 50 ms) that are
// voiced, within 25 dB of the loudest, each set apart from the one before by a dip of at least 3 dB
// below the lower of the two.
int syllables(std::span<const std::int16_t> audio);
// The vowels of an alignment: the quietest vowel's loudest hop against the utterance's loudest (dB,
// 0 when there is no vowel) and the least voiced vowel's share of voiced hops (1 when none). Each
// entry of `spans` is the first and last frame of a vowel.
struct VowelMeasures {
    double loud = 0;
    double voiced = 1;
};
VowelMeasures vowel_measures(std::span<const std::int16_t> audio, const std::vector<std::array<int, 2>>& spans);
// Whether a phone (as the dictionary spells it, upper or lower case) is a vowel.
bool is_vowel(const std::string& phone);

}  // namespace gestrel::speech::guard
