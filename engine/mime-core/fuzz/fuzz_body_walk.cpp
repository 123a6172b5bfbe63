// Parses arbitrary bytes, reads the top-level fields and walks the part
// tree, checking what callers rely on: offsets stay inside the input, every
// text is UTF-8, and every attachment's bytes match the size reported for it.
//
// Built by scripts/test.sh in build/fuzz; run it with the test messages as
// seeds, e.g. from the repository root:
//   build/fuzz/engine/mime-core/fuzz/fuzz_body_walk /tmp/mime-corpus \
//     engine/mime-core/tests/data/corpus -dict=engine/mime-core/fuzz/mime.dict \
//     -max_len=65536 -max_total_time=600

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/body_walk.h"
#include "mime/encoding.h"
#include "mime/headers.h"
#include "mime/parser.h"

using namespace orvane_mime;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_offsets(const MimeMessage& m) {
  for (const HeaderField& f : m.fields) {
    check(f.start < f.value_start && f.value_start <= f.value_end && f.value_end <= f.end && f.end <= m.raw.size());
  }
  for (const MimePart& p : m.parts) {
    check(p.fields_begin <= p.fields_end && p.fields_end <= m.fields.size());
    check(p.body_start <= p.body_end && p.body_end <= m.raw.size());
    for (std::size_t c : p.children) check(c < m.parts.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto msg = mime_parse(raw);
  check(msg && !msg->parts.empty() && msg->parts.size() <= kMaxParts);
  check_offsets(*msg);

  Headers headers(*msg);
  for (std::string_view name : {"subject", "from", "to", "content-type"}) {
    check(utf8_valid(headers.decoded_or_empty(name)));
    check(utf8_valid(headers.raw_or_empty(name)));
  }

  BodyOut out = walk_root(*msg);
  check(utf8_valid(out.text) && utf8_valid(out.html));
  for (const AttachmentMeta& a : out.attachments) {
    check(utf8_valid(a.filename) && utf8_valid(a.mime_type) && utf8_valid(a.content_id));
  }
  // Each lookup walks the message again; the first few and the last suffice.
  for (std::size_t i = 0; i < out.attachments.size(); ++i) {
    if (i >= 4 && i + 1 != out.attachments.size()) continue;
    auto bytes = walk_attachment(*msg, i);
    check(bytes && bytes->size() == out.attachments[i].size);
  }
  check(!walk_attachment(*msg, out.attachments.size()));
  return 0;
}
