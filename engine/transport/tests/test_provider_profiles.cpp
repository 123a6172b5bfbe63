/*
 * Pins the provider table and the functions that choose from it. A profile is found by id or,
 * failing that, by words in the IMAP host; the chosen profile then decides whether the client must
 * send ID, whether submission files the sent copy, and takes part in giving folders their roles.
 * The tests keep no state between them and only read the table.
 */
#include "transport/provider_profiles.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ProviderProfiles, TableHoldsTheFiveProvidersInOrder) {
  std::vector<std::string> ids;
  for (const ProviderProfile& p : all_profiles()) ids.push_back(p.id);
  // Compared as a whole list, so an added, dropped or reordered provider fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"gmail", "qq", "163", "outlook", "selfhosted"}));

  const ProviderProfile& outlook = *profile_by_id("outlook");
  EXPECT_EQ(outlook.smtp_port, 587);
  // False means TLS does not start with the first byte; a session on 587 begins in clear and is
  // upgraded by STARTTLS.
  EXPECT_FALSE(outlook.smtp_tls);
  EXPECT_EQ(outlook.sent_name, "Sent Items");
  EXPECT_EQ(profile_by_id("gmail")->archive_name, "[Gmail]/All Mail");
  EXPECT_EQ(profile_by_id("qq")->trash_name, "Deleted Messages");
  EXPECT_EQ(profile_by_id("163")->trash_name, "Deleted");
  EXPECT_EQ(profile_by_id("selfhosted")->delimiter, ".");
  // The fallback profile has no host of its own to offer.
  EXPECT_TRUE(profile_by_id("selfhosted")->imap_host.empty());
}

TEST(ProviderProfiles, ProfileForPrefersTheIdThenTheHost) {
  struct Case {
    const char* id;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"qq", "imap.gmail.com", "qq"},              // a known id wins over the host
      {"", "IMAP.GMAIL.COM", "gmail"},             // host words are matched case-blind
      {"", "imap.googlemail.com", "gmail"},
      {"", "imap.qq.com", "qq"},
      {"", "imap.foxmail.com", "qq"},
      {"", "imap.163.com", "163"},
      {"", "imap.126.com", "163"},
      {"", "imap.yeah.net", "163"},
      {"", "outlook.office365.com", "outlook"},
      {"", "imap-mail.outlook.com", "outlook"},
      {"", "imap.hotmail.com", "outlook"},
      {"", "imap.live.com", "outlook"},
      {"", "mail.example.org", "selfhosted"},
      {"", "", "selfhosted"},
      {"gmial", "imap.qq.com", "qq"},              // an unknown id: the host decides
      {"Gmail", "mail.example.org", "selfhosted"}, // ids are exact
  };
  for (const Case& c : cases)
    EXPECT_EQ(profile_for(c.id, c.host).id, c.expected) << c.id << " / " << c.host;
  // The exact lookup gives null for an unknown id, where profile_for above turned the same "Gmail"
  // into selfhosted.
  EXPECT_EQ(profile_by_id("Gmail"), nullptr);
}

TEST(ProviderProfiles, OnlyChineseProvidersRequireId) {
  // Walks the whole table, so a new provider that requires ID fails here until it is named.
  for (const ProviderProfile& p : all_profiles())
    EXPECT_EQ(profile_requires_id(p), p.id == "qq" || p.id == "163") << p.id;
}

TEST(ProviderProfiles, OnlyGmailSubmissionSavesSent) {
  const ProviderProfile& gmail = *profile_by_id("gmail");
  EXPECT_TRUE(submission_auto_saves_sent(gmail, "smtp.gmail.com"));
  EXPECT_TRUE(submission_auto_saves_sent(gmail, "SMTP.GMAIL.COM"));
  EXPECT_TRUE(submission_auto_saves_sent(gmail, "smtp-relay.googlemail.com"));
  // The gmail profile alone is not enough: without a Google SMTP host the answer is false.
  EXPECT_FALSE(submission_auto_saves_sent(gmail, ""));
  EXPECT_FALSE(submission_auto_saves_sent(gmail, "smtp.example.org"));
  EXPECT_FALSE(submission_auto_saves_sent(*profile_by_id("outlook"), "smtp.office365.com"));
  // Nor is the host alone enough; the profile must be gmail too.
  EXPECT_FALSE(submission_auto_saves_sent(*profile_by_id("outlook"), "smtp.gmail.com"));
}

TEST(ProviderProfiles, ResolveSpecialUseRules) {
  // "[Gmail]/All Mail" and "Deleted Messages" are names from the gmail and qq profiles, yet they
  // get their roles below under selfhosted.
  const ProviderProfile& p = *profile_by_id("selfhosted");
  struct Case {
    const char* name;
    // Empty when the server gave no attribute; the name then decides.
    const char* attribute;
    const char* role;
  };
  // Near names part here: 垃圾箱 is Trash but 垃圾邮件 is Junk. A name that matches nothing gives an
  // empty role.
  const Case cases[] = {
      {"Anything", "\\Sent", "\\Sent"},  // the server's attribute stands
      {"INBOX", "", "\\Inbox"},
      {"inbox", "", "\\Inbox"},
      {"INBOX/Archive", "", "\\Archive"},  // the inbox rule needs the whole name
      {"INBOX/Old", "", ""},
      {"收件箱", "", "\\Inbox"},
      {"[Gmail]/All Mail", "", "\\All"},
      {"全部邮件", "", "\\All"},
      {"所有邮件", "", "\\All"},
      {"Sent Items", "", "\\Sent"},
      {"已发送", "", "\\Sent"},
      {"已发邮件", "", "\\Sent"},
      {"Sent drafts", "", "\\Sent"},  // Sent is tested before Drafts
      {"Drafts", "", "\\Drafts"},
      {"草稿箱", "", "\\Drafts"},
      {"Trash", "", "\\Trash"},
      {"Deleted Messages", "", "\\Trash"},
      {"已删除", "", "\\Trash"},
      {"垃圾箱", "", "\\Trash"},
      {"[Gmail]/Spam", "", "\\Junk"},
      {"Junk Email", "", "\\Junk"},
      {"垃圾邮件", "", "\\Junk"},
      {"Archive", "", "\\Archive"},
      {"归档", "", "\\Archive"},
      {"Notes", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_special_use(p, c.name, c.attribute), c.role) << c.name;
}

TEST(ProviderProfiles, IdPayloadIsTheFixedCommand) {
  EXPECT_EQ(imap_id_payload(), R"(ID ("name" "Orvane" "version" "0.1.0" "vendor" "Orvane"))");
  // The 56 bytes are the command alone, with no tag before it and no CR LF after it.
  EXPECT_EQ(imap_id_payload().size(), 56u);
}

}  // namespace
}  // namespace orvane
