#include "dav/dav_collection_sync.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SyncBodies, SyncCollectionBody) {
  std::string body;
  ASSERT_TRUE(dav_sync_collection_body("", body));
  EXPECT_EQ(body.size(), 179u);
  EXPECT_NE(body.find("<sync-token></sync-token>"), std::string::npos);
  // Tags and lengths only: the members' data comes by multiget.
  EXPECT_NE(body.find("<prop><getetag/><getcontentlength/></prop>"), std::string::npos);

  ASSERT_TRUE(dav_sync_collection_body("a&b<c>d\"", body));
  EXPECT_NE(body.find("<sync-token>a&amp;b&lt;c&gt;d\"</sync-token>"), std::string::npos);

  // 8,012 escaped bytes fit; one more would make the body longer than
  // 8,191 bytes and is never sent cut short.
  EXPECT_TRUE(dav_sync_collection_body(std::string(8012, 't'), body));
  EXPECT_EQ(body.size(), 8191u);
  body = "unchanged";
  EXPECT_FALSE(dav_sync_collection_body(std::string(8011, 't') + "&", body));
  EXPECT_EQ(body, "unchanged");
}

}  // namespace
}  // namespace orvane
