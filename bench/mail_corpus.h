/*
 * Builds each message from its number and a seed alone, so any message can be made without the
 * ones before it. A fresh Writer is seeded from both, its first draw picks the kind of mail, and
 * the builder for that kind draws everything else from the same Writer. Builders write the header
 * with envelope, then add the content fields, the blank line and the body. Text starts as UTF-8
 * and is converted to the charset first and transfer-encoded second. An extra draw anywhere
 * changes what follows it in that message, but no other message.
 */
#pragma once
// Generated mail that looks like a real mailbox of some years: plain
// replies with quoted text, HTML newsletters, messages with attachments,
// and mail in the legacy charsets of Western, Chinese, Japanese, Korean
// and Russian mailers, with the transfer encodings, line endings and date
// styles of the mailers that wrote them. Deterministic for one seed.
//
// mixed_message(n) gives message n; a mailbox of 3,000 of them is about
// 76 MiB, attachments included.

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

namespace bench_mail {

// Kept to ASCII, because plain_message also sends these words as us-ascii with 7bit encoding.
// Adding or removing a word changes what pick returns for the same draws, and so the generated
// mail.
inline const char* const kLatin[] = {
    "the",     "meeting",  "report",   "quarter", "budget",  "team",    "review",   "project",
    "update",  "client",   "invoice",  "draft",   "please",  "thanks",  "attached", "tomorrow",
    "and",     "for",      "with",     "regards", "about",   "release", "deadline", "numbers",
    "we",      "should",   "could",    "have",    "been",    "would",   "schedule", "Friday",
    "Monday",  "agenda",   "notes",    "plan",    "figures", "office",  "travel",   "contract",
    "a",       "to",       "of",       "in",      "is",      "it",      "that",     "on"};

// Text of each legacy script, written as UTF-8 and converted to the
// message's charset when it is built.
inline const char* const kChinese[] = {"会议", "报告", "项目", "预算", "我们", "时间", "明天",
                                       "附件", "请查收", "谢谢", "经理", "客户", "合同", "进度"};
inline const char* const kJapanese[] = {"会議", "報告書", "よろしく", "お願いします", "明日",
                                        "資料", "確認", "ありがとうございます", "予定", "添付"};
inline const char* const kKorean[] = {"회의", "보고서", "감사합니다", "내일", "일정", "자료",
                                      "확인", "부탁드립니다"};
// These words must exist in both KOI8-R and windows-1251, the two charsets legacy_message converts
// them to.
inline const char* const kRussian[] = {"встреча", "отчёт", "проект", "бюджет", "спасибо",
                                       "завтра", "пожалуйста", "документ"};
// Limited to letters of ISO-8859-1, the charset plain_message converts them to.
inline const char* const kWestern[] = {"café", "réunion", "prévu", "Grüße", "Straße", "año",
                                       "über", "déjà", "naïve", "coördinate"};

// Holds the generator whose state is the whole position in a message's random sequence. The
// builders take it by reference, since a copy would repeat draws already used.
class Writer {
 public:
  explicit Writer(uint32_t seed) : rng_(seed) {}

  uint32_t next() { return rng_(); }
  // True for about percent draws in 100: never for 0, and for every draw from 100 up. It uses up
  // one draw either way.
  bool chance(uint32_t percent) { return rng_() % 100 < percent; }
  template <typename T, size_t N>
  const char* pick(T (&words)[N]) {
    return words[rng_() % N];
  }

  // Lines of about 72 characters from the words, with the line end given.
  template <typename T, size_t N>
  std::string prose(T (&words)[N], size_t bytes, const char* eol, const char* sep = " ") {
    // bytes is a minimum, counted in UTF-8: the loop ends with the word or separator that reaches
    // it, and a last eol follows, so the text always ends in a line end. quoted_reply relies on
    // that.
    std::string out;
    size_t line = 0;
    while (out.size() < bytes) {
      const char* w = pick(words);
      out += w;
      // Counts bytes, with one for the separator, so lines of CJK text hold fewer characters. A
      // two-character word such as 会议 adds 6 + 1 = 7; ten of them make 70, which is not over the
      // limit, and the eleventh ends the line at 22 characters.
      line += std::strlen(w) + 1;
      if (line > 70) {
        // About 15 in 100 line ends also close a paragraph, with a full stop and an empty line.
        out += chance(15) ? std::string(".") + eol + eol : eol;
        line = 0;
      } else {
        out += sep;
      }
    }
    return out + eol;
  }

  // Random characters of the base64 alphabet rather than an encoding of anything; bytes is the
  // size they stand for once decoded. base64_of is the real encoder.
  std::string base64(size_t bytes, const char* eol) {
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // 57 bytes become 76 characters and one two-byte CRLF, so bytes / 28 leaves room for the line
    // ends.
    out.reserve(bytes * 4 / 3 + bytes / 28 + 8);
    for (size_t i = 0; i < bytes * 4 / 3; ++i) {
      out += kAlphabet[rng_() % 64];
      // Breaks after every 76 characters; an empty eol gives one unbroken run, as the DKIM fields
      // in envelope need.
      if (i % 76 == 75) out += eol;
    }
    return out + eol;
  }

 private:
  std::mt19937 rng_;
};

// UTF-8 text in another charset (the bytes as they stand when iconv knows
// no such charset).
inline std::string convert(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  // iconv cannot grow its output, so the buffer starts at four bytes for each input byte, with 16
  // spare for escape sequences, and is cut to the written length at the end.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t out_left = out.size();
  iconv(cd, &in, &in_left, &dst, &out_left);
  // A call without input writes the closing escape sequence of a stateful charset. ISO-2022-JP
  // text that stops in two-byte mode needs it to return to ASCII.
  iconv(cd, nullptr, nullptr, &dst, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

inline std::string base64_of(const std::string& bytes, const char* eol) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // other bits of v. Missing bytes of the last group stay zero and become '=' below: the single
    // byte "M" (0x4D) gives v = 0x4D0000 and "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    // Each group adds four characters, so a line closes after 19 groups, which is 57 input bytes.
    if ((col += 4) >= 76) {
      out += eol;
      col = 0;
    }
  }
  return out + eol;
}

// Takes text, not arbitrary binary: every '\n' becomes eol and every '\r' is dropped, so LF and
// CRLF input give the same result.
inline std::string quoted_printable(const std::string& bytes, const char* eol) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  size_t col = 0;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += eol;
      col = 0;
      continue;
    }
    if (c == '\r') continue;
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      piece = std::string(1, ch);
    } else {
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // Stopping at 75 leaves the 76th column for the "=" of the soft line break. Pieces are
    // measured whole, so an escape is never split: at column 73, "=E9" would reach 76 and moves to
    // the next line.
    if (col + piece.size() > 75) {
      out += std::string("=") + eol;
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out + eol;
}

// bytes must already be in charset. The empty eol keeps base64_of from breaking the line inside
// the encoded word.
inline std::string encoded_word(const std::string& bytes, const char* charset) {
  return std::string("=?") + charset + "?B?" + base64_of(bytes, "").c_str() + "?=";
}

// Date styles of mailers over the years.
inline std::string date_field(Writer& w, int n) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Runs from 1998 to 2024 as n goes through 27 values. Date and time derive from n and only the
  // style is drawn, so the Received and Date fields of one message differ in format, not in the
  // clock time they show.
  int year = 1998 + n % 27;
  char out[96];
  switch (w.next() % 4) {
    case 0:
      // 1 + n % 28 stays within the length of every month, February included.
      std::snprintf(out, sizeof out, "%s, %d %s %d %02d:%02d:%02d +0000", kDays[n % 7],
                    1 + n % 28, kMonths[n % 12], year, n % 24, n % 60, (n * 7) % 60);
      break;
    case 1:
      std::snprintf(out, sizeof out, "%d %s %d %02d:%02d:%02d -0500 (EST)", 1 + n % 28,
                    kMonths[n % 12], year, n % 24, n % 60, (n * 7) % 60);
      break;
    case 2:
      // The old two-digit year: n = 7 gives 2005, written as "05".
      std::snprintf(out, sizeof out, "%s, %02d %s %02d %02d:%02d:%02d GMT", kDays[n % 7],
                    1 + n % 28, kMonths[n % 12], year % 100, n % 24, n % 60, (n * 7) % 60);
      break;
    default:
      std::snprintf(out, sizeof out, "%s, %d %s %d %02d:%02d:%02d +0800", kDays[n % 7],
                    1 + n % 28, kMonths[n % 12], year, n % 24, n % 60, (n * 7) % 60);
  }
  return out;
}

// Returns header fields only, each closed by eol and with no blank line after them, so that the
// caller can add its Content-Type and then end the header. subject must already be encoded if it
// is not ASCII.
inline std::string envelope(Writer& w, int n, const std::string& subject, const char* eol) {
  std::string e(eol);
  std::string h;
  int hops = 1 + static_cast<int>(w.next() % 4);
  for (int i = 0; i < hops; ++i) {
    h += "Received: from mx" + std::to_string(i) + ".example.net (mx" + std::to_string(i) +
         ".example.net [192.0.2." + std::to_string(1 + i) + "])" + e +
         "\tby mail.example.org with ESMTPS id " + std::to_string(100000 + n) + e +
         "\tfor <me@example.org>; " + date_field(w, n) + e;
  }
  if (w.chance(60)) {
    // The hash and signature are random characters cut to a plausible length, so they have the
    // look of a DKIM header but do not verify.
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1;" + e +
         "\th=from:to:subject:date:message-id; bh=" + w.base64(32, "").substr(0, 43) + "=;" + e +
         "\tb=" + w.base64(192, "").substr(0, 76) + e +
         "Authentication-Results: mx.example.org; dkim=pass header.d=example.com; spf=pass" + e;
  }
  int sender = static_cast<int>(w.next() % 400);
  h += "From: " +
       (w.chance(30) ? encoded_word("Jürgen Müller " + std::to_string(sender), "UTF-8")
                     : "Sender " + std::to_string(sender)) +
       " <sender" + std::to_string(sender) + "@example.com>" + e;
  h += "To: Me <me@example.org>";
  if (w.chance(40)) h += ", Team <team@example.org>, ann" + std::to_string(n % 50) + "@example.org";
  h += e;
  if (w.chance(25)) h += "Cc: boss" + std::to_string(n % 9) + "@example.org" + e;
  h += "Subject: " + subject + e;
  h += "Date: " + date_field(w, n) + e;
  h += "Message-ID: <" + std::to_string(n) + "." + std::to_string(w.next()) + "@example.com>" + e;
  if (w.chance(35)) {
    h += "In-Reply-To: <" + std::to_string(n - 1) + "@example.com>" + e +
         "References: <" + std::to_string(n - 3) + "@example.com> <" + std::to_string(n - 1) +
         "@example.com>" + e;
  }
  h += "MIME-Version: 1.0" + e;
  return h;
}

inline std::string quoted_reply(Writer& w, const char* eol) {
  std::string out = w.prose(kLatin, 300 + w.next() % 1500, eol);
  out += std::string("On Tue, someone wrote:") + eol;
  // Made with a bare "\n" whatever eol is, so the loop can split on one character and put the
  // message's own line end after each "> " line.
  std::string quoted = w.prose(kLatin, 500 + w.next() % 3000, "\n");
  size_t start = 0;
  while (start < quoted.size()) {
    // Finds a line end each time because prose ends its text with one. Without it, end would be
    // npos, start would wrap to 0 and the loop would never finish.
    size_t end = quoted.find('\n', start);
    out += "> " + quoted.substr(start, end - start) + eol;
    start = end + 1;
  }
  return out;
}

inline std::string plain_message(Writer& w, int n) {
  // One message in ten has bare LF line ends. The choice is passed to header and body alike, so a
  // message does not mix the two.
  const char* eol = w.chance(10) ? "\n" : "\r\n";
  std::string subject = std::string(w.chance(50) ? "Re: " : "") + w.pick(kLatin) + " " +
                        w.pick(kLatin) + " " + std::to_string(n);
  std::string h = envelope(w, n, subject, eol);
  switch (w.next() % 3) {
    case 0:
      return h + "Content-Type: text/plain; charset=utf-8; format=flowed" + eol +
             "Content-Transfer-Encoding: 8bit" + eol + eol + quoted_reply(w, eol);
    case 1: {
      // Built with "\n", which quoted_printable turns into eol. Converting before encoding makes é
      // the single escape =E9 instead of the two UTF-8 bytes =C3=A9.
      std::string text = w.prose(kWestern, 200, "\n") + quoted_reply(w, "\n");
      return h + "Content-Type: text/plain; charset=iso-8859-1" + eol +
             "Content-Transfer-Encoding: quoted-printable" + eol + eol +
             quoted_printable(convert(text, "ISO-8859-1"), eol);
    }
    default:
      return h + "Content-Type: text/plain; charset=us-ascii" + eol +
             "Content-Transfer-Encoding: 7bit" + eol + eol + quoted_reply(w, eol);
  }
}

inline std::string newsletter_html(Writer& w, size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>News</title><style>"
      "body{font-family:Arial,sans-serif}.c{padding:8px;margin:0 auto}td{vertical-align:top}"
      "</style></head><body><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">";
  // bytes is a minimum here too: whole table rows are added until it is reached, then the closing
  // tags.
  while (html.size() < bytes) {
    html += "<tr><td class=\"c\" style=\"padding:12px 24px;color:#333333;font-size:14px\">"
            "<h2 style=\"margin:0\">" +
            std::string(w.pick(kLatin)) + " " + w.pick(kLatin) + "</h2><p>" +
            w.prose(kLatin, 300, "\n") + " &amp; <a href=\"https://news.example.com/t/" +
            std::to_string(w.next()) + "?utm_source=mail&amp;utm_medium=email\">read more</a>" +
            " &nbsp;&mdash;&nbsp; <b>" + w.pick(kLatin) + "</b></p></td></tr>\n";
  }
  return html + "</table></body></html>\n";
}

inline std::string html_message(Writer& w, int n) {
  std::string subject = encoded_word(std::string("Newsletter — ") + w.pick(kWestern) + " " +
                                         std::to_string(n),
                                     "UTF-8");
  std::string h = envelope(w, n, subject, "\r\n");
  std::string html = newsletter_html(w, 6000 + w.next() % 24000);
  std::string text = w.prose(kLatin, 1000 + w.next() % 3000, "\n");
  // Drawn once for both parts, so that the encoding named in their headers is the one encode
  // applies.
  bool base64 = w.chance(30);
  auto encode = [&](const std::string& s) {
    return base64 ? base64_of(s, "\r\n") : quoted_printable(s, "\r\n");
  };
  const char* cte = base64 ? "base64" : "quoted-printable";
  // No line end is written before the later boundaries: encode closes its output with CRLF, which
  // puts each "--alt-" at the start of a line.
  return h + "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(n) +
         "\"\r\n\r\n--alt-" + std::to_string(n) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " + cte +
         "\r\n\r\n" + encode(text) + "--alt-" + std::to_string(n) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: " + cte +
         "\r\n\r\n" + encode(html) + "--alt-" + std::to_string(n) + "--\r\n";
}

inline std::string attachment_message(Writer& w, int n) {
  std::string h = envelope(w, n, "Documents " + std::to_string(n), "\r\n");
  std::string b = "mix-" + std::to_string(n);
  std::string out = h + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                    w.prose(kLatin, 400 + w.next() % 1500, "\r\n");
  static const char* const kKinds[][2] = {{"application/pdf", "report.pdf"},
                                          {"image/jpeg", "photo.jpg"},
                                          {"image/png", "chart.png"},
                                          {"application/vnd.ms-excel", "figures.xls"}};
  int count = 1 + static_cast<int>(w.next() % 2);
  for (int i = 0; i < count; ++i) {
    // The 4 must match the number of rows in kKinds.
    const auto& kind = kKinds[w.next() % 4];
    out += "--" + b + "\r\nContent-Type: " + kind[0] + "; name=\"" + kind[1] +
           "\"\r\nContent-Disposition: attachment; filename=\"" + kind[1] +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           w.base64(15000 + w.next() % 150000, "\r\n");
  }
  return out + "--" + b + "--\r\n";
}

inline std::string legacy_message(Writer& w, int n) {
  struct Script {
    const char* charset;
    const char* cte;  // "base64", "7bit" or "8bit"
  };
  // The order matters: rows 0 to 2 take Chinese text, 3 and 4 Japanese, 5 Korean and the rest
  // Russian. A row added in between means moving the which < 3, < 5 and < 6 limits, here and in
  // the subject.
  static const Script kScripts[] = {{"GB2312", "base64"},     {"GBK", "base64"},
                                    {"Big5", "base64"},       {"ISO-2022-JP", "7bit"},
                                    {"Shift_JIS", "base64"},  {"EUC-KR", "base64"},
                                    {"KOI8-R", "8bit"},       {"windows-1251", "base64"}};
  size_t which = w.next() % std::size(kScripts);
  const Script& s = kScripts[which];
  std::string text;
  // A size in UTF-8, before conversion: a Cyrillic letter shrinks from two bytes to one, so those
  // bodies come out at roughly half of it.
  size_t bytes = 600 + w.next() % 3000;
  if (which < 3) {
    text = w.prose(kChinese, bytes, "\n", "，");
  } else if (which < 5) {
    text = w.prose(kJapanese, bytes, "\n", "、");
  } else if (which < 6) {
    text = w.prose(kKorean, bytes, "\n");
  } else {
    text = w.prose(kRussian, bytes, "\n");
  }
  std::string subject_text = std::string(which < 3   ? w.pick(kChinese)
                                         : which < 5 ? w.pick(kJapanese)
                                         : which < 6 ? w.pick(kKorean)
                                                     : w.pick(kRussian)) +
                             " " + std::to_string(n);
  std::string encoded = convert(text, s.charset);
  std::string h = envelope(w, n, encoded_word(convert(subject_text, s.charset), s.charset), "\r\n");
  std::string body = std::strcmp(s.cte, "base64") == 0 ? base64_of(encoded, "\r\n") : encoded;
  // Unencoded bodies get their CRLF line ends here, after conversion; base64 bodies keep bare LF
  // inside the encoded text.
  if (std::strcmp(s.cte, "base64") != 0) {
    std::string crlf;
    for (char c : body) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    body = crlf;
  }
  return h + "Content-Type: text/plain; charset=" + s.charset +
         "\r\nContent-Transfer-Encoding: " + s.cte + "\r\n\r\n" + body;
}

// Message n of the mixed mailbox: 52% plain, 28% HTML newsletters, 10%
// with attachments, 10% in legacy Asian and Cyrillic charsets.
inline std::string mixed_message(int n, uint32_t seed = 2025) {
  // Neighbouring seeds draw different numbers for the first 7,919 messages; after that they
  // overlap, as n = 7919 with seed 2025 starts the generator where n = 0 with seed 2026 does.
  Writer w(seed * 7919u + static_cast<uint32_t>(n));
  uint32_t kind = w.next() % 100;
  if (kind < 52) return plain_message(w, n);
  if (kind < 80) return html_message(w, n);
  if (kind < 90) return attachment_message(w, n);
  return legacy_message(w, n);
}

// The same mix without attachments: the text the digest spends its time
// on, without megabytes of base64 that are only measured.
inline std::string text_message(int n, uint32_t seed = 2025) {
  Writer w(seed * 7919u + static_cast<uint32_t>(n));
  uint32_t kind = w.next() % 100;
  // The limits are the 52, 28 and 10 of mixed_message scaled from 90 up to 100, giving 58, 31 and
  // 11. Seeding and first draw are the same there, so a draw below 52 yields the identical plain
  // message for the same n and seed.
  if (kind < 58) return plain_message(w, n);
  if (kind < 89) return html_message(w, n);
  return legacy_message(w, n);
}

}  // namespace bench_mail
