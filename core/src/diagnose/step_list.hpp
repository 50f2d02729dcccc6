#pragma once
// The steps of one back end's health check, each shown to an observer as soon as it is
// added: a step that waits out its bound then follows the ones that passed already,
// instead of all of them appearing together at the end.

#include <utility>
#include <vector>

#include "tollvane/diagnose.hpp"

namespace tollvane::diagnose {

class StepList {
 public:
  explicit StepList(const StepObserver& observer) : observer_(observer) {}

  void push_back(DiagnosticStep step) {
    steps_.push_back(std::move(step));
    if (observer_) observer_(steps_.back());
  }
  [[nodiscard]] const DiagnosticStep& back() const { return steps_.back(); }
  std::vector<DiagnosticStep> take() { return std::move(steps_); }

 private:
  const StepObserver& observer_;
  std::vector<DiagnosticStep> steps_;
};

}  // namespace tollvane::diagnose
