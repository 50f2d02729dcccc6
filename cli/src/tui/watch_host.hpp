#pragma once
// What the live screen's logic asks of the program around it: broker commands run as
// errands off the screen's thread, their answers come back to the screen's thread, and the
// connection belongs to the feed. The screen's program gives it the errand thread, its
// task channel and the feed; a test gives it queues it empties itself.

#include <functional>
#include <string>
#include <vector>

namespace tollvane::cli::tui {

class WatchHost {
 public:
  virtual ~WatchHost() = default;

  // Runs `job` off the screen's thread, once, one job at a time in the order given.
  virtual void submit(std::function<void()> job) = 0;
  // From any thread: runs `task` on the screen's thread soon after.
  virtual void post_task(std::function<void()> task) = 0;
  // The symbols whose quotes every (re)connection subscribes.
  virtual void set_quote_symbols(std::vector<std::string> symbols) = 0;
  // Ends the current connection and connects again with `account_id` chosen.
  virtual void switch_account(std::string account_id) = 0;
};

}  // namespace tollvane::cli::tui
