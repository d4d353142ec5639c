#pragma once
// The rig of tembrel_rig.h for a test: a registration that fails is a test
// failure.
#include <gtest/gtest.h>

#include "tembrel_rig.h"

namespace tembrel::test {

class TembrelOnBus : public TembrelRig {
 public:
  TembrelOnBus() : TembrelOnBus(Options{}) {}
  explicit TembrelOnBus(const Options& options) : TembrelRig(options) {
    if (options.registered) {
      EXPECT_EQ(Registration().exitCode, 0) << Registration().output;
    }
  }

  // Removes the registration (a running server stays).
  void Unregister() {
    const RunResult r = RemoveRegistration();
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
};

}  // namespace tembrel::test
