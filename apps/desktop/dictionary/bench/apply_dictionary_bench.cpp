// Dictionary pass over a finished Hungarian transcript of 1000 words with
// technical terms on and 200 user entries. The first call builds the term
// index and is reported on its own; it must run first in the process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dictionary/apply_dictionary.h"
#include "store/dictionary_store.h"

namespace {

using namespace quillora::dictionary;
using quillora::store::DictionaryEntry;
using quillora::store::DictionaryStore;
using quillora::store::EntryKind;

constexpr size_t kWords = 1000;
constexpr size_t kEntries = 200;

// A fixed pseudo-random sequence, so every run sees the same text.
struct Sequence {
  // A linear congruential step; unsigned arithmetic wraps modulo 2^32. The result is taken from
  // the upper half, 0 to 32767, because the low bits of such a generator repeat after short
  // periods.
  uint32_t state = 2026;
  uint32_t next() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  }
};

DictionaryStore make_store() {
  DictionaryStore store;
  for (size_t i = 0; i < kEntries; ++i) {
    DictionaryEntry e;
    // The large base keeps the last group at twelve digits, so i = 7 ends in 100000000007 and the
    // ids are distinct and of equal length.
    e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.updated_at = "2026-01-10T09:00:00+01:00";
    // One entry in four is a correction: 50 corrections with one key each and 150 words with three
    // keys each (preferred text and two aliases).
    if (i % 4 == 0) {
      e.kind = EntryKind::Correction;
      e.heard = "hallott sz\u00F3 " + std::to_string(i);
      e.preferred = "Helyes" + std::to_string(i);
    } else {
      e.kind = EntryKind::Word;
      e.preferred = "N\u00E9v" + std::to_string(i);
      e.aliases = {"n\u00E9v " + std::to_string(i), "nev" + std::to_string(i)};
    }
    store.entries.push_back(std::move(e));
  }
  return store;
}

std::string make_transcript() {
  static const char* const kPlain[] = {
      "most",    "akkor",  "a",        "projekt", "f\u00E1jl",  "szerver", "k\u00F3d", "ezt",
      "gyorsan", "\u00E1t\u00EDrjuk", "holnap", "reggel", "csapat", "megn\u00E9zi", "hib\u00E1t",
      "jav\u00EDtja", "tesztek", "futnak", "rendben", "lesz", "\u00E9s", "hogy", "nem", "minden",
      "m\u0171k\u00F6dik", "adatb\u00E1zis", "felhaszn\u00E1l\u00F3", "be\u00E1ll\u00EDt\u00E1s"};
  static const char* const kTechnical[] = {
      "dzs\u00E1vaszkript", "p\u00E1jtonban", "dokkerrel",     "githabon",       "kubernetesz",
      "diplojolni",         "\u00E1p\u00ED\u00E1jt",         "t\u00E1jpszkriptet", "riekt",
      "dzs\u00E9szont",     "S-Q-L",          "vs k\u00F3d",  "pull rikveszt",  "Dib\u00E1golni",
      "linukszon",          "kubernetesklaszter", "GitHub",   "next.js"};
  Sequence seq;
  std::string text;
  for (size_t i = 0; i < kWords; ++i) {
    // Gaps and words draw from the same sequence, so one draw added or removed changes the text
    // after it.
    if (i > 0) text += (seq.next() % 12 == 0) ? ". " : " ";
    const uint32_t pick = seq.next();
    // The remainder picks the kind of word and the quotient the item: 35 gives kTechnical[7]. For
    // corrections the number is rounded down to a multiple of four, the indexes make_store gives
    // them: 162 leaves 1 modulo 23, 162 / 23 is 7, and 7 / 4 * 4 is 4, so "hallott szó 4". The
    // "nev" numbers are not rounded: 138 gives "nev8", and entry 8 is a correction without that
    // alias, so some of these words match no entry.
    if (pick % 5 == 0) text += kTechnical[pick / 5 % std::size(kTechnical)];
    else if (pick % 23 == 1) text += "hallott sz\u00F3 " + std::to_string(pick / 23 % kEntries / 4 * 4);
    else if (pick % 17 == 2) text += "nev" + std::to_string(pick / 17 % kEntries);
    else text += kPlain[pick / 5 % std::size(kPlain)];
  }
  return text;
}

void report_words(benchmark::State& state) {
  // kIsRate divides the total number of words by the measured time.
  state.counters["words_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kWords, benchmark::Counter::kIsRate);
}

// The first call of the process: includes building the term index.
void BM_ApplyDictionaryFirstCall(benchmark::State& state) {
  const DictionaryStore store = make_store();
  const std::string transcript = make_transcript();
  const DictionaryOptions options{std::string("hu"), true};
  // The store and the transcript are made above the loop, so their cost is not timed.
  for (auto _ : state) {
    DictionaryTranscript result = apply_dictionary_to_transcript(store, transcript, options);
    benchmark::DoNotOptimize(result.text.data());
  }
  report_words(state);
}
// One iteration is forced because the library would otherwise repeat the loop and average the
// index build away. Benchmarks run in the order of registration, so this line has to stay above
// the steady-state one.
BENCHMARK(BM_ApplyDictionaryFirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every later call: the index is built and only read.
void BM_ApplyDictionarySteadyState(benchmark::State& state) {
  const DictionaryStore store = make_store();
  const std::string transcript = make_transcript();
  const DictionaryOptions options{std::string("hu"), true};
  // An untimed call builds the index, which keeps the measurement right even when a filter runs
  // this benchmark alone.
  benchmark::DoNotOptimize(apply_dictionary_to_transcript(store, transcript, options).text.data());
  for (auto _ : state) {
    DictionaryTranscript result = apply_dictionary_to_transcript(store, transcript, options);
    benchmark::DoNotOptimize(result.text.data());
  }
  report_words(state);
}
BENCHMARK(BM_ApplyDictionarySteadyState)->Unit(benchmark::kMillisecond);

}  // namespace
