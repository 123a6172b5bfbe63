// The MIME core's whole digest path (orvane_mime_parse: parse, header
// decoding, body walk, text derivation, JSON) against GMime 3 parsing the
// same bytes and extracting their text bodies, on one mixed corpus of
// generated messages: about 70% small text messages, 25% HTML with inline
// images, 5% with a 1 MB attachment. Compare the two corpus benchmarks'
// bytes_per_second and items_per_second (messages).
//
// The worst-case benchmarks (many small attachments, deep nesting, a
// megabyte of "=?" or of markup) report their complexity in the input size:
// time must stay linear.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "exports/orvane_ffi.h"
#include "mail_corpus.h"

namespace {

// One generator with a fixed seed serves all the builders below, so each draw depends on the draws
// before it: adding, removing or reordering a call to rng() changes the corpus from there on, and
// figures from before and after such a change no longer compare the same bytes.
std::mt19937& rng() {
  static std::mt19937 r(2024);
  return r;
}

// Writes bytes * 4 / 3 random characters of the base64 alphabet, the length that many bytes take
// once encoded, with no "=" padding. For 1 << 20 bytes that is 1,398,101 characters. The closing
// line end lets a boundary follow directly.
std::string base64_lines(std::size_t bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes * 4 / 3 + bytes / 38 + 4);
  for (std::size_t i = 0; i < bytes * 4 / 3; ++i) {
    out += alphabet[rng()() % 64];
    // The break comes after the characters at i = 75, 151 and so on, which keeps lines at the 76
    // characters MIME allows for base64.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Two of the words hold multi-byte UTF-8, so that the text bodies are not plain ASCII and charset
// handling has work to do.
const char* const kWords[] = {"the",     "quarterly", "report",  "meeting", "caf\xC3\xA9", "numbers", "team",
                              "deadline", "attached", "Friday", "review",  "budget",     "\xE6\x8A\xA5\xE5\x91\x8A",
                              "please",  "update",    "project", "thanks",  "schedule"};

// `bytes` is a lower bound: the loop stops after the word that reaches it, then a line end is
// added, so that a boundary appended by the caller starts its own line. Lengths count bytes, not
// characters.
std::string prose(std::size_t bytes, const char* line_end = "\r\n") {
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng()() % std::size(kWords)];
    out += w;
    line += std::strlen(w) + 1;
    // The check runs after the word is written. At a count of 70 the longest word, nine letters,
    // brings it to 80 with its space, so a line holds at most 79 bytes before its line end.
    if (line > 70) {
      out += line_end;
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out + line_end;
}

// Returns the headers up to and including Content-Type, without the blank line that ends them: the
// caller may add further headers and must then write that blank line itself. `content_type` goes
// in as it stands, parameters included, and must not end in a line break.
std::string envelope(int n, const std::string& content_type) {
  std::string h;
  for (int i = 0; i < 3; ++i) {
    h += "Received: from mx" + std::to_string(i) + ".example.net (mx" + std::to_string(i) +
         ".example.net [192.0.2." + std::to_string(i + 1) + "])\r\n\tby mail.example.org with ESMTPS id " +
         std::to_string(1000 + n) + "\r\n\tfor <bob@example.org>; Tue, 14 May 2024 09:12:44 +0000\r\n";
  }
  // The number n sets the subject and Message-ID apart. The seconds of the date stay at two
  // digits, since 10 + n % 50 runs from 10 to 59: n = 57 gives 17.
  h += "Authentication-Results: mx.example.org; dkim=pass header.d=example.com; spf=pass "
       "smtp.mailfrom=alice@example.com; dmarc=pass\r\n"
       "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1;\r\n"
       "\th=from:to:subject:date:message-id; bh=" + base64_lines(32).substr(0, 43) + "=;\r\n"
       "\tb=" + base64_lines(192).substr(0, 76) + "\r\n"
       "From: =?UTF-8?Q?Alice_M=C3=BCller?= <alice@example.com>\r\n"
       "To: Bob <bob@example.org>, Carol <carol@example.org>\r\n"
       "Subject: =?UTF-8?B?5pyI5bqm5oql5ZGK?= #" + std::to_string(n) + "\r\n"
       "Date: Tue, 14 May 2024 11:12:" + std::to_string(10 + n % 50) + " +0200\r\n"
       "Message-ID: <" + std::to_string(n) + ".bench@example.com>\r\n"
       "MIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n";
  return h;
}

std::string small_text(int n) {
  return envelope(n, "text/plain; charset=utf-8") + "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         prose(1000 + rng()() % 3000);
}

// Builds multipart/related around a multipart/alternative (plain, then HTML) and two images. The
// Content-IDs a@x and b@x must match the cid: links in the HTML. The image data is random, 20,000
// to 39,999 bytes each once decoded.
std::string html_with_images(int n) {
  std::string html = "<html><head><style>p{margin:0}</style></head><body>";
  for (int p = 0; p < 40; ++p) html += "<p>" + prose(200, "\r\n") + " &amp; <b>more</b></p>\r\n";
  html += "<img src=\"cid:a@x\"><img src=\"cid:b@x\"></body></html>\r\n";
  return envelope(n, "multipart/related; boundary=\"rel\"") + "\r\n" +
         "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + prose(4000) +
         "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "--alt--\r\n" +
         "--rel\r\nContent-Type: image/png\r\nContent-ID: <a@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(20000 + rng()() % 20000) +
         "--rel\r\nContent-Type: image/jpeg\r\nContent-ID: <b@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(20000 + rng()() % 20000) + "--rel--\r\n";
}

std::string large_attachment(int n) {
  return envelope(n, "multipart/mixed; boundary=\"mix\"") + "\r\n" +
         "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + prose(1500) +
         "--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(1 << 20) + "--mix--\r\n";
}

struct Corpus {
  std::vector<std::string> messages;
  std::int64_t bytes = 0;
};

// Built once, on the first call, and then shared, so that both parsers get identical bytes. Of the
// 100 messages, n = 19, 39, 59, 79 and 99 carry the large attachment, the 25 with n % 4 == 1 are
// HTML, and the other 70 are small texts; the two conditions never meet, as 19 % 4 is 3.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    for (int n = 0; n < 100; ++n) {
      if (n % 20 == 19) {
        c.messages.push_back(large_attachment(n));
      } else if (n % 4 == 1) {
        c.messages.push_back(html_with_images(n));
      } else {
        c.messages.push_back(small_text(n));
      }
      c.bytes += std::int64_t(c.messages.back().size());
    }
    return c;
  }();
  return c;
}

// A failed parse aborts the run, because an early return would otherwise be timed as a fast
// digest. The output buffer is handed back through orvane_free_buffer with its length, and that
// release is part of the measured time.
void digest(const std::string& raw) {
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  if (orvane_mime_parse(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), 0, &out, &len) != ORVANE_OK) {
    std::abort();
  }
  benchmark::DoNotOptimize(out);
  orvane_free_buffer(out, len);
}

void BM_DigestCorpus(benchmark::State& state) {
  // Fetched before the loop, so that generating the messages is not timed. One iteration is a pass
  // over the whole corpus, hence the totals below are iterations times the corpus size.
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& raw : c.messages) digest(raw);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * c.bytes);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(c.messages.size()));
}
BENCHMARK(BM_DigestCorpus)->Unit(benchmark::kMillisecond);

// A mailbox of some years as generated by mail_corpus.h: 3,000 messages
// of mixed kinds and charsets, with attachments (about 77 MiB) and
// without them (about 30 MiB of text, plain and HTML, the part of a digest
// that costs the most per byte).
struct Mailbox {
  std::vector<std::string> messages;
  std::int64_t bytes = 0;
};

const Mailbox& mailbox(bool with_attachments) {
  static const auto build = [](bool attachments) {
    Mailbox m;
    for (int n = 0; n < 3000; ++n) {
      m.messages.push_back(attachments ? bench_mail::mixed_message(n) : bench_mail::text_message(n));
      m.bytes += std::int64_t(m.messages.back().size());
    }
    return m;
  };
  // The first call builds both mailboxes, whichever is asked for, and both stay in memory until
  // the program ends.
  static const Mailbox mixed = build(true);
  static const Mailbox text = build(false);
  return with_attachments ? mixed : text;
}

void BM_DigestMailbox(benchmark::State& state) {
  const Mailbox& m = mailbox(state.range(0) != 0);
  for (auto _ : state) {
    for (const std::string& raw : m.messages) digest(raw);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * m.bytes);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(m.messages.size()));
  state.SetLabel(state.range(0) ? "with attachments" : "text only");
}
BENCHMARK(BM_DigestMailbox)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// GMime: parse from memory (the stream reads the bytes in place) and decode
// every text part to UTF-8, as a mail reader does to show and index it.
void gmime_text_part(GMimeObject*, GMimeObject* part, gpointer sink) {
  // The walk also hands over multiparts and attachments; they are passed by, and their content is
  // not decoded here.
  if (!GMIME_IS_TEXT_PART(part)) return;
  // The returned string belongs to the caller. It can be null, which adds nothing to the sum and
  // which g_free accepts.
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  *static_cast<std::size_t*>(sink) += text ? std::strlen(text) : 0;
  g_free(text);
}

void BM_GMimeCorpus(benchmark::State& state) {
  g_mime_init();
  const Corpus& c = corpus();
  // The messages are copied into GLib arrays once, ahead of the timed loop, and parsed again from
  // there in every iteration.
  std::vector<GByteArray*> arrays;
  for (const std::string& raw : c.messages) {
    GByteArray* a = g_byte_array_sized_new(guint(raw.size()));
    g_byte_array_append(a, reinterpret_cast<const guint8*>(raw.data()), guint(raw.size()));
    arrays.push_back(a);
  }
  for (auto _ : state) {
    std::size_t text_bytes = 0;
    for (GByteArray* a : arrays) {
      GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(a);
      // The stream must not own the array: it is released after each message, while the array is
      // needed again in the next iteration and is freed only after the loop.
      g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (!message) std::abort();
      g_mime_message_foreach(message, gmime_text_part, &text_bytes);
      // These objects are reference counted, so each call drops just the reference taken in this
      // pass.
      g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(text_bytes);
  }
  for (GByteArray* a : arrays) g_byte_array_free(a, TRUE);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * c.bytes);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(c.messages.size()));
}
BENCHMARK(BM_GMimeCorpus)->Unit(benchmark::kMillisecond);

// --- Worst cases: time linear in the input ---

void run_worst_case(benchmark::State& state, const std::string& raw) {
  for (auto _ : state) digest(raw);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(raw.size()));
  // The complexity is fitted against the size of the whole message, not range(0), which may be a
  // count of parts or the length of a piece that occurs many times.
  state.SetComplexityN(std::int64_t(raw.size()));
}

void BM_WorstManySmallAttachments(benchmark::State& state) {
  std::string raw = "Subject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    raw += "--m\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
           ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n";
  }
  raw += "--m--\r\n";
  run_worst_case(state, raw);
}
// The sizes double, so linear work should double in time as well. Complexity only reports the
// fitted coefficient and its error; a worse growth shows there and does not fail the run.
BENCHMARK(BM_WorstManySmallAttachments)->Arg(2500)->Arg(5000)->Arg(10000)->Complexity(benchmark::oN);

// Multiparts nested 64 deep (the parser's bound), each level with a text
// part and an attachment of range(0) bytes in lines of 76 characters.
void BM_WorstDeepNesting(benchmark::State& state) {
  std::string raw = "Subject: deep\r\n";
  // Whole lines of 78 bytes with their line end, so the size is rounded up: 8 << 10 gives 106
  // lines, 8,268 bytes. The filler occurs twice on each of 64 levels, which makes that message a
  // little over 1 MiB.
  std::string filler;
  while (std::int64_t(filler.size()) < state.range(0)) filler += std::string(76, 'x') + "\r\n";
  // Each level ends with its own boundary line and leaves that third part open, so the
  // Content-Type written by the next level becomes the header of that part. Level 0 continues the
  // headers of the message itself.
  for (int d = 0; d < 64; ++d) {
    raw += "Content-Type: multipart/mixed; boundary=\"d" + std::to_string(d) + "\"\r\n\r\n--d" + std::to_string(d) +
           "\r\nContent-Type: text/plain\r\n\r\n" + filler + "\r\n--d" + std::to_string(d) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + filler + "\r\n--d" + std::to_string(d) + "\r\n";
  }
  raw += "Content-Type: text/plain\r\n\r\nbottom\r\n";
  // The innermost multipart has to be closed first, so the boundaries run from 63 down to 0.
  for (int d = 63; d >= 0; --d) raw += "--d" + std::to_string(d) + "--\r\n";
  run_worst_case(state, raw);
}
BENCHMARK(BM_WorstDeepNesting)->Arg(8 << 10)->Arg(32 << 10)->Arg(128 << 10)->Complexity(benchmark::oN);

// A subject, a text body and an HTML body each made of one repeated
// pattern, range(0) bytes long.
std::string repeated(std::string_view pattern, std::int64_t bytes) {
  std::string out;
  // The loop can overshoot by less than one pattern, and the reserve covers that. The 18-byte
  // markup pattern, asked for 262,144 bytes, ends at 262,152.
  out.reserve(std::size_t(bytes) + pattern.size());
  while (std::int64_t(out.size()) < bytes) out += pattern;
  return out;
}

void BM_WorstEncodedWordOpeners(benchmark::State& state) {
  // The same text fills the subject, the sender and the body, so the message is about three times
  // range(0). No opener is ever completed to an encoded word; a decoder that searched to the end
  // of the text from each one would take quadratic time.
  std::string opener = repeated("=?", state.range(0));
  run_worst_case(state, "Subject: " + opener + "\r\nFrom: " + opener + "\r\n\r\n" + opener + "\r\n");
}
BENCHMARK(BM_WorstEncodedWordOpeners)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Complexity(benchmark::oN);

void BM_WorstMarkup(benchmark::State& state) {
  // Each repeat begins character references, a declaration, a quoted attribute and a style tag
  // without finishing them, and no "</style" ever comes. Searching ahead for a missing end from
  // every such place would make the time grow faster than the input.
  std::string html = repeated("<p>&&#<!<a '<style", state.range(0));
  run_worst_case(state, "Content-Type: text/html\r\n\r\n" + html);
}
BENCHMARK(BM_WorstMarkup)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
