#pragma once

#include "base/clock.hpp"
#include "updater/channel/offer.hpp"

namespace quillmarsh {

// What other threads ask of a running cycle: to stop, to check now (its
// Wakeup), or, through its offers, to install what it offered. Any thread
// may call every method.
class CycleSignal : public Wakeup {
 public:
  // The release on offer to the program, and its answers.
  OfferBoard& offers() { return offers_; }

 private:
  OfferBoard offers_;
};

}  // namespace quillmarsh
