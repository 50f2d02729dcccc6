#pragma once
// Collects the diagnostic lines of the code under test through the logging sink
// (log::set_sink) instead of letting them reach standard error.

#include <memory>
#include <string>

namespace tollvane::test {

// While the object lives, every diagnostic line (log::line, log::debug) is kept here, in
// the order it arrived and from whichever thread wrote it. The destructor (or stop()) puts
// standard error back. One capture at a time: a second one takes the sink over.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines captured so far.
  [[nodiscard]] std::string text() const;
  // The lines captured so far, which are then forgotten; capturing goes on.
  std::string take();
  // Puts standard error back and returns every line captured since the last take().
  std::string stop();

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;  // shared with the sink, which may outlive a running call
  bool active_ = true;
};

}  // namespace tollvane::test
