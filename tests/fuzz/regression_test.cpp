// Every input the fuzzers once crashed on (tests/fuzz-regressions/<target>/,
// the model target's under <family>/), replayed through the same entry
// functions in the ordinary build: each must now run through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_entries.h"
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
  }
}

}  // namespace
