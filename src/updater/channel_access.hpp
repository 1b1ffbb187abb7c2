#pragma once

// What the check cycle sets on the Channel it follows, beyond the public
// interface.

#include <atomic>

#include "quillmarsh/updater.hpp"
#include "updater/clock.hpp"

namespace quillmarsh {

class ChannelAccess {
 public:
  // Has `channel` read its time from `clock` (which must outlive it), and
  // abort a fetch once `*cancel` reads true (null: never; it must outlive
  // the channel too). The channel's owner's thread only.
  static void bind(Channel* channel, Clock* clock, const std::atomic<bool>* cancel);
};

}  // namespace quillmarsh
