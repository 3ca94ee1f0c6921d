/*
 * Runs the minisign parser and verifier against keys and signatures made by the real minisign
 * tool. The suite makes two key pairs once and shares them: one signs, the other stands for a
 * foreign signer. The tests take good key or signature text, damage one part of it and expect a
 * refusal. Damage is mostly done so that the text still decodes, which makes the cryptographic
 * check do the refusing.
 */
#include "runtime/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include "updates/tests/signing.h"

namespace quillora::updates {
namespace {

using namespace ql::rt;
using testing::encode_base64;

// Swaps one line of a text, counted from zero; at() throws if there is no such line. The lines are
// joined with "\n" again, so the result ends in a newline even if the input did not, and a "\r"
// inside a line is kept.
std::string replace_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  // Key pairs come from running an external program, so they are made once for the suite and not
  // for each test.
  static void SetUpTestSuite() {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/ql-minisign-XXXXXX";
    folder_ = mkdtemp(pattern);
    keys_ = new testing::MinisignKeys(folder_ / "a");
    other_ = new testing::MinisignKeys(folder_ / "b");
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    std::filesystem::remove_all(folder_);
  }
  static MinisignPublicKey key() { return *parse_minisign_public_key(keys_->public_key_text()); }

  static inline std::filesystem::path folder_;
  static inline testing::MinisignKeys* keys_ = nullptr;
  static inline testing::MinisignKeys* other_ = nullptr;
};

TEST_F(MinisignTest, PublicKeyForms) {
  const std::string text = keys_->public_key_text();
  auto from_file = parse_minisign_public_key(text);
  ASSERT_TRUE(from_file);
  // The build configuration carries the Base64 of the whole key file: 152 characters.
  const std::string encoded = encode_base64(text);
  // 152 characters are 38 groups of four, which hold 112 to 114 bytes of key file text.
  EXPECT_EQ(encoded.size(), 152u);
  auto from_config = parse_encoded_minisign_public_key(encoded);
  ASSERT_TRUE(from_config);
  EXPECT_EQ(from_config->key, from_file->key);
  EXPECT_EQ(from_config->key_id, from_file->key_id);
  // The bare key line alone.
  auto bare = parse_minisign_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, from_file->key);

  // Covers empty text, text without a key, a key line cut by ten characters, a key that is too
  // short, and a surplus line.
  for (std::string bad : {std::string(), std::string("not base64!"), text.substr(0, text.size() - 10),
                          std::string("untrusted comment: x\nRWQ=\n"), text + "extra line\n"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
  EXPECT_FALSE(parse_encoded_minisign_public_key("@@@"));
  // Valid Base64 is not enough; the decoded text must itself be a key file.
  EXPECT_FALSE(parse_encoded_minisign_public_key(encode_base64("just some text")));
}

TEST_F(MinisignTest, VerificationTable) {
  const std::string data = "release package bytes \x01\x02\x03";
  const std::string prehashed = keys_->sign(data, false, "timestamp:1 file:q.tar");
  const std::string legacy = keys_->sign(data, true);
  // The tag is the start of the signature line: bytes 0x45 0x44 split into the six-bit values 17
  // and 20, which are R and U. With 0x64 as the second byte the values are 17 and 22, R and W.
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos);  // "ED"
  ASSERT_NE(legacy.find("\nRW"), std::string::npos);     // "Ed"

  std::string flipped_data = data;
  flipped_data[3] ^= 0x01;
  std::string other_key = other_->sign(data, false);
  // The comment is changed without signing again. The global signature covers it, so the file must
  // be refused although the package signature still fits.
  std::string altered_comment = replace_line(prehashed, 2, "trusted comment: timestamp:2 file:q.tar");
  std::string bad_global = prehashed;
  {
    // Flip a byte inside the global signature's Base64 line (keeping it Base64).
    size_t at = bad_global.rfind('\n', bad_global.size() - 2) + 5;
    // The search starts before the final newline and so finds the one ahead of the last line;
    // adding 5 lands on that line's fifth character.
    bad_global[at] = bad_global[at] == 'A' ? 'B' : 'A';
  }
  std::string flipped_sig = prehashed;
  {
    size_t at = flipped_sig.find('\n') + 30;
    // This is the 30th character of the line and falls in bytes 21 and 22, counted from zero. That
    // is past the two tag bytes and the eight of the key id, so the signature itself is hit.
    flipped_sig[at] = flipped_sig[at] == 'A' ? 'B' : 'A';
  }

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    bool ok;
  };
  std::vector<Case> cases = {
      {"prehashed", prehashed, data, true},
      {"legacy", legacy, data, true},
      {"prehashed with CRLF", replace_line(prehashed, 0, "untrusted comment: x\r"), data, true},
      {"data byte flipped (prehashed)", prehashed, flipped_data, false},
      {"data byte flipped (legacy)", legacy, flipped_data, false},
      {"signature byte flipped", flipped_sig, data, false},
      {"other key", other_key, data, false},
      {"altered trusted comment", altered_comment, data, false},
      {"global signature flipped", bad_global, data, false},
      {"truncated", prehashed.substr(0, prehashed.size() / 2), data, false},
      {"truncated last line", prehashed.substr(0, prehashed.size() - 10), data, false},
      {"empty", "", data, false},
      {"no untrusted comment", replace_line(prehashed, 0, "comment: x"), data, false},
      {"no trusted comment", replace_line(prehashed, 2, "comment: x"), data, false},
      {"extra line", prehashed + "more\n", data, false},
  };
  // An unknown algorithm tag: "Ex" in place of "ED".
  {
    std::string sig_line = prehashed.substr(prehashed.find('\n') + 1);
    sig_line = sig_line.substr(0, sig_line.find('\n'));
    std::vector<unsigned char> raw(80);
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), sig_line.data(), sig_line.size(), nullptr, &len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
    // Changes the second tag byte and leaves the key id and signature as they were.
    raw[1] = 'x';
    cases.push_back({"unknown algorithm",
                     replace_line(prehashed, 1, encode_base64(std::string(raw.begin(), raw.begin() + len))),
                     data, false});
  }
  const MinisignPublicKey k = key();
  for (const Case& c : cases) {
    MinisignVerdict v = verify_minisign(k, c.signature, c.data);
    EXPECT_EQ(v.ok, c.ok) << c.name << ": " << v.error;
    // The error text must be empty exactly when the verdict is good.
    EXPECT_EQ(v.error.empty(), c.ok) << c.name;
  }
  EXPECT_EQ(verify_minisign(k, prehashed, data).trusted_comment, "timestamp:1 file:q.tar");
  // A foreign key gets its own message, so it can be told from damaged data.
  EXPECT_EQ(verify_minisign(k, other_key, data).error, "the signature was made with another key");
}

}  // namespace
}  // namespace quillora::updates
