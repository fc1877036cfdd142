// Named moments of a transaction at which a test can stop the agent as a crash would.
#pragma once

#include <functional>
#include <string_view>

namespace brisvane {

// Marks that the transaction has reached `name`. Does nothing unless an observer is set.
void transaction_checkpoint(std::string_view name);

// Tests end the process at chosen checkpoints through this observer, to prove that the next
// agent repairs whatever a crash there leaves. The program never sets one. Passing nothing
// removes it.
void set_checkpoint_observer(std::function<void(std::string_view)> observer);

}  // namespace brisvane
