// How the command recogniser hears each clip of a list: one recogniser for the whole list, each clip
// after 1.5 s of silence, as the replay of the figures tool hears them. Prints one JSON line per clip
// with the commands given and the checks of every utterance the grammar took for phrases.
//
//   speech_scores PHRASES_FILE CLIP.wav...   (one phrase a line; "!" before a guarded one, "!!" before
//                                             one that starts dictation, "=" before a stop phrase)
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "speech_module/pocketsphinx_recogniser.hpp"

int main(int argc, char** argv) {
    using namespace gestrel::speech;
    using gestrel::Json;
    if (argc < 3) {
        std::cerr << "usage: speech_scores PHRASES_FILE CLIP.wav...\n";
        return 2;
    }
    std::vector<std::string> phrases;
    PhraseKinds kinds;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const bool starting = line.rfind("!!", 0) == 0;
        if (starting) line.erase(0, 1);
        if (line[0] == '!' || line[0] == '=') {
            const std::string p = line.substr(1);
            (line[0] == '!' ? kinds.guarded : kinds.stops).push_back(p);
            if (starting) kinds.starting.push_back(p);
            line = p;
        }
        phrases.push_back(line);
    }
    PocketSphinxRecogniser rec(PocketSphinxRecogniser::debian_model_dir(), 16000);
    rec.set_phrases(phrases);
    rec.set_kinds(kinds);
    const std::vector<std::int16_t> gap(24000, 0);
    auto feed = [&](std::span<const std::int16_t> samples, Json& out) {
        for (const auto& r : run_recogniser(rec, samples, 8000)) {
            if (r.result.contains("checks"))
                for (const auto& c : r.result["checks"]) out["checks"].push_back(c);
            if (r.result.contains("commands"))
                for (const auto& c : r.result["commands"]) out["commands"].push_back(c);
        }
    };
    Json ignored{{"checks", Json::array()}, {"commands", Json::array()}};
    feed(gap, ignored);
    for (int i = 2; i < argc; ++i) {
        const WavAudio a = read_wav(argv[i]);
        const auto samples = a.sample_rate == 16000 ? a.samples : resample(a.samples, a.sample_rate, 16000);
        Json out{{"clip", argv[i]}, {"checks", Json::array()}, {"commands", Json::array()}};
        feed(samples, out);
        feed(gap, out);
        std::cout << out.dump() << std::endl;
    }
    return 0;
}
