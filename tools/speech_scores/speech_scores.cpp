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
//       whole with the phrases only (no sounds, no rivals; the best phrase however badly it fits; its
//       normalised as the recogniser's whole decoders normalise it), and
//       that phrase is listed as "forced" (with "sounds", the phones any sequence of sounds makes of the clip):
//       what the acoustic model prefers among the phrases, the most the
//       rules could let through. --fresh: each clip is heard by a recogniser of its own, just made (the
//       first command after the program starts). --after-others: the clips are one speaker's; each is
//       heard by a recogniser of its own after the list's other clips (their commands dropped), as a
//       command is heard after the same user's earlier utterances. --even-means: an utterance heard
//       again as a whole (by the recogniser and the forced decoding) is normalised by its own cepstral mean
//       evened with that of the speech the live decoder heard before it. --warps W,...: a word said alone is
//       heard again with each of these front-end warps (vocal tract length normalisation), the best kept.
//       --unrounded: the phrases' words also spelt as a speaker who says "caught" as "cot" says them.
//       --clean / --raw: the recogniser takes the steady noise out of the audio before its decoders hear it
//       (noise_reducer.hpp) or not (by default as the program does; the forced decoding hears the clip as it is).
//       --reducer FLOOR,SCALE,SMOOTHING,FULL,NONE,QUIET,NOISY: the front end on with these settings
//       (NoiseReducer::Settings in that order; the ones left off as shipped). --forced-clean: the forced
//       decoding hears the clip as the front end gives it (a reducer of its own with the recogniser's
//       settings, after what came before the clip). --leads: before each clip CLIP its room's noise
//       (speech_noise.py's lead/ folder beside the clip's wav/ folder, when it holds the clip's name)
//       is heard right after the silence, as the program hears the room before a word.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech_module/noise_reducer.hpp"
#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/whole_utterance.hpp"
#include "tool_output.hpp"

int main(int argc, char** argv) {
    using namespace gestrel::speech;
    using gestrel::Json;
    std::string mode;
    std::vector<float> warps;
    bool unrounded = false;
    bool weigh_all = false, forced = false, fresh = false, after_others = false, even_means = false;
    int clean = -1;  // the recogniser's own choice
    std::optional<NoiseReducer::Settings> reducer;
    bool forced_clean = false, leads = false;
    while (argc > 1 && argv[1][0] == '-') {
        const std::string a = argv[1];
        if (a == "--weigh-all") {
            weigh_all = true;
        } else if (a == "--forced") {
            forced = true;
        } else if (a == "--even-means") {
            even_means = true;
        } else if (a == "--warps" && argc > 2) {
            for (std::size_t at = 0; at < std::string(argv[2]).size();) {
                const std::string list = argv[2];
                const std::size_t comma = std::min(list.find(',', at), list.size());
                warps.push_back(std::stof(list.substr(at, comma - at)));
                at = comma + 1;
            }
            --argc;
            ++argv;
        } else if (a == "--unrounded") {
            unrounded = true;
        } else if (a == "--clean" || a == "--raw") {
            clean = a == "--clean";
        } else if (a == "--reducer" && argc > 2) {
            NoiseReducer::Settings r;
            double* order[] = {&r.floor, &r.noise_scale, &r.smoothing, &r.full, &r.none, &r.quiet, &r.noisy};
            const std::string list = argv[2];
            std::size_t k = 0;
            for (std::size_t at = 0; at < list.size() && k < 7; ++k) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) *order[k] = std::stod(list.substr(at, comma - at));
                at = comma + 1;
            }
            reducer = r;
            --argc;
            ++argv;
        } else if (a == "--forced-clean") {
            forced_clean = true;
        } else if (a == "--leads") {
            leads = true;
        } else if (a == "--fresh") {
            fresh = true;
        } else if (a == "--after-others") {
            after_others = true;
        } else {
            mode = a;
        }
        --argc;
        ++argv;
    }
    if (argc < 3 || (mode != "" && mode != "--dictating" && mode != "--follow")) {
        std::cerr << "usage: speech_scores [--dictating | --follow] [--weigh-all] [--forced] [--fresh | "
                     "--after-others] [--even-means] [--warps W,...] [--unrounded] [--clean | --raw] "
                     "[--reducer F,S,SM,FULL,NONE,QUIET,NOISY] [--forced-clean] [--leads] "
                     "PHRASES_FILE CLIP.wav...\n";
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
    auto make = [&] {
        auto r = std::make_unique<PocketSphinxRecogniser>(PocketSphinxRecogniser::debian_model_dir(), 16000);
        r->set_unrounded(unrounded);
        r->set_phrases(phrases);
        r->set_kinds(kinds);
        r->set_weigh_every_command(weigh_all);
        r->set_even_means(even_means);
        r->set_warps(warps);
        if (clean >= 0) r->set_noise_reduction(clean == 1);
        if (reducer) r->set_noise_reducer(*reducer);
        return r;
    };
    std::unique_ptr<PocketSphinxRecogniser> made = make();
    std::unique_ptr<Decoder> whole;
    if (forced) {
        whole = std::make_unique<Decoder>(PocketSphinxRecogniser::debian_model_dir(),
                                          PocketSphinxRecogniser::kCommandPostspeech, Hearing::whole_wide);
        // The words spelt as the recogniser spells them: also without the r after a vowel (and with "caught"
        // said as "cot").
        for (const auto& p : phrases)
            for (const auto& w : grammar::words_of(p)) {
                const std::string first = whole->pronunciation(w);
                if (first.empty()) continue;
                std::vector<std::string> variants{grammar::non_rhotic(first)};
                if (unrounded) variants.push_back(grammar::unrounded(first));
                for (const auto& variant : variants) {
                    if (variant == first) continue;
                    for (int k = 2;; ++k) {
                        const std::string name = w + "(" + std::to_string(k) + ")", have = whole->pronunciation(name);
                        if (have == variant) break;
                        if (have.empty()) {
                            whole->add_word(name, variant);
                            break;
                        }
                    }
                }
            }
        for (const char* phone : grammar::kPhones) whole->add_word(grammar::garbage_word(phone), phone);
        if (!whole->set_grammar("sounds", grammar::sounds()) ||
            !whole->set_grammar("phrases", grammar::commands(phrases, {}, false))) {
            std::cerr << "speech_scores: the phrases-only grammar was refused\n";
            return 1;
        }
    }
    const std::vector<std::int16_t> gap(24000, 0);
    bool dictating = mode == "--dictating";
    made->set_dictation(dictating);
    auto has = [](const std::vector<std::string>& list, const std::string& p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    std::vector<std::uint64_t> began;  // where the recogniser heard speech begin
    auto feed = [&](std::span<const std::int16_t> samples, Json& out) {
        PocketSphinxRecogniser& rec = *made;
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
    auto empty = [] {
        return Json{{"checks", Json::array()},
                    {"alone", Json::array()},
                    {"commands", Json::array()},
                    {"dictated", Json::array()}};
    };
    // The silence after each utterance weighed, until speech began again (seconds; 9 when it did not).
    auto silences_after = [&](Json& out) {
        for (auto& c : out["checks"]) {
            if (!c.contains("speech_end")) continue;
            const std::uint64_t end = c["speech_end"];
            const auto next = std::upper_bound(began.begin(), began.end(), end);
            c["silence_after"] = next == began.end() ? 9.0 : static_cast<double>(*next - end) / 16000.0;
        }
    };
    std::vector<std::vector<std::int16_t>> clips, before;  // each clip and its room's noise before it
    for (int i = 2; i < argc; ++i) {
        auto read = [](const std::filesystem::path& p) {
            const WavAudio a = read_wav(p);
            return a.sample_rate == 16000 ? a.samples : resample(a.samples, a.sample_rate, 16000);
        };
        clips.push_back(read(argv[i]));
        const std::filesystem::path clip = argv[i];
        const std::filesystem::path lead = clip.parent_path().parent_path() / "lead" / clip.filename();
        before.push_back(leads && std::filesystem::exists(lead) ? read(lead) : std::vector<std::int16_t>{});
    }
    Json ignored = empty();
    feed(gap, ignored);
    std::vector<Json> lines;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if ((fresh || after_others) && i > 0) {
            made = make();
            began.clear();
            made->set_dictation(dictating = mode == "--dictating");
            feed(gap, ignored);
        }
        if (after_others)
            for (std::size_t j = 0; j < clips.size(); ++j) {
                if (j == i) continue;
                Json dropped = empty();
                feed(before[j], dropped);
                feed(clips[j], dropped);
                feed(gap, dropped);
            }
        Json out = empty();
        out["clip"] = argv[i + 2];
        const std::vector<float> mean = made->live_decoder().cepstral_mean();
        out["cepstral_mean"] = Json::array();
        for (const float v : mean) out["cepstral_mean"].push_back(std::round(v * 100.0f) / 100.0f);
        const int frames_before = made->live_decoder().cepstral_frames();
        out["cepstral_frames"] = frames_before;
        feed(before[i], out);
        feed(clips[i], out);
        feed(gap, out);
        if (whole) {
            std::vector<std::int16_t> audio = clips[i];
            if (forced_clean) {
                // After the silence and the room's noise, as the recogniser's front end heard it.
                std::vector<std::int16_t> in(gap);
                in.insert(in.end(), before[i].begin(), before[i].end());
                const std::size_t from = in.size() + NoiseReducer::kDelay;
                in.insert(in.end(), audio.begin(), audio.end());
                in.resize(in.size() + NoiseReducer::kDelay, 0);
                NoiseReducer front(reducer.value_or(NoiseReducer::Settings{}));
                std::vector<std::int16_t> cleaned;
                front.process(in, cleaned);
                audio.assign(cleaned.begin() + static_cast<std::ptrdiff_t>(from),
                             cleaned.begin() + static_cast<std::ptrdiff_t>(from + clips[i].size()));
            }
            dither(audio, Dither::level);
            // Normalised as the recogniser's whole decoders normalised it.
            whole->set_recent_mean(frames_before > 0 && even_means ? mean : std::vector<float>{});
            const Scored best = whole->utterance("phrases", audio);
            out["forced"] = Json{{"hyp", best.hyp}, {"acoustic", best.word_acoustic}, {"frames", best.frames}};
            // What any sequence of sounds makes of it, as phones.
            std::string phones;
            for (const auto& w : grammar::words_of(whole->utterance("sounds", audio).hyp))
                phones.append(phones.empty() ? "" : " ").append(grammar::phone_of(w));
            out["forced"]["sounds"] = phones;
        }
        if (fresh || after_others) silences_after(out);
        lines.push_back(std::move(out));
    }
    for (auto& out : lines) {
        if (!fresh && !after_others) silences_after(out);
        std::cout << out.dump() << "\n";
        if (!gestrel::tool::output_complete("speech_scores")) return 1;
    }
    return 0;
}
