// How the command recogniser hears each clip of a list: one recogniser for the whole list, each clip
// after 1.5 s of silence, as the replay of the figures tool hears them. Prints one JSON line per clip
// with the commands given, what was dictated and the checks of every utterance in which a guarded or
// stop phrase was weighed.
//
//   speech_scores [--dictating | --follow] PHRASES_FILE CLIP.wav...
//       one phrase a line; "!" before a guarded one, "!!" before one that starts dictation, "!>" before
//       one that changes the mode, "=" before a stop phrase, "~" before a rival (a phrase of another
//       mode: in the grammar, heard as nothing).
//       --dictating: dictating from the start, and again right after each stop phrase
//       (how often talk stops dictation); --follow: dictating from a phrase that starts it to a stop
//       phrase, as the program does. --weigh-all: every command's utterance is weighed as a guarded
//       one is and its measures listed, and a word said alone is asked of every rule of its path (for
//       choosing the rules of the commands that are not guarded). --forced: each clip is also decoded
//       whole with the phrases only (no sounds, no rivals; the best phrase however badly it fits), and
//       that phrase is listed as "forced": what the acoustic model prefers among the phrases, the most the
//       rules could let through.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/whole_utterance.hpp"
#include "tool_output.hpp"

int main(int argc, char** argv) {
    using namespace gestrel::speech;
    using gestrel::Json;
    std::string mode;
    bool weigh_all = false, forced = false;
    while (argc > 1 && argv[1][0] == '-') {
        const std::string a = argv[1];
        if (a == "--weigh-all") {
            weigh_all = true;
        } else if (a == "--forced") {
            forced = true;
        } else {
            mode = a;
        }
        --argc;
        ++argv;
    }
    if (argc < 3 || (mode != "" && mode != "--dictating" && mode != "--follow")) {
        std::cerr
            << "usage: speech_scores [--dictating | --follow] [--weigh-all] [--forced] PHRASES_FILE CLIP.wav...\n";
        return 2;
    }
    std::vector<std::string> phrases;
    PhraseKinds kinds;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '~') {
            kinds.rivals.push_back(line.substr(1));
            continue;
        }
        const bool starting = line.rfind("!!", 0) == 0;
        const bool changes_mode = line.rfind("!>", 0) == 0;
        if (starting || changes_mode) line.erase(1, 1);
        if (line[0] == '!' || line[0] == '=') {
            const std::string p = line.substr(1);
            (line[0] == '!' ? kinds.guarded : kinds.stops).push_back(p);
            if (starting) kinds.starting.push_back(p);
            if (changes_mode) kinds.mode_changes.push_back(p);
            line = p;
        }
        phrases.push_back(line);
    }
    PocketSphinxRecogniser rec(PocketSphinxRecogniser::debian_model_dir(), 16000);
    rec.set_phrases(phrases);
    rec.set_kinds(kinds);
    rec.set_weigh_every_command(weigh_all);
    std::unique_ptr<Decoder> whole;
    if (forced) {
        whole = std::make_unique<Decoder>(PocketSphinxRecogniser::debian_model_dir(),
                                          PocketSphinxRecogniser::kCommandPostspeech, Hearing::whole_wide);
        // The words spelt as the recogniser spells them: also without the r after a vowel.
        for (const auto& p : phrases)
            for (const auto& w : grammar::words_of(p)) {
                const std::string first = whole->pronunciation(w), variant = grammar::non_rhotic(first);
                if (!first.empty() && variant != first && whole->pronunciation(w + "(2)") != variant &&
                    whole->pronunciation(w + "(3)").empty())
                    whole->add_word(w + "(" + (whole->pronunciation(w + "(2)").empty() ? "2" : "3") + ")", variant);
            }
        if (!whole->set_grammar("phrases", grammar::commands(phrases, {}, false))) {
            std::cerr << "speech_scores: the phrases-only grammar was refused\n";
            return 1;
        }
    }
    const std::vector<std::int16_t> gap(24000, 0);
    bool dictating = mode == "--dictating";
    rec.set_dictation(dictating);
    auto has = [](const std::vector<std::string>& list, const std::string& p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    std::vector<std::uint64_t> began;  // where the recogniser heard speech begin
    auto feed = [&](std::span<const std::int16_t> samples, Json& out) {
        for (std::size_t at = 0; at < samples.size(); at += 8000) {
            const Json r = rec.accept(samples.subspan(at, std::min<std::size_t>(8000, samples.size() - at)));
            if (r.contains("checks"))
                for (const auto& c : r["checks"]) out["checks"].push_back(c);
            if (r.contains("alone"))
                for (const auto& c : r["alone"]) out["alone"].push_back(c);
            if (r.contains("speech_began"))
                for (const auto& b : r["speech_began"]) began.push_back(b.get<std::uint64_t>());
            if (r.contains("dictated") && !r["dictated"].get<std::string>().empty())
                out["dictated"].push_back(r["dictated"]);
            if (!r.contains("commands")) continue;
            for (const auto& c : r["commands"]) {
                out["commands"].push_back(c);
                const std::string p = c.get<std::string>();
                if (mode == "--follow" && has(kinds.starting, p) && !dictating) rec.set_dictation(dictating = true);
                if (mode == "--follow" && has(kinds.stops, p) && dictating) rec.set_dictation(dictating = false);
                if (mode == "--dictating" && has(kinds.stops, p)) {
                    rec.set_dictation(false);
                    rec.set_dictation(true);
                }
            }
        }
    };
    Json ignored{
        {"checks", Json::array()}, {"alone", Json::array()}, {"commands", Json::array()}, {"dictated", Json::array()}};
    feed(gap, ignored);
    std::vector<Json> lines;
    for (int i = 2; i < argc; ++i) {
        const WavAudio a = read_wav(argv[i]);
        const auto samples = a.sample_rate == 16000 ? a.samples : resample(a.samples, a.sample_rate, 16000);
        Json out{{"clip", argv[i]},
                 {"checks", Json::array()},
                 {"alone", Json::array()},
                 {"commands", Json::array()},
                 {"dictated", Json::array()}};
        feed(samples, out);
        feed(gap, out);
        if (whole) {
            std::vector<std::int16_t> audio = samples;
            dither(audio, Dither::level);
            const Scored best = whole->utterance("phrases", audio);
            out["forced"] = Json{{"hyp", best.hyp}, {"acoustic", best.word_acoustic}, {"frames", best.frames}};
        }
        lines.push_back(std::move(out));
    }
    // The silence after each utterance weighed, until speech began again (seconds; 9 when it did not).
    for (auto& out : lines) {
        for (auto& c : out["checks"]) {
            if (!c.contains("speech_end")) continue;
            const std::uint64_t end = c["speech_end"];
            const auto next = std::upper_bound(began.begin(), began.end(), end);
            c["silence_after"] = next == began.end() ? 9.0 : static_cast<double>(*next - end) / 16000.0;
        }
        std::cout << out.dump() << "\n";
        if (!gestrel::tool::output_complete("speech_scores")) return 1;
    }
    return 0;
}
