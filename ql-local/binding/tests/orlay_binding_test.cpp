/*
 * Pins down the layer between the service and the orlay engine using only versions, status
 * numbers, small helpers and paths that cannot load, so no model is needed. A failure is
 * translated in two steps: status_error turns an engine status into a kind and a message, and
 * wire_error_code turns the kind into the code a client sees. The load tests go through the engine
 * built by make_orlay_engine and silence its log first.
 */
#include "binding/orlay_binding.h"

#include <gtest/gtest.h>

#include <string>

using namespace ql::local;
using namespace ql::local::binding;

TEST(OrlayBinding, BaseVersionsDecideCompatibility) {
  EXPECT_EQ(base_version("0.4.0"), "0.4.0");
  EXPECT_EQ(base_version("0.4.0-rc2"), "0.4.0");
  EXPECT_EQ(base_version("0.4."), "0.4");
  // The result is empty when the base versions agree, so a "-dev" suffix alone is no mismatch.
  // Otherwise it holds the message to show.
  EXPECT_FALSE(version_mismatch("0.4.0"));
  EXPECT_FALSE(version_mismatch("0.4.0-dev"));
  EXPECT_EQ(version_mismatch("0.5.0"),
            "loaded orlay library is 0.5.0, but these bindings were generated for 0.4.0 (base versions must match pre-1.0)");
}

TEST(OrlayBinding, StatusesMapToKindsAndWireCodes) {
  // Each row checks both steps at once. Several kinds share one wire code, for example 1, 17 and
  // 21 all end as BadAudio, so the kind must be compared too. The last rows, 0 and 22, have no
  // kind of their own and fall back to OtherStatus.
  struct Case {
    int status;
    BindingErrorKind kind;
    LocalError wire;
  } cases[] = {
      {1, BindingErrorKind::InvalidArgument, LocalError::BadAudio},
      {9, BindingErrorKind::InvalidArgument, LocalError::BadAudio},
      {2, BindingErrorKind::NotImplemented, LocalError::ModelInvalid},
      {3, BindingErrorKind::FileNotFound, LocalError::ModelMissing},
      {5, BindingErrorKind::ModelLoad, LocalError::ModelInvalid},
      {7, BindingErrorKind::OutOfMemory, LocalError::Oom},
      {8, BindingErrorKind::Backend, LocalError::RuntimeMissing},
      {12, BindingErrorKind::Unsupported, LocalError::ModelInvalid},
      {13, BindingErrorKind::Aborted, LocalError::Cancelled},
      {14, BindingErrorKind::BadStruct, LocalError::RuntimeMissing},
      {17, BindingErrorKind::AudioTooLong, LocalError::BadAudio},
      {18, BindingErrorKind::Truncated, LocalError::Protocol},
      {19, BindingErrorKind::Repetition, LocalError::Protocol},
      {20, BindingErrorKind::WrongRole, LocalError::ModelInvalid},
      {21, BindingErrorKind::AudioTooShort, LocalError::BadAudio},
      {0, BindingErrorKind::OtherStatus, LocalError::Protocol},
      {22, BindingErrorKind::OtherStatus, LocalError::Protocol},
  };
  for (const auto& c : cases) {
    BindingError e = status_error(c.status, "run");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(wire_error_code(e.kind), c.wire) << c.status;
  }
  EXPECT_EQ(status_error(3, "load /m.gguf").message, "load /m.gguf: file not found (status 3)");
  // An empty context drops the "context: " prefix, and an unlisted status still keeps its number
  // in the text.
  EXPECT_EQ(status_error(99, "").message, "unknown status (status 99)");
}

TEST(OrlayBinding, CheckedLengthAndAbortFlag) {
  // The limit is inclusive: 2147483647 passes and the next value up is refused.
  EXPECT_EQ(checked_len_i32(2147483647).value(), 2147483647);
  auto too_long = checked_len_i32(2147483648ull);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "length 2147483648 exceeds i32::MAX");
  AbortFlag flag{false};
  // A null flag pointer counts as "not aborted".
  EXPECT_FALSE(abort_requested(nullptr));
  EXPECT_FALSE(abort_requested(&flag));
  flag = true;
  EXPECT_TRUE(abort_requested(&flag));
}

TEST(OrlayBinding, ModelPathsAreCheckedBeforeTheEngineIsCalled) {
  silence_engine_log();
  auto engine = make_orlay_engine();
  // The explicit length of 16 keeps the zero byte and the text after it. Built from the bare
  // literal, the string would stop at "/models/a".
  auto nul = engine->load_model(std::string("/models/a\0b.gguf", 16));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind, BindingErrorKind::InteriorNul);
  // The byte 0xFF never occurs in UTF-8, and such a path gets a different kind from one with a
  // zero byte.
  auto bad = engine->load_model("/models/\xff.gguf");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, BindingErrorKind::InvalidArgument);
}

TEST(OrlayBinding, MissingModelFileIsReportedAsMissing) {
  silence_engine_log();
  auto engine = make_orlay_engine();
  // The same failure is followed to the end: kind, wire code, and a message that names the path
  // and status 3.
  auto missing = engine->load_model("/nonexistent/model.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BindingErrorKind::FileNotFound);
  EXPECT_EQ(wire_error_code(missing.error().kind), LocalError::ModelMissing);
  EXPECT_EQ(missing.error().message, "load /nonexistent/model.gguf: file not found (status 3)");
}
