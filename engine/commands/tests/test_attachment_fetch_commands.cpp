// fetch_attachment and refetch_message through the engine program's
// socket, against Dovecot: lost and shortened files restored byte for byte
// from the server, files that need no server, stored paths that lead out of
// the account's attachment directory, and the repair of stored names.

#include <filesystem>
#include <fstream>

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

const std::string kPdf = std::string("%PDF-1.4\n%\xC7\xEC\x8F\xA2\n1 0 obj\n<<>>\nendobj\n");
const std::string kCsv = "a,b\n1,2\n";

std::string report_message() {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: report\r\n"
         "Date: Wed, 05 Mar 2025 10:00:00 +0000\r\nMessage-ID: <report@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nTwo files attached.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"q1.pdf\"\r\nContent-Disposition: attachment; filename=\"q1.pdf\"\r\n"
         "Content-ID: <pdf1@example.org>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PD4+CmVuZG9iago=\r\n"
         "--b\r\nContent-Type: text/csv; name=\"runs.csv\"\r\nContent-Disposition: attachment; filename=\"runs.csv\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nYSxiCjEsMgo=\r\n--b--\r\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentFetch : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    mailbox->append("INBOX", report_message());
    mailbox->append("INBOX", plain_message("plain", "<plain@example.org>"));
    start();
    sync();
    message_id = id_of("report");
    json m = client->result("get_message", json{{"message_id", message_id}});
    ASSERT_EQ(m["attachments"].size(), 2u) << m;
    pdf = m["attachments"][0];
    csv = m["attachments"][1];
    ASSERT_EQ(pdf["state"], "landed") << pdf;
    ASSERT_EQ(read_file(pdf["local_path"]), kPdf);
  }

  json fetch(const json& attachment) {
    return client->call("fetch_attachment",
                        json{{"message_id", message_id}, {"attachment_id", attachment["id"]}});
  }
  // Points the account at a port nobody listens on: any server contact
  // now fails.
  void lose_the_server() { sql("UPDATE accounts SET imap_port=1 WHERE id='" + std::string(kAccount) + "'"); }

  std::string message_id;
  json pdf, csv;
};

TEST_F(AttachmentFetch, LostOrShortFilesComeBackByteForByteFromTheServer) {
  const std::string pdf_path = pdf["local_path"], csv_path = csv["local_path"];
  std::filesystem::remove(pdf_path);
  std::filesystem::remove(csv_path);
  json reply = fetch(pdf);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"], (json{{"attachment_id", pdf["id"]},
                                   {"message_id", message_id},
                                   {"filename", "q1.pdf"},
                                   {"mime_type", "application/pdf"},
                                   {"size_bytes", kPdf.size()},
                                   {"local_path", pdf_path},
                                   {"oversize", false},
                                   {"content_id", pdf["content_id"]},
                                   {"state", "landed"}}));
  EXPECT_EQ(read_file(pdf_path), kPdf);
  EXPECT_EQ(read_file(csv_path), kCsv);  // the whole message landed again

  std::filesystem::resize_file(pdf_path, kPdf.size() - 1);
  ASSERT_EQ(fetch(pdf)["ok"], true);
  EXPECT_EQ(read_file(pdf_path), kPdf);
}

TEST_F(AttachmentFetch, ALandedFileOrAnOversizeRowNeedsNoServer) {
  lose_the_server();
  json reply = fetch(csv);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["state"], "landed");
  EXPECT_EQ(reply["result"]["local_path"], csv["local_path"]);

  std::filesystem::remove(csv["local_path"].get<std::string>());
  sql("UPDATE attachments SET oversize=1, local_path='' WHERE id='" + csv["id"].get<std::string>() + "'");
  reply = fetch(csv);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["state"], "oversize");

  // The server is out of reach indeed: a missing file cannot come back.
  std::filesystem::remove(pdf["local_path"].get<std::string>());
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}})["category"],
            "network");
}

TEST_F(AttachmentFetch, AStoredPathOutsideTheAccountDirectoryIsNeverServed) {
  // A file of the right size elsewhere, named directly and through "..".
  const std::string outside = home.file("outside.pdf");
  std::ofstream(outside, std::ios::binary) << std::string(kPdf.size(), 'x');
  const std::string pdf_path = pdf["local_path"];
  const std::string account_dir = daemon->data_dir() + "/attachments/" + kAccount;
  for (const std::string& stored : {outside, account_dir + "/../../../outside.pdf"}) {
    sql("UPDATE attachments SET local_path='" + stored + "' WHERE id='" + pdf["id"].get<std::string>() + "'");
    json reply = fetch(pdf);
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["local_path"], pdf_path) << stored;
    EXPECT_EQ(read_file(pdf_path), kPdf);
  }
  EXPECT_EQ(read_file(outside), std::string(kPdf.size(), 'x'));
}

TEST_F(AttachmentFetch, StoredRowsThatNoLongerLineUpWithTheServerCopyAreLeftAlone) {
  // The stored list has lost its first row: by position the csv row would
  // pair with the server's pdf.
  const std::string csv_path = csv["local_path"];
  sql("DELETE FROM attachments WHERE id='" + pdf["id"].get<std::string>() + "'");
  std::filesystem::remove(csv_path);
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", csv["id"]}})["message"],
            "attachment could not be landed from the fetched message");
  EXPECT_EQ(sql_text("SELECT local_path FROM attachments WHERE id='" + csv["id"].get<std::string>() + "'"), csv_path);
}

TEST_F(AttachmentFetch, AnAttachmentThatCannotBeWrittenAgainKeepsItsStoredFile) {
  // The csv's good file lies under another name; a directory stands where
  // its new copy would go.
  const std::string csv_path = csv["local_path"], pdf_path = pdf["local_path"];
  const std::string kept = csv_path + ".kept";
  std::filesystem::rename(csv_path, kept);
  std::filesystem::create_directories(csv_path + "/occupied");
  sql("UPDATE attachments SET local_path='" + kept + "' WHERE id='" + csv["id"].get<std::string>() + "'");
  std::filesystem::remove(pdf_path);
  json reply = fetch(pdf);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(read_file(pdf_path), kPdf);
  EXPECT_EQ(sql_text("SELECT local_path FROM attachments WHERE id='" + csv["id"].get<std::string>() + "'"), kept);
  lose_the_server();
  reply = fetch(csv);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["local_path"], kept);

  // The requested attachment itself cannot be written: its stale path is
  // not reported as landed.
  sql("UPDATE accounts SET imap_port=" + std::to_string(peers::port("IMAP_PORT")) + " WHERE id='" + kAccount + "'");
  std::filesystem::remove(pdf_path);
  std::filesystem::create_directories(pdf_path + "/occupied");
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}})["message"],
            "attachment could not be landed from the fetched message");
}

TEST_F(AttachmentFetch, ASecretThatCannotBeHadIsRefusedWithItsOwnCategory) {
  // An OAuth account whose token endpoint is out of reach: a network
  // failure, not a sign-in the user must repeat.
  sql("UPDATE accounts SET auth_type='oauth2', token_endpoint='http://127.0.0.1:1/token', client_id='c' "
      "WHERE id='" + std::string(kAccount) + "'");
  ASSERT_TRUE(keychain_set("orvane.refresh", kAccount, "refresh-token").ok);
  std::filesystem::remove(pdf["local_path"].get<std::string>());
  json refused = refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}});
  EXPECT_EQ(refused, (json{{"category", "network"},
                           {"message", "token refresh network failure"},
                           {"retryable", true},
                           {"owner", kAccount}}));
  EXPECT_EQ(refusal_of("refetch_message", json{{"message_id", message_id}})["category"], "network");

  // Without any way to a token it is the sign-in.
  ASSERT_TRUE(keychain_delete("orvane.refresh", kAccount).ok);
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}})["category"],
            "auth");
}

TEST_F(AttachmentFetch, Refusals) {
  auto refused = [](const std::string& category, const std::string& message, bool retryable,
                    const std::string& owner) {
    return json{{"category", category}, {"message", message}, {"retryable", retryable}, {"owner", owner}};
  };
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", "msg-none"}, {"attachment_id", pdf["id"]}}),
            refused("local", "message not found", false, ""));
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", id_of("plain")}, {"attachment_id", pdf["id"]}}),
            refused("local", "attachment not found", false, ""));
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", "att-none"}}),
            refused("local", "attachment not found", false, ""));

  std::filesystem::remove(pdf["local_path"].get<std::string>());
  lose_the_server();
  json network = refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}});
  EXPECT_EQ(network["category"], "network");
  EXPECT_EQ(network["message"].get<std::string>().rfind("attachment fetch failed: ", 0), 0u) << network;
  EXPECT_EQ(network["retryable"], true);
  EXPECT_EQ(network["owner"], kAccount);
  json refetch = refusal_of("refetch_message", json{{"message_id", message_id}});
  EXPECT_EQ(refetch["category"], "network");
  EXPECT_EQ(refetch["message"].get<std::string>().rfind("refetch failed: ", 0), 0u) << refetch;

  // An import's UID names no copy of it on the server.
  sql("UPDATE messages SET origin='import' WHERE id='" + message_id + "'");
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}}),
            refused("local", "attachment bytes are not local and the message has no server copy to fetch from",
                    false, ""));
  EXPECT_EQ(refusal_of("refetch_message", json{{"message_id", message_id}}),
            refused("local", "message has no server copy to refetch from", false, ""));
  EXPECT_EQ(refusal_of("refetch_message", json{{"message_id", "msg-none"}}),
            refused("local", "message not found", false, ""));
}

TEST_F(AttachmentFetch, RefetchRepairsBodiesAndNamesAndReportsItsCounts) {
  sql("UPDATE messages SET body_text='' WHERE id='" + message_id + "'");
  sql("UPDATE attachments SET filename='attachment', content_id='' WHERE id='" + pdf["id"].get<std::string>() + "'");
  client->wait_event("", 0);
  json reply = client->result("refetch_message", json{{"message_id", message_id}});
  EXPECT_EQ(reply, (json{{"message_id", message_id},
                         {"body_text_bytes", std::string("Two files attached.").size()},
                         {"body_html_bytes", 0},
                         {"attachment_names_fixed", 1},
                         {"attachment_cids_fixed", 1},
                         {"attachments_aligned", true}}));
  json m = client->result("get_message", json{{"message_id", message_id}});
  EXPECT_EQ(m["body_text"], "Two files attached.");
  EXPECT_EQ(m["attachments"][0]["filename"], "q1.pdf");
  EXPECT_EQ(m["attachments"][0]["content_id"], pdf["content_id"]);
  std::optional<json> changed = client->wait_event("folder_changed", 2000);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["data"], (json{{"account_id", kAccount}, {"folder", "INBOX"}}));

  // A stored list that no longer lines up with the server's copy is left
  // alone.
  sql("DELETE FROM attachments WHERE id='" + csv["id"].get<std::string>() + "'");
  sql("UPDATE attachments SET filename='attachment' WHERE id='" + pdf["id"].get<std::string>() + "'");
  reply = client->result("refetch_message", json{{"message_id", message_id}});
  EXPECT_EQ(reply["attachments_aligned"], false);
  EXPECT_EQ(reply["attachment_names_fixed"], 0);
  EXPECT_EQ(sql_text("SELECT filename FROM attachments WHERE id='" + pdf["id"].get<std::string>() + "'"), "attachment");
}

// The account's settings now name another mailbox (another user here, as
// after a move to another server), whose first message has the UID the
// stored report had. That message is never taken for the report: neither
// refetch_message nor fetch_attachment stores its text, until the report
// is found there by its Message-ID and look.
TEST_F(AttachmentFetch, AnotherMailboxsMessageUnderTheStoredUidIsNeverTakenForTheStoredOne) {
  const std::string other = unique_test_user("t-mail-");
  Mailbox moved_to(other);
  ASSERT_EQ(moved_to.append("INBOX", plain_message("someone else's", "<else@example.org>")), 1u);
  client->result("update_account", args({{"username", other}, {"password", "testpw"}}));
  const std::string pdf_path = pdf["local_path"];
  std::filesystem::remove(pdf_path);

  json refetch = refusal_of("refetch_message", json{{"message_id", message_id}});
  EXPECT_EQ(refetch["message"], "refetch failed: message no longer on the server") << refetch;
  json fetch = refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}});
  EXPECT_EQ(fetch["message"], "attachment fetch failed: message no longer on the server") << fetch;
  EXPECT_FALSE(std::filesystem::exists(pdf_path));
  json m = client->result("get_message", json{{"message_id", message_id}});
  EXPECT_EQ(m["subject"], "report");
  EXPECT_EQ(m["body_text"], "Two files attached.");

  ASSERT_EQ(moved_to.append("INBOX", report_message()), 2u);
  EXPECT_EQ(client->result("refetch_message", json{{"message_id", message_id}})["body_text_bytes"],
            std::string("Two files attached.").size());
  json landed = client->result("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}});
  EXPECT_EQ(landed["state"], "landed");
  EXPECT_EQ(read_file(landed["local_path"]), kPdf);
}

// A path or a repair the store does not take is a failure worth another
// try, not a reply describing rows that were not written.
TEST_F(AttachmentFetch, WritesTheStoreRefusesAreFailuresWorthRetrying) {
  const json failed{{"category", "local"}, {"message", "store update failed"}, {"retryable", true},
                    {"owner", ""}};
  std::filesystem::remove(pdf["local_path"].get<std::string>());
  sql("CREATE TRIGGER no_paths BEFORE UPDATE ON attachments BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_EQ(refusal_of("fetch_attachment", json{{"message_id", message_id}, {"attachment_id", pdf["id"]}}),
            failed);
  sql("DROP TRIGGER no_paths");
  sql("UPDATE messages SET body_text='' WHERE id='" + message_id + "'");
  sql("CREATE TRIGGER no_repairs BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_EQ(refusal_of("refetch_message", json{{"message_id", message_id}}), failed);
  EXPECT_EQ(sql_text("SELECT body_text FROM messages WHERE id='" + message_id + "'"), "");
}

}  // namespace
}  // namespace orvane
