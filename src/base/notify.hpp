#pragma once

#include "quillmarsh/observer.hpp"

namespace quillmarsh {

// Calls `report(*observer)` unless `observer` is null. An exception it
// throws stops here: an observer never changes what the updater does.
template <typename Report>
void notify(UpdateObserver* observer, Report&& report) noexcept {
  if (observer == nullptr) return;
  try {
    report(*observer);
  } catch (...) {  // NOLINT(bugprone-empty-catch): dropped on purpose, as documented
  }
}

}  // namespace quillmarsh
