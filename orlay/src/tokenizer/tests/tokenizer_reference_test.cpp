// Byte-level BPE on the real whisper vocabularies against the independent
// reference in bpe_reference.py (Debian's python3 with python3-regex).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "testing/child_process.h"
#include "tiktoken_vocab.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
namespace {

using Ids = std::vector<std::int32_t>;

// Ordinary text: single spaces and line breaks, where GPT-2's word pattern and
// our gpt2 rules cut alike.
const char* const kCorpus[] = {
    // English
    "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.",
    "Ever tried. Ever failed. No matter. Try again. Fail again. Fail better.",
    "It was the best of times, it was the worst of times, it was the age of wisdom.",
    "I'm sure they'll say it's 2024 already; we've seen 3.14159 and 1,000,000 before.",
    "The quick brown fox jumps over the lazy dog (twice!) and then \"rests\".",
    "Meeting at 10:30 a.m. on 12/05 - bring the Q3 report, e-mail: team@example.com.",
    "Line one\nLine two\n\nA new paragraph with a tab\tinside.",
    "Don't, won't, can't, shouldn't've; O'Brien's rock'n'roll.",
    // German
    "Der schnelle braune Fuchs springt \xC3\xBC" "ber den faulen Hund.",
    "Gr\xC3\xB6\xC3\x9F" "e, Ma\xC3\x9F" "e und Stra\xC3\x9F" "enbahn: \xC3\x84pfel, \xC3\x96l und \xC3\x9C" "bermut.",
    "Sehr geehrte Damen und Herren, vielen Dank f\xC3\xBCr Ihre Nachricht vom 3. M\xC3\xA4rz.",
    "Die Donaudampfschifffahrtsgesellschaftskapit\xC3\xA4nsm\xC3\xBCtze liegt auf dem Tisch.",
    "\xE2\x80\x9E" "Wir schaffen das\xE2\x80\x9C, sagte sie \xE2\x80\x93 und l\xC3\xA4" "chelte.",
    // Hungarian
    "\xC3\x81rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.",
    "Egy kis magyar sz\xC3\xB6veg: k\xC3\xB6sz\xC3\xB6n\xC3\xB6m sz\xC3\xA9pen, j\xC3\xB3 reggelt!",
    "A megsz\xC3\xA9ntethetetlens\xC3\xA9" "g\xC3\xA9rt fizetend\xC5\x91 \xC3\xB6sszeg 12 500 forint.",
    "Holnap d\xC3\xA9lut\xC3\xA1n h\xC3\xA1romkor tal\xC3\xA1lkozunk a K\xC3\xA1lvin t\xC3\xA9ren.",
    "Mikor \xC3\xA9rkezik a vonat Debrecenb\xC5\x91l? \xE2\x80\x93 k\xC3\xA9rdezte a kalauzt\xC3\xB3l.",
};

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

class ReferenceBpe : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceBpe, SameIdsAsTheReferenceAndLosslessRoundTrips) {
    const std::string vocab_path = testing_support::shared_data_path(GetParam());
    const auto by_rank = testing_support::read_tiktoken(vocab_path);
    if (!std::filesystem::exists(vocab_path)) GTEST_SKIP() << "shared data " << GetParam() << " is not available";
    ASSERT_FALSE(by_rank.empty()) << vocab_path << " does not read as a tiktoken vocabulary";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";

    const auto dir = std::filesystem::temp_directory_path() / ("orlay_bpe_ref_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream texts(dir / "texts.jsonl");
        for (const char* text : kCorpus) texts << json_string(text) << "\n";
    }
    const std::string script = std::string(QL_SOURCE_DIR) + "/orlay/src/tokenizer/tests/bpe_reference.py";
    orlay_testing::ChildStreams streams;
    streams.input = dir / "texts.jsonl";
    streams.output = dir / "ids.txt";
    const int rc = orlay_testing::run_child({"/usr/bin/python3", script, vocab_path}, {}, streams);
    if (rc == 3) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "python3-regex is not installed";
    }
    ASSERT_EQ(rc, 0) << script;
    std::vector<Ids> expected;
    {
        std::ifstream ids(dir / "ids.txt");
        std::string line;
        while (std::getline(ids, line)) {
            std::istringstream fields(line);
            Ids row;
            for (std::int32_t id; fields >> id;) row.push_back(id);
            expected.push_back(row);
        }
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(expected.size(), std::size(kCorpus));

    testing_support::GgufBuilder g;
    testing_support::add_tiktoken_keys(g, by_rank, "gpt2");
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    for (std::size_t i = 0; i < std::size(kCorpus); ++i) {
        SCOPED_TRACE(kCorpus[i]);
        Ids ids;
        ASSERT_EQ(t.encode(kCorpus[i], ids), ORLAY_OK);
        EXPECT_EQ(ids, expected[i]);
        EXPECT_EQ(t.decode(ids.data(), static_cast<std::int32_t>(ids.size())), kCorpus[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Whisper, ReferenceBpe,
                         ::testing::Values("whisper/gpt2.tiktoken", "whisper/multilingual.tiktoken"),
                         [](const auto& info) {
                             return std::string(info.param).find("multi") != std::string::npos ? "multilingual"
                                                                                               : "gpt2";
                         });

}  // namespace
}  // namespace orlay
