// docs/protocol.md against the engine it describes. The reference names
// each command, agent tool and event in a heading of its own ("### `name`"
// or "#### `name`") under "## Commands", "## Agent tools" or "## Events";
// its examples are request and reply lines. Every name the engine answers
// or emits must have its heading, and no heading or example may name
// something the engine lacks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/agent_commands.h"
#include "agent/agent_tool_tables.h"
#include "commands/command.h"
#include "runtime/engine.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& reference() {
  static const std::string text = read_file(fs::path(ORVANE_SOURCE_DIR) / "docs" / "protocol.md");
  return text;
}

// The names of the reference's headings, by the section they stand in.
struct Headings {
  std::map<std::string, Names> by_section;
  std::vector<std::string> stray;  // name headings outside the three sections
};

Headings headings() {
  static const std::regex name_heading(R"(^#{3,4} (`[a-z_]+`(, )?)+$)");
  static const std::regex name(R"(`([a-z_]+)`)");
  Headings out;
  std::istringstream in(reference());
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line.substr(3);
    if (!std::regex_match(line, name_heading)) continue;
    bool known = section == "Commands" || section == "Agent tools" || section == "Events";
    for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
      if (known) {
        out.by_section[section].insert((*it)[1]);
      } else {
        out.stray.push_back(section + ": " + (*it)[1].str());
      }
    }
  }
  return out;
}

// Every value of "key" in the example lines ("→ {...}" or "← {...}").
Names example_values(const std::string& key) {
  const std::regex value("\"" + key + "\":\"([a-z_]+)\"");
  Names out;
  std::istringstream in(reference());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("→ ") && !line.starts_with("← ")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), value), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (const std::string& n : a)
    if (!b.contains(n)) out.insert(n);
  return out;
}

std::string listed(const Names& names) {
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

// Every request name the engine answers: the dispatcher's, the agent
// gateway's, and "subscribe", which the connection answers itself.
Names engine_commands() {
  Names names{"subscribe"};
  for (const std::string& n : command_names()) names.insert(n);
  for (const std::string& n : agent_command_names()) names.insert(n);
  return names;
}

// Every event name the engine's sources emit: through Engine::emit, and the
// snapshot the connection builds itself.
Names engine_events() {
  static const std::regex emitted(R"re((?:emit\(|\{"event", )"([a-z_]+)")re");
  Names names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ORVANE_SOURCE_DIR) / "engine")) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" || path.string().find("/tests/") != std::string::npos) continue;
    const std::string text = read_file(path);
    for (std::sregex_iterator it(text.begin(), text.end(), emitted), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

// The tools an agent is offered, as list_tools shows them to a new agent.
Names engine_tools() {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  json registered = engine.handle(json{{"id", "1"}, {"cmd", "agent_register"}, {"args", {{"name", "probe"}}}});
  json listed_tools = engine.handle(json{
      {"id", "2"}, {"cmd", "agent_call"}, {"args", {{"token", registered["result"]["token"]}, {"tool", "list_tools"}}}});
  Names names;
  for (const json& tool : listed_tools["result"]["tools"]) names.insert(tool["name"].get<std::string>());
  return names;
}

TEST(ProtocolReference, NameHeadingsStandInTheirSections) {
  EXPECT_EQ(headings().stray, std::vector<std::string>{});
}

TEST(ProtocolReference, DocumentsEveryCommandAndNothingElse) {
  const Names documented = headings().by_section["Commands"];
  const Names engine = engine_commands();
  ASSERT_GT(engine.size(), 60u);
  EXPECT_EQ(minus(engine, documented), Names{}) << "undocumented commands:" << listed(minus(engine, documented));
  EXPECT_EQ(minus(documented, engine), Names{}) << "documented, not in the engine:" << listed(minus(documented, engine));
  EXPECT_EQ(minus(example_values("cmd"), engine), Names{}) << "examples send unknown commands";
}

TEST(ProtocolReference, DocumentsEveryEventTheEngineEmitsAndNothingElse) {
  const Names documented = headings().by_section["Events"];
  const Names engine = engine_events();
  ASSERT_TRUE(engine.contains("snapshot") && engine.contains("sync_finished")) << listed(engine);
  EXPECT_EQ(minus(engine, documented), Names{}) << "undocumented events:" << listed(minus(engine, documented));
  EXPECT_EQ(minus(documented, engine), Names{}) << "documented, never emitted:" << listed(minus(documented, engine));
  EXPECT_EQ(minus(example_values("event"), engine), Names{}) << "examples show unknown events";
}

TEST(ProtocolReference, DocumentsEveryAgentToolAndNothingElse) {
  const Names documented = headings().by_section["Agent tools"];
  const Names engine = engine_tools();
  ASSERT_GT(engine.size(), 15u);
  EXPECT_EQ(minus(engine, documented), Names{}) << "undocumented tools:" << listed(minus(engine, documented));
  EXPECT_EQ(minus(documented, engine), Names{}) << "documented, not offered:" << listed(minus(documented, engine));
  // The names the gateway refuses outright are listed as such, and an
  // example may show such a call refused.
  Names callable = engine;
  for (const auto* refused : {&never_permitted_tools(), &unavailable_tools()}) {
    for (const std::string& n : *refused) {
      EXPECT_NE(reference().find("`" + n + "`"), std::string::npos) << n;
      callable.insert(n);
    }
  }
  EXPECT_EQ(minus(example_values("tool"), callable), Names{}) << "examples call unknown tools";
}

}  // namespace
}  // namespace orvane
