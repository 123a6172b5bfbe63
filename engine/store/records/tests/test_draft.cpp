/*
 * Checks how a draft's stored JSON texts become values in its client view, first with good texts
 * and then with ones that do not parse.
 */
#include <gtest/gtest.h>

#include "store/records/draft.h"

namespace orvane {
namespace {

// bcc_json is left as the record makes it, and the view still has to show an empty list.
TEST(DraftJson, ShowsTheDraftWithItsListsAndExtraParsed) {
  Draft d;
  d.id = "dft-1";
  d.account_id = "acc-1";
  d.to_json = "[\"a@example.org\"]";
  d.cc_json = "[]";
  d.subject = "你好";
  d.body_text = "text";
  d.body_html = "<p>text</p>";
  d.attachment_ids_json = "[\"att-1\"]";
  d.extra_json = "{\"agent\":\"agt-1\"}";
  d.updated_at = 1700000000;
  EXPECT_EQ(json_dump_safe(draft_json(d)),
            "{\"account_id\":\"acc-1\",\"attachment_ids\":[\"att-1\"],\"bcc\":[],\"body_html\":"
            "\"<p>text</p>\",\"body_text\":\"text\",\"cc\":[],\"extra\":{\"agent\":\"agt-1\"},"
            "\"id\":\"dft-1\",\"subject\":\"你好\",\"to\":[\"a@example.org\"],\"updated_at\":"
            "1700000000}");
}

TEST(DraftJson, EmptyOrDamagedTextsFallBackAndLeaveExtraOut) {
  // The texts are empty, cut off, no JSON at all, and a good array behind a comment, which strict
  // JSON does not allow.
  for (const char* text : {"", "[\"a@x\"", "not json", "/* c */ []"}) {
    Draft d;
    d.to_json = text;
    d.cc_json = text;
    d.bcc_json = text;
    d.attachment_ids_json = text;
    d.extra_json = text;
    json view = draft_json(d);
    for (const char* key : {"to", "cc", "bcc", "attachment_ids"}) {
      EXPECT_EQ(view[key], json::array()) << key << " of " << text;
    }
    // A damaged extra is left out altogether, where a damaged list shows as an empty one.
    EXPECT_FALSE(view.contains("extra")) << text;
    EXPECT_NO_THROW(view.dump()) << text;
  }
}

}  // namespace
}  // namespace orvane
