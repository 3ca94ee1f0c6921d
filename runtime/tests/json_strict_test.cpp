/*
 * Feeds small JSON texts to parse_json_strict and checks the error kind, the parsed value or the
 * list of duplicate keys. By default duplicates and overflowing numbers are refused; a test that
 * wants them let through sets the matching StrictJsonOptions field before the call.
 */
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
  // Three nested arrays meet the limit of 3 and the number inside does not count; the fourth array
  // below exceeds it.
  EXPECT_TRUE(ql::rt::parse_json_strict("[[[1]]]", opt).ok());
  auto r = ql::rt::parse_json_strict("[[[[1]]]]", opt);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, JsonErrorKind::TooDeep);
  // Input this deep must come back as an error and not exhaust the stack.
  EXPECT_FALSE(ql::rt::parse_json_strict(std::string(100000, '['), {}).ok());
}

TEST(StrictJson, ReportsDuplicateKeysByPointerWhenAskedTo) {
  ql::rt::StrictJsonOptions opt;
  opt.reject_duplicate_keys = false;
  auto r = ql::rt::parse_json_strict(R"({"a":1,"a":2,"l":[0,{"p":1,"p":2},{"q/~":1,"q/~":[3]}],"o":{"x":{"y":1,"y":2}}})", opt);
  ASSERT_TRUE(r.ok()) << r.error.message;
  // JSON Pointer writes ~ as ~0 and / as ~1, so the key q/~ appears as q~1~0. Array elements
  // appear by index.
  EXPECT_EQ(r.duplicate_keys, (std::vector<std::string>{"/a", "/l/1/p", "/l/2/q~1~0", "/o/x/y"}));
  EXPECT_TRUE(r.is_duplicate("/l/1/p"));
  EXPECT_FALSE(r.is_duplicate("/l/0"));
  EXPECT_EQ((*r.value)["a"], 2) << "the last of the duplicates is kept";
  EXPECT_TRUE(ql::rt::parse_json_strict(R"({"a":1,"b":2})", opt).duplicate_keys.empty());
}

TEST(StrictJson, NumberOverflowIsAnErrorUnlessTolerated) {
  // A double ends near 1.8e308, so both exponents and the integer of 400 nines are out of range.
  const std::string text = R"({"big":1e999,"neg":-1e999,"s":"1e999","n":[12,)" + std::string(400, '9') + "]}";
  EXPECT_FALSE(ql::rt::parse_json_strict(text).ok());
  ql::rt::StrictJsonOptions opt;
  opt.tolerate_number_overflow = true;
  auto r = ql::rt::parse_json_strict(text, opt);
  ASSERT_TRUE(r.ok()) << r.error.message;
  EXPECT_TRUE((*r.value)["big"].is_number_float());
  EXPECT_FALSE((*r.value)["big"].is_number_unsigned());
  EXPECT_EQ((*r.value)["s"], "1e999") << "strings are left alone";
  EXPECT_EQ((*r.value)["n"][0], 12);
  EXPECT_TRUE((*r.value)["n"][1].is_number_float());
  // 1.5e300 still fits, and the escaped quote does not end the string, so the 1e999 after it is
  // text and not a number.
  EXPECT_TRUE(ql::rt::parse_json_strict(R"({"x":1.5e300,"y":"\"1e999"})", opt).ok());
}
