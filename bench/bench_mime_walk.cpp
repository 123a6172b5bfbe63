// Throughput of the MIME core's parse and body walk, the part of every
// digest that scales with the message size.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mime/body_walk.h"
#include "mime/parser.h"

namespace {

using namespace orvane_mime;

// Makes bytes * 4 / 3 random characters with a CRLF after every 76: 20000 gives 26666, which is
// 350 full lines and one of 66. No '=' padding is written. The constant seed builds the same data
// in every run, so timings can be compared.
std::string base64_lines(std::size_t bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string out;
  for (std::size_t i = 0; i < bytes * 4 / 3; ++i) {
    out += alphabet[rng() % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  // The closing CRLF puts the boundary that the caller appends next at the start of a line, where
  // a delimiter has to be.
  return out + "\r\n";
}

std::string text_lines(std::size_t bytes) {
  // The =XX escapes and the soft break, a lone '=' before the CRLF, give the quoted-printable
  // decoder work on every line.
  std::string line = "Quarterly figures attached; the caf=C3=A9 numbers are up =E2=80=94 see the table.=\r\n";
  // Whole lines only, so the result can overshoot: 8000 gives 96 lines of 84 bytes, 8064 in all.
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

// A typical message with a text and an HTML body and two attachments.
std::string mixed_message(std::size_t attachment_bytes) {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
         "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         text_lines(8000) +
         "\r\n--inner\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "<p>" + text_lines(16000) + "</p>\r\n--inner--\r\n"
         "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename*=utf-8''r%C3%A9port.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(attachment_bytes) +
         "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@example.com>\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(20000) + "--outer--\r\n";
}

void BM_ParseAndWalk(benchmark::State& state) {
  std::string raw = mixed_message(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto msg = mime_parse(raw);
    BodyOut out = walk_root(*msg);
    benchmark::DoNotOptimize(out);
  }
  // The rate is in bytes of the encoded message, which is larger than the attachment size given as
  // the argument.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(raw.size()));
}
BENCHMARK(BM_ParseAndWalk)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20);

void BM_AttachmentBytes(benchmark::State& state) {
  std::string raw = mixed_message(std::size_t(state.range(0)));
  // Parsed once, outside the timed loop, so only the fetch of the attachment is measured.
  auto msg = mime_parse(raw);
  for (auto _ : state) {
    auto bytes = walk_attachment(*msg, 0);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(raw.size()));
}
BENCHMARK(BM_AttachmentBytes)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
