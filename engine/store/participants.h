#pragma once
// Participant keys: the normalised addresses by which the store finds every
// message a person took part in, whatever folder it lies in.

#include <set>
#include <string>

namespace orvane {

// The key of one header entry: the entry trimmed, reduced to the text inside
// its last angle brackets when it ends with ">", ASCII letters lower-cased
// and every other byte kept. Empty when the entry gives none ("<>", blanks).
std::string participant_key_of_token(const std::string& token);

// Adds the key of text, or with split the key of every comma-separated
// piece of it, to keys; empty keys are left out. The cut is a plain one at
// every comma, quotes and brackets notwithstanding.
void participant_add_keys(std::set<std::string>& keys, const std::string& text, bool split);

}  // namespace orvane
