#include "runtime/json_strict.h"

#include <gtest/gtest.h>

using ql::rt::JsonErrorKind;

TEST(StrictJson, AcceptsOrdinaryDocuments) {
  auto r = ql::rt::parse_json_strict(R"({"a":[1,{"b":"ü"}],"c":null})");
  ASSERT_TRUE(r.ok()) << r.error.message;
  EXPECT_EQ((*r.value)["a"][1]["b"], "ü");
}

TEST(StrictJson, RejectsWhatTheLibraryWouldAccept) {
  struct Case {
    std::string text;
    JsonErrorKind kind;
  } cases[] = {
      {"\xEF\xBB\xBF{}", JsonErrorKind::Bom},
      {R"({"a":1,"a":2})", JsonErrorKind::DuplicateKey},
      {R"({"x":{"a":1,"b":{"a":2,"a":3}}})", JsonErrorKind::DuplicateKey},
      {"\"\xC0\xAF\"", JsonErrorKind::InvalidUtf8},
      {"{\"a\":", JsonErrorKind::Syntax},
      {"{} extra", JsonErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto r = ql::rt::parse_json_strict(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error.kind, c.kind) << c.text;
  }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(ql::rt::parse_json_strict(R"([{"a":1},{"a":2}])").ok());
}

TEST(StrictJson, DepthLimitCountsContainers) {
  ql::rt::StrictJsonOptions opt;
  opt.max_depth = 3;
  EXPECT_TRUE(ql::rt::parse_json_strict("[[[1]]]", opt).ok());
  auto r = ql::rt::parse_json_strict("[[[[1]]]]", opt);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, JsonErrorKind::TooDeep);
  EXPECT_FALSE(ql::rt::parse_json_strict(std::string(100000, '['), {}).ok());
}

TEST(Utf8, ValidatesSequences) {
  EXPECT_TRUE(ql::rt::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\x80", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF"})
    EXPECT_FALSE(ql::rt::is_valid_utf8(bad)) << bad;
}
