#pragma once
// Store writes a command makes as one: every one lands, or none does and
// the command says so instead of answering success.

#include <functional>
#include <string>

#include "commands/command.h"

namespace orvane {

// Runs writes inside one store transaction and commits it. False, with
// nothing changed, when the transaction could not be opened (another
// process may hold the database), writes answered false, or the commit
// failed; err then holds the store's reason when it gave one. An
// exception thrown by writes rolls the transaction back and is rethrown.
// Run inside a transaction the calling thread holds already (a step that
// must land with the command's writes, such as an agent call's audit row),
// the writes are one part of it instead, kept or undone on their own and
// committed with the rest.
bool write_together(Store& store, const std::function<bool()>& writes, std::string* err = nullptr);

// The refusal of a store write that did not land: "local", and worth
// another try, since what held the store back may well be gone then.
json write_failed(const CommandCall& call, const std::string& message, const std::string& owner = "");

}  // namespace orvane
