// Encode speed on the real gpt2 vocabulary and on long raw-bytes text.
#include <benchmark/benchmark.h>

#include <cstring>

#include "tiktoken_vocab.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace orlay;

const char* const kParagraph =
    "It was the best of times, it was the worst of times, it was the age of wisdom, it was the age of "
    "foolishness, it was the epoch of belief, it was the epoch of incredulity, it was the season of Light, "
    "it was the season of Darkness, it was the spring of hope, it was the winter of despair.";

void BM_EncodeGpt2Paragraph(benchmark::State& state) {
    const auto by_rank = testing_support::read_tiktoken(testing_support::shared_data_path("whisper/gpt2.tiktoken"));
    if (by_rank.empty()) {
        state.SkipWithError("shared data whisper/gpt2.tiktoken is not available");
        return;
    }
    testing_support::GgufBuilder g;
    testing_support::add_tiktoken_keys(g, by_rank, "gpt2");
    Tokenizer t;
    if (t.load(g.get()) != ORLAY_OK) {
        state.SkipWithError("load failed");
        return;
    }
    std::vector<std::int32_t> ids;
    for (auto _ : state) {
        t.encode(kParagraph, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(std::strlen(kParagraph)));
}
BENCHMARK(BM_EncodeGpt2Paragraph);

void BM_EncodeRawBytesLongestText(benchmark::State& state) {
    std::vector<std::string> vocab;
    for (int b = 0; b < 256; ++b) vocab.push_back(std::string(1, static_cast<char>(b)));
    vocab.push_back("ab");
    Tokenizer t;
    t.init_from_vocab(vocab, {});
    std::string text;
    while (text.size() + 3 <= kMaxEncodeTextBytes) text += "ab ";
    std::vector<std::int32_t> ids;
    for (auto _ : state) {
        t.encode(text, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EncodeRawBytesLongestText)->Unit(benchmark::kMillisecond);

void BM_CptFlags(benchmark::State& state) {
    std::uint32_t cp = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(unicode::cpt_flags(cp));
        cp = (cp + 7919) % 0x110000;
    }
}
BENCHMARK(BM_CptFlags);

}  // namespace
