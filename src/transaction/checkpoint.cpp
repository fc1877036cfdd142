// The checkpoint observer: empty in the program, set by crash tests.
#include "transaction/checkpoint.h"

#include <utility>

namespace brisvane {
namespace {

std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> instance;
  return instance;
}

}  // namespace

void transaction_checkpoint(std::string_view name) {
  if (observer()) observer()(name);
}

void set_checkpoint_observer(std::function<void(std::string_view)> observer_function) {
  observer() = std::move(observer_function);
}

}  // namespace brisvane
