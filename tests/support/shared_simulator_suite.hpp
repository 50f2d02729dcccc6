#pragma once
// A test suite whose cases share one simulator process: it starts before the suite's first
// case and stops after its last; each case resets what it needs. `Suite` is the fixture that
// derives from this (each suite gets a simulator of its own) and may name the simulator's
// arguments with a static `simulator_arguments()`.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollvane::test {

template <typename Suite, typename Sim>
class SharedSimulatorSuite : public ::testing::Test {
 protected:
  static std::vector<std::string> simulator_arguments() { return {}; }

  static void SetUpTestSuite() {
    sim_ = Sim::start(TOLLVANE_SOURCE_DIR, Suite::simulator_arguments()).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static inline Sim* sim_ = nullptr;
};

}  // namespace tollvane::test
