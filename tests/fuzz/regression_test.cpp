// Every input the fuzzers once crashed on (tests/fuzz-regressions/<target>/,
// the model target's under <family>/), replayed through the same entry
// functions in the ordinary build: each must now run through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "gguf_edits.h"
#include "model_bases.h"

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string target;  // wav, request or model
  std::string family;  // model only
  fs::path path;
};

const fs::path kRoot = fs::path(QL_SOURCE_DIR) / "tests" / "fuzz-regressions";

std::vector<Input> inputs() {
  std::vector<Input> out;
  auto add_dir = [&](const std::string& target, const std::string& family, const fs::path& dir) {
    if (!fs::is_directory(dir)) return;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back({target, family, e.path()});
  };
  add_dir("wav", "", kRoot / "wav");
  add_dir("request", "", kRoot / "request");
  if (fs::is_directory(kRoot / "model"))
    for (const auto& e : fs::directory_iterator(kRoot / "model"))
      if (e.is_directory()) add_dir("model", e.path().filename().string(), e.path());
  std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  return out;
}

std::vector<uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzRegression : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzRegression, RunsThrough) {
  const Input& in = GetParam();
  const std::vector<uint8_t> data = bytes_of(in.path);
  if (in.target == "wav") ql::fuzz::wav_input(data.data(), data.size());
  else if (in.target == "request") ql::fuzz::request_input(data.data(), data.size());
  else {
    const ql::fuzz::ModelBase* base = ql::fuzz::model_base(in.family);
    ASSERT_NE(base, nullptr) << "no base file for the folder " << in.family;
    SCOPED_TRACE(ql::fuzz::describe_recipe(base->slots, data.data(), data.size()));
    ql::fuzz::model_input(in.family, data.data(), data.size());
  }
}

std::string name_of(const ::testing::TestParamInfo<Input>& info) {
  std::string n = info.param.target + "_" + info.param.family + "_" + info.param.path.filename().string();
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegression, ::testing::ValuesIn(inputs()), name_of);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

// Every family has a base file that walks as GGUF with slots to edit, and
// a recipe edits the slot it names.
TEST(FuzzModelBases, EveryFamilyHasAnEditableBase) {
  for (const std::string& family : ql::fuzz::model_families()) {
    const ql::fuzz::ModelBase* base = ql::fuzz::model_base(family);
    ASSERT_NE(base, nullptr) << family;
    EXPECT_GT(base->slots.size(), 10u) << family;
    // Slot 0 of every file is a key's value; set it to the table's value 0.
    std::vector<uint8_t> file = base->file;
    ql::fuzz::RunChoice run;
    const uint8_t recipe[12] = {0, 0, 0, 0};
    ql::fuzz::apply_recipe(base->slots, file, recipe, sizeof recipe, run);
    const ql::fuzz::GgufSlot& s = base->slots[0];
    for (size_t i = 0; i < s.width; ++i) EXPECT_EQ(file[s.offset + i], 0) << family << " " << s.name;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<long>(s.offset), base->file.begin())) << family;
    // A base that no longer loads would fuzz nothing but its refusal.
    orlay_testing::TempDir dir;
    const fs::path path = dir.file(family + ".gguf");
    ASSERT_TRUE(orlay_testing::write_file(path, base->file)) << family;
    orlay_model* model = nullptr;
    EXPECT_EQ(orlay_model_load_file(path.string().c_str(), nullptr, &model), ORLAY_OK) << family;
    orlay_model_free(model);
  }
}

// The optional keys a loader reads are in its base at their defaults, so a
// recipe can reach them (the streaming moonshine's rotary factor is not in
// its fixture).
TEST(FuzzModelBases, OptionalKeysAreWrittenAtTheirDefaults) {
  const struct {
    const char* family;
    const char* key;
  } cases[] = {{"moonshine_streaming", "stt.moonshine_streaming.partial_rotary_factor"},
               {"moonshine_streaming", "stt.moonshine_streaming.rope_theta"}};
  for (const auto& c : cases) {
    const ql::fuzz::ModelBase* base = ql::fuzz::model_base(c.family);
    ASSERT_NE(base, nullptr) << c.family;
    EXPECT_TRUE(std::any_of(base->slots.begin(), base->slots.end(),
                            [&](const ql::fuzz::GgufSlot& s) { return s.name == c.key; }))
        << c.family << " " << c.key;
  }
}

// scripts/fuzz.sh runs every family that has a base, and no other.
TEST(FuzzModelBases, TheScriptRunsEveryFamily) {
  std::ifstream in(fs::path(QL_SOURCE_DIR) / "scripts" / "fuzz.sh");
  const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string open = "families=(";
  const size_t begin = script.find(open);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = script.find(')', begin + open.size());
  ASSERT_NE(end, std::string::npos);
  std::istringstream words(script.substr(begin + open.size(), end - begin - open.size()));
  std::vector<std::string> listed{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  std::vector<std::string> families = ql::fuzz::model_families();
  std::sort(listed.begin(), listed.end());
  std::sort(families.begin(), families.end());
  EXPECT_EQ(listed, families);
}

}  // namespace
