/*
 * Checks the digest of a whole message: parse_message builds it from the raw bytes and a fallback
 * time, to_wire_json writes it out, and attachment_content fetches one attachment from the same
 * raw bytes by its index in the digest's list. The golden files compare the JSON byte for byte,
 * while most other tests parse it back and look at single fields.
 */
#include "mime/digest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>

namespace orvane_mime {
namespace {

// A fixed fallback time, so that results do not depend on the clock; date_epoch takes it when the
// Date field is missing or unreadable.
constexpr std::int64_t kNow = 1700000000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes through the written JSON, and parse throws on malformed text, so tests that use this also
// fail when the output is not valid JSON.
nlohmann::json digest_of(const std::string& raw, std::int64_t now = kNow) {
  return nlohmann::json::parse(to_wire_json(parse_message(raw, now)));
}

// Expected digests, checked by hand: key order, escapes, derived text and
// snippet, header forms, dates and attachment metadata.
TEST(Digest, GoldenFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"digest/html_only.eml", "digest/html_only.json"},
      {"digest/plain_controls.eml", "digest/plain_controls.json"},
      {"digest/nbsp_html.eml", "digest/nbsp_html.json"},
      {"corpus/alternative_qp.eml", "digest/alternative_qp.json"},
      {"corpus/mixed_attachments.eml", "digest/mixed_attachments.json"},
      {"corpus/eight_bit_headers.eml", "digest/eight_bit_headers.json"},
      {"corpus/related_inline_images.eml", "digest/related_inline_images.json"},
  };
  for (const auto& [eml, json] : cases) {
    std::string raw = read_file(std::string(ORVANE_TEST_DATA) + "/" + eml);
    std::string expected = read_file(std::string(ORVANE_TEST_DATA) + "/" + json);
    // An unopened file reads as empty; stopping here names it instead of reporting a confusing
    // mismatch.
    ASSERT_FALSE(raw.empty() || expected.empty()) << eml;
    EXPECT_EQ(to_wire_json(parse_message(raw, kNow)), expected) << eml;
  }
}

TEST(Digest, EmptyOrUnreadableInputGivesEmptyDigest) {
  // The fallback time passes through unchanged even when negative, and all 16 keys are written
  // although nothing was parsed.
  EXPECT_EQ(to_wire_json(parse_message("", -42)),
            "{\"attachments\":[],\"authentication_results\":\"\",\"body_html\":\"\",\"body_text\":\"\",\"cc\":\"\","
            "\"date\":\"\",\"date_epoch\":-42,\"from\":\"\",\"in_reply_to\":\"\",\"message_id\":\"\","
            "\"references\":\"\",\"reply_to\":\"\",\"size\":0,\"snippet\":\"\",\"subject\":\"\",\"to\":\"\"}");
  EXPECT_FALSE(attachment_content("", 0));
}

TEST(Digest, HeaderFieldsFirstOccurrenceDecodedOrRaw) {
  std::string raw =
      "Subject: =?UTF-8?B?5paH5Lu2?=\r\n"
      "SUBJECT: second\r\n"
      "To: =?UTF-8?B?5paH5Lu2?= <a@example.com>\r\n"
      "Cc: =?UTF-8?B?5paH5Lu2?= <c@example.com>\r\n"
      "Reply-To: =?UTF-8?B?5paH5Lu2?= <r@example.com>\r\n"
      "Message-ID:   <id@example.com>  \r\n"
      "\r\nbody\r\n";
  nlohmann::json d = digest_of(raw);
  // Field names match in any case and the first occurrence wins, so "SUBJECT: second" is ignored.
  EXPECT_EQ(d["subject"], "\xE6\x96\x87\xE4\xBB\xB6");
  // To and Cc keep their encoded words as written, while Subject and Reply-To come out decoded.
  EXPECT_EQ(d["to"], "=?UTF-8?B?5paH5Lu2?= <a@example.com>");
  EXPECT_EQ(d["cc"], "=?UTF-8?B?5paH5Lu2?= <c@example.com>");
  EXPECT_EQ(d["reply_to"], "\xE6\x96\x87\xE4\xBB\xB6 <r@example.com>");
  EXPECT_EQ(d["message_id"], "<id@example.com>");
  EXPECT_EQ(d["body_text"], "body");
  EXPECT_EQ(d["snippet"], "body");
  EXPECT_EQ(d["size"], raw.size());
}

TEST(Digest, AuthenticationResultsCutOnCharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    // The limit is 4096 bytes, and a character that would cross it is dropped whole: 4095 letters
    // and a two-byte character keep 4095 bytes, 4094 letters and the same character keep 4096.
    std::string value, kept;
  } cases[] = {
      {std::string(5000, 'a'), std::string(4096, 'a')},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4095, 'a') + e_acute + "tail", std::string(4095, 'a')},
      {std::string(4094, 'a') + e_acute + "tail", std::string(4094, 'a') + e_acute},
      {std::string(4093, 'a') + "\xE4\xB8\xAD\xE4\xB8\xAD", std::string(4093, 'a') + "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    nlohmann::json d = digest_of("Authentication-Results: " + c.value + "\r\n\r\n");
    EXPECT_EQ(d["authentication_results"].get<std::string>(), c.kept) << c.value.size();
  }
}

// A time before 1970 is a valid result and not a failure: 23:00 on 31 December 1969 gives -3600. A
// time field that overflows falls back to now.
TEST(Digest, DateEpochOrNow) {
  struct Case {
    std::string header;
    std::int64_t epoch;
  } cases[] = {
      {"", kNow},
      {"Date: next Tuesday\r\n", kNow},
      {"Date: \r\n", kNow},
      {"Date: 1 Jul 2003 -9223372036854775808:00\r\n", kNow},
      {"Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n", 1057049557},
      {"Date: Wed, 31 Dec 1969 23:00:00 -0000\r\n", -3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_of(c.header + "Subject: x\r\n\r\nbody\r\n")["date_epoch"], c.epoch) << c.header;
  }
}

TEST(Digest, AttachmentBytesMatchTheListByIndex) {
  std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: image/png; name=dot.png\r\nContent-ID: <dot@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n%PDF=3D1\r\n"
      "--b--\r\n";
  nlohmann::json d = digest_of(raw);
  ASSERT_EQ(d["attachments"].size(), 2u);
  EXPECT_EQ(d["attachments"][0]["filename"], "dot.png");
  EXPECT_EQ(d["attachments"][0]["content_id"], "dot@x");
  EXPECT_EQ(d["attachments"][1]["mime_type"], "application/pdf");
  EXPECT_EQ(attachment_content(raw, 0), std::string("\x89PNG\r\n\x1A\n"));
  EXPECT_EQ(attachment_content(raw, 1), std::string("%PDF=1"));
  for (std::size_t i = 0; i < 2; ++i) {
    // size_bytes is the decoded length: 8 and 6 bytes here, against 12 and 8 characters as
    // encoded.
    EXPECT_EQ(attachment_content(raw, i)->size(), d["attachments"][i]["size_bytes"].get<std::size_t>());
  }
  EXPECT_FALSE(attachment_content(raw, 2));
}

// Whatever the bytes, every text of the digest is UTF-8, so writing the
// JSON never fails.
TEST(Digest, ArbitraryBytesGiveWellFormedJson) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string raw = "Subject: \xFF\xFE\x80 x\r\nContent-Type: text/html\r\n\r\n<p>";
    std::size_t n = rng() % 400;
    for (std::size_t i = 0; i < n; ++i) raw += char(rng() % 256);
    std::string json = to_wire_json(parse_message(raw, kNow));
    nlohmann::json d = nlohmann::json::parse(json);
    // The number of top-level keys; it has to change when the digest gains or loses a field.
    EXPECT_EQ(d.size(), 16u);
  }
}

}  // namespace
}  // namespace orvane_mime
