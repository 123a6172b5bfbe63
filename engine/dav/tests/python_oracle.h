#pragma once
// An independent implementation asked for the expected answers: a script
// of tests/data run by the system's Python (which has Debian's dateutil),
// fed its questions one line each, its answers read back one line each.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::testing {

inline std::vector<std::string> python_oracle(const std::string& script, const std::vector<std::string>& questions) {
  // Tests of one program run side by side: each keeps its own questions.
  std::string input = ::testing::TempDir() + script + "." + std::to_string(getpid()) + ".input";
  {
    std::ofstream out(input);
    for (const std::string& q : questions) out << q << '\n';
  }
  std::string command = "/usr/bin/python3 '" + std::string(ORVANE_TEST_DATA) + "/" + script + "' < '" + input + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::remove(input.c_str());
  EXPECT_EQ(lines.size(), questions.size()) << command;
  return lines;
}

}  // namespace orvane::testing
