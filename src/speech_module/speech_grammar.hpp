#pragma once
// The grammars the command recogniser's decoders hear with, as PocketSphinx's finite-state grammar text,
// and the reading of what they give. The garbage words stand for the phones of the US English model, one
// word a phone, so that a grammar can offer "any sequence of sounds": speech that is not a command (and
// noise) comes out as sounds instead of being forced onto the nearest phrase. Rivals are the phrases of
// the other modes (and of none): in the grammar beside the phrases, so that such words are heard as what
// they are and not as the closest phrase of this mode; heard, they give nothing.
#include <string>
#include <vector>

namespace gestrel::speech::grammar {

// The phones of the US English model.
inline constexpr const char* kPhones[] = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                                          "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                                          "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
inline constexpr const char* kGarbagePrefix = "gestrelphone";

// The words of a phrase (split at white space).
std::vector<std::string> words_of(const std::string& phrase);
// The garbage word of a phone ("AA" -> "gestrelphoneaa"), and whether a word is one.
std::string garbage_word(const char* phone);
bool is_garbage(const std::string& word);
// The phone a garbage word stands for, lower case ("" for a word that is not one).
std::string phone_of(const std::string& garbage);

// The weight of "sounds" against commands at the start of an utterance, and the chance that another
// command follows one (tuned on real speakers, tools/figures/speech_figures.py).
constexpr double kGarbageWeight = 1.0;
constexpr double kNextCommand = 1e-6;
// A rival's weight against a phrase of the mode's.
constexpr double kRivalWeight = 0.1;

// The rivals of a mode: those given (the phrases of the other modes) and the words of its phrases of
// several words that are no phrase themselves ("right" of "right click"), so that a part of a phrase
// said alone is heard as what it is and not as the whole phrase. Each once, none of the phrases.
std::vector<std::string> rivals_of(const std::vector<std::string>& phrases, const std::vector<std::string>& given);

// The command grammar "commands": one or several of the phrases (and rivals) in a row, or (sounds)
// any sequence of sounds beside them; "" when there is no phrase.
std::string commands(const std::vector<std::string>& phrases, const std::vector<std::string>& rivals,
                     bool sounds = true);
// "sounds": any sequence of sounds alone, one sound or more.
std::string sounds();
// "ending": any sequence of sounds (none too) followed by one of the stop phrases.
std::string ending(const std::vector<std::string>& stops);
// "chain": the garbage words in a row, once each (a phrase spelt as its sounds, to align it).
std::string chain(const std::vector<std::string>& garbage_words);

// The phrases heard in a command grammar's hypothesis, in order (the longest phrase or rival that
// starts at each place); empty when it holds garbage, a rival or nothing. rival tells, when given,
// whether a rival was heard.
std::vector<std::string> commands_in(const std::string& hyp, const std::vector<std::string>& phrases,
                                     const std::vector<std::string>& rivals, bool* rival = nullptr);

// A pronunciation (phones) as a speaker without the r after a vowel says it: "ER" becomes "AH"
// ("AH R" before a vowel), an "R" after a vowel and not before one goes.
std::string non_rhotic(const std::string& pronunciation);
// A pronunciation as a speaker who says "caught" as "cot" says it: "AO" not before "R" becomes "AA" ("off"
// AO F as AA F; "forward" keeps its AO R).
std::string unrounded(const std::string& pronunciation);

}  // namespace gestrel::speech::grammar
