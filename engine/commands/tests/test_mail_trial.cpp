// The seeded mail trial (mail_trial.h) over a fixed set of seeds, each a
// test of its own. ORVANE_MAIL_TRIAL_SEEDS runs others instead ("7",
// "1-200", "3,9,12"), and ORVANE_MAIL_TRIAL_ACTIONS sets how many actions a
// trial draws: scripts/mail_trial.sh runs them so, for a long run or the
// replay of a seed.

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/tests/mail_trial.h"

namespace orvane::trial {
namespace {

// Seeds that pass on the engine as it is; together they kill the engine
// at once and at a server's answer, cut answers, hide MOVE, and have the
// second client move mail, append look-alikes and make folders.
const std::vector<uint64_t> kFixedSeeds = {1, 26, 163, 187};

constexpr int kActions = 40;

std::vector<uint64_t> trial_seeds() {
  const char* text = std::getenv("ORVANE_MAIL_TRIAL_SEEDS");
  if (!text || !*text) return kFixedSeeds;
  std::vector<uint64_t> seeds;
  std::string list = text;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, comma - at);
    const size_t dash = part.find('-');
    const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
    const uint64_t last = dash == std::string::npos ? first : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
    for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
    at = comma + 1;
  }
  return seeds;
}

int trial_actions() {
  const char* text = std::getenv("ORVANE_MAIL_TRIAL_ACTIONS");
  return text && *text ? std::atoi(text) : kActions;
}

class Seeded : public MailTrial, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(Seeded, NothingLostNothingTwiceAndTheStoreIsTheServer) {
  run_trial(GetParam(), trial_actions());
}

INSTANTIATE_TEST_SUITE_P(MailTrial, Seeded, ::testing::ValuesIn(trial_seeds()),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace orvane::trial
