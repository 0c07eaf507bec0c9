/*
 * Checks SignatureFile::parse against signatures made at run time, with expected values taken by
 * decoding the same text apart from the parser. The fixture signs a small file and hands back its
 * four lines. One test joins them again in several line-ending styles and compares the parsed
 * fields; the other damages them in one way at a time and compares the exact error text. Both rest
 * on the layout of the signature line: 2 bytes of algorithm, 8 of key id and 64 of signature, 74
 * in all.
 */
#include "shared/minisign/signature_file.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "support/base64_text.h"
#include "support/minisign_key.h"
#include "support/temp_dir.h"

namespace {

using shared::minisign::Algorithm;
using shared::minisign::SignatureFile;
using test_support::decode_base64;
using test_support::encode_base64;
using test_support::MinisignKey;

// Copies the bytes into a string so that they compare with what decode_base64 returns. Passing the
// size keeps zero bytes, at which a plain C string would end.
std::string as_text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class SignatureFileTest : public ::testing::Test {
 protected:
  /// The four lines of a minisign signature, without their line feeds.
  std::vector<std::string> signature_lines(MinisignKey::Algorithm algorithm) {
    const std::string file = dir_ / "release";
    test_support::write_file(file, "release contents");
    const std::string text = key_.sign(file, algorithm);
    std::vector<std::string> lines;
    // A line feed at the end of the text puts start at text.size(), which ends the loop without an
    // empty fifth entry.
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // An EXPECT, because a failing ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(lines.size(), 4u) << text;
    return lines;
  }

  // dir_ must stay ahead of key_: members are built in declaration order, and key_ is built from
  // dir_.path().
  test_support::TempDir dir_;
  MinisignKey key_{dir_.path(), "key"};
};

TEST_F(SignatureFileTest, ParsesWhatMinisignWrites) {
  const struct {
    MinisignKey::Algorithm signed_with;
    Algorithm algorithm;
  } cases[] = {
      {MinisignKey::Algorithm::Hashed, Algorithm::HashedEd25519},
      {MinisignKey::Algorithm::Legacy, Algorithm::Ed25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    const auto lines = signature_lines(c.signed_with);
    const std::string text = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n";
    const std::string signature = decode_base64(lines[1]);
    const struct {
      std::string name;
      std::string text;
    } forms[] = {
        {"as written", text},
        {"without the last line feed", text.substr(0, text.size() - 1)},
        {"with carriage returns",
         lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"},
    };
    // The same fields are expected from each form, so a carriage return may neither end up in the
    // trusted comment nor spoil the base64.
    for (const auto& form : forms) {
      SCOPED_TRACE(form.name);
      const auto file = SignatureFile::parse(form.text);
      ASSERT_TRUE(file.has_value()) << file.error().describe();
      EXPECT_EQ(file->algorithm, c.algorithm);
      EXPECT_EQ(shared::minisign::key_id_text(file->key_id), key_.key_id());
      // The first 10 bytes are the algorithm and the key id, which the two checks above cover.
      EXPECT_EQ(as_text(file->signature), signature.substr(10));
      EXPECT_EQ(file->trusted_comment, lines[2].substr(std::string("trusted comment: ").size()));
      EXPECT_EQ(as_text(file->global_signature), decode_base64(lines[3]));
    }
  }
}

TEST_F(SignatureFileTest, RejectsMalformedFiles) {
  const auto lines = signature_lines(MinisignKey::Algorithm::Hashed);
  const std::string& untrusted = lines[0];
  const std::string& signature = lines[1];
  const std::string& trusted = lines[2];
  const std::string& global = lines[3];
  const std::string signature_bytes = decode_base64(signature);
  // Ends every line with a line feed, the last one too, so a case that stops inside a line has to
  // append that piece itself.
  const auto file = [](const std::vector<std::string>& file_lines) {
    std::string text;
    for (const auto& line : file_lines)
      text += line + "\n";
    return text;
  };
  // The cuts are chosen by length: 50 characters are not a multiple of 4, so that signature fails
  // as base64, while 44 characters are 11 full groups that decode to 33 bytes and fail on the size
  // alone. An empty line counts as a line of 0 bytes, unlike a missing one, and an empty fifth
  // line, just one more line feed, already counts as text after the end.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "no untrusted comment line"},
      {"no untrusted comment", file({signature, trusted, global}), "no untrusted comment line"},
      {"untrusted comment misspelt", file({"Untrusted comment: x", signature, trusted, global}),
       "no untrusted comment line"},
      {"truncated after the untrusted comment", file({untrusted}), "no signature line"},
      {"truncated after the signature", file({untrusted, signature}), "no trusted comment line"},
      {"no trusted comment", file({untrusted, signature, global}), "no trusted comment line"},
      {"truncated after the trusted comment", file({untrusted, signature, trusted}),
       "no global signature line"},
      {"truncated in the signature", untrusted + "\n" + signature.substr(0, 50),
       "signature line is not valid base64"},
      {"truncated in the global signature",
       file({untrusted, signature, trusted}) + global.substr(0, 44),
       "global signature line holds 33 bytes, expected 64"},
      {"signature not base64", file({untrusted, "*" + signature.substr(1), trusted, global}),
       "signature line is not valid base64"},
      {"signature with a trailing space", file({untrusted, signature + " ", trusted, global}),
       "signature line is not valid base64"},
      {"signature short",
       file({untrusted, encode_base64(signature_bytes.substr(0, 73)), trusted, global}),
       "signature line holds 73 bytes, expected 74"},
      {"empty signature", file({untrusted, "", trusted, global}),
       "signature line holds 0 bytes, expected 74"},
      {"algorithm \"Ex\"",
       file({untrusted, encode_base64("Ex" + signature_bytes.substr(2)), trusted, global}),
       "signature algorithm is neither \"Ed\" nor \"ED\""},
      {"algorithm \"ed\"",
       file({untrusted, encode_base64("ed" + signature_bytes.substr(2)), trusted, global}),
       "signature algorithm is neither \"Ed\" nor \"ED\""},
      {"global signature not base64", file({untrusted, signature, trusted, global + "="}),
       "global signature line is not valid base64"},
      {"global signature long",
       file({untrusted, signature, trusted, encode_base64(decode_base64(global) + "x")}),
       "global signature line holds 65 bytes, expected 64"},
      {"a fifth line", file({untrusted, signature, trusted, global, ""}),
       "text after the global signature line"},
      {"two signatures", file(lines) + file(lines), "text after the global signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = SignatureFile::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().describe(), "malformed signature file: " + c.error);
  }
}

}  // namespace
