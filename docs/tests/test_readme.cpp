// The README's first steps, followed as a new user would: the engine
// started on a fresh HOME, an account on the harness's Dovecot holding one
// message, and the README's Python snippet run word for word but for its
// ACCOUNT settings. It must sync the account, find the message, and print
// what the README shows it printing; run again, it must use the account it
// added.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/engine_daemon.h"
#include "peers/peers_env.h"
#include "store/tests/temp_dir.h"
#include "transport/tests/sync_mailbox.h"

namespace orvane {
namespace {

std::string readme() {
  return EngineDaemon::read_text(std::string(ORVANE_SOURCE_DIR) + "/README.md");
}

// The first fenced block of the given language after the heading.
std::string fenced_block(const std::string& text, const std::string& heading, const std::string& language) {
  size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  size_t open = text.find("\n```" + language + "\n", at);
  if (open == std::string::npos) return "";
  open += language.size() + 5;
  size_t close = text.find("\n```\n", open);
  return close == std::string::npos ? "" : text.substr(open, close - open + 1);
}

// The snippet with its ACCOUNT settings replaced.
std::string with_account(std::string snippet, const json& account) {
  size_t begin = snippet.find("ACCOUNT = {");
  size_t end = snippet.find("\n}\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return snippet.replace(begin, end + 2 - begin, "ACCOUNT = " + account.dump());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string first_word(const std::string& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return line.substr(start, line.find(' ', start) - start);
}

// Runs the program with HOME set; its standard output and error, and its
// exit status in status.
std::string run_python(const std::string& home, const std::string& program, int& status) {
  std::ofstream(home + "/first_steps.py") << program;
  std::string command = "cd '" + home + "' && HOME='" + home + "' /usr/bin/python3 first_steps.py 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int raw = pipe != nullptr ? pclose(pipe) : -1;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST(Readme, FirstStepsSyncAnAccountAndFindItsMail) {
  const std::string snippet = fenced_block(readme(), "## First steps", "python");
  const std::string shown = fenced_block(readme(), "## First steps", "text");
  ASSERT_NE(snippet, "") << "no Python snippet under \"## First steps\"";
  ASSERT_NE(shown, "") << "no output shown under \"## First steps\"";

  const std::string user = unique_test_user("t-readme-");
  Mailbox(user).append("INBOX", plain_message("Welcome to Orvane"));
  const json account{{"email", user + "@example.org"},
                     {"username", user},
                     {"password", peers::value("IMAP_ANY_USER_PASSWORD")},
                     {"imap_host", peers::value("IMAP_HOST")},
                     {"imap_port", peers::port("IMAPS_PORT")},
                     {"smtp_host", peers::value("SMTP_HOST")}};
  const std::string program = with_account(snippet, account);
  ASSERT_NE(program, "") << "the snippet has no ACCOUNT = {...} block";

  TempDir home;
  EngineDaemon daemon(home.path(), {}, {{"ORVANE_TLS_CA_FILE", peers::value("CA_FILE")}});
  ASSERT_TRUE(daemon.start());
  int status = -1;
  const std::string output = run_python(home.path(), program, status);
  ASSERT_EQ(status, 0) << output;

  EXPECT_NE(output.find("\nsync succeeded "), std::string::npos) << output;
  EXPECT_NE(output.find("| Welcome to Orvane\n"), std::string::npos) << output;
  // The run prints what the README shows, line for line.
  const std::vector<std::string> got = lines_of(output), want = lines_of(shown);
  ASSERT_EQ(got.size(), want.size()) << output;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(first_word(got[i]), first_word(want[i])) << got[i];

  // Run again, it finds the account it added and says so: no second
  // account for the address.
  const std::string again = run_python(home.path(), program, status);
  ASSERT_EQ(status, 0) << again;
  EXPECT_NE(again.find(" connected (added before; settings updated)\n"), std::string::npos) << again;
  EXPECT_NE(again.find("\nsync succeeded "), std::string::npos) << again;
  EXPECT_EQ(lines_of(again).size(), want.size()) << again;
  EngineClient client(daemon, false);
  EXPECT_EQ(client.result("list_accounts")["accounts"].size(), 1u);
}

}  // namespace
}  // namespace orvane
