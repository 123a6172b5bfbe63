// Decoding throughput of the character-set converter on mail-like text: mostly
// double-byte characters with some ASCII (blanks, punctuation, line breaks).

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mime/encoding.h"

using orvane_mime::Encoding;

namespace {

constexpr std::size_t kSize = 1 << 20;

// Appends an ASCII byte about one time in five, else a pair from pair().
template <typename Pair>
std::string sample_text(Pair pair) {
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < kSize) {
    if (rng() % 5 == 0) {
      s += "ab ,.\n"[rng() % 6];
    } else {
      pair(rng, s);
    }
  }
  return s;
}

std::string utf8_text() {
  return sample_text([](std::mt19937& rng, std::string& s) {
    char32_t cp = 0x4E00 + rng() % 0x51A6;  // CJK unified ideographs
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  });
}

std::string gb18030_text() {
  return sample_text([](std::mt19937& rng, std::string& s) {
    s += char(0xB0 + rng() % 0x27);  // GB2312 level 1 and 2 hanzi
    s += char(0xA1 + rng() % 0x5E);
  });
}

std::string big5_text() {
  return sample_text([](std::mt19937& rng, std::string& s) {
    s += char(0xA4 + rng() % 0x22);  // frequent and less frequent hanzi
    unsigned trail = rng() % 157;
    s += char(trail < 0x3F ? 0x40 + trail : 0x62 + trail);
  });
}

std::string shift_jis_text() {
  return sample_text([](std::mt19937& rng, std::string& s) {
    if (rng() % 2) {
      s += '\x82';  // hiragana
      s += char(0x9F + rng() % 0x53);
    } else {
      s += char(0x89 + rng() % 0x17);  // kanji level 1 and 2
      unsigned trail = rng() % 188;
      s += char(trail < 0x3F ? 0x40 + trail : 0x41 + trail);
    }
  });
}

void decode(benchmark::State& state, const std::string& text, Encoding encoding) {
  for (auto _ : state) {
    auto decoded = orvane_mime::encoding_decode(text, encoding);
    benchmark::DoNotOptimize(decoded.text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_DecodeUtf8(benchmark::State& state) {
  static const std::string text = utf8_text();
  decode(state, text, Encoding::utf8);
}
void BM_DecodeGb18030(benchmark::State& state) {
  static const std::string text = gb18030_text();
  decode(state, text, Encoding::gb18030);
}
void BM_DecodeBig5(benchmark::State& state) {
  static const std::string text = big5_text();
  decode(state, text, Encoding::big5);
}
void BM_DecodeShiftJis(benchmark::State& state) {
  static const std::string text = shift_jis_text();
  decode(state, text, Encoding::shift_jis);
}

}  // namespace

BENCHMARK(BM_DecodeUtf8);
BENCHMARK(BM_DecodeGb18030);
BENCHMARK(BM_DecodeBig5);
BENCHMARK(BM_DecodeShiftJis);

BENCHMARK_MAIN();
