#pragma once
// The terminal side of order entry: whether standard input is a terminal, the yes/no
// question before anything is sent, and Ctrl-C while asking or waiting. Kept apart from
// the order logic so that another front end can bring its own way of asking.

#include <string>
#include <string_view>

#include "interrupt_scope.hpp"

namespace tollvane::cli {

bool stdin_is_terminal();

enum class Answer { Yes, No, Interrupted };

// Writes `question` to standard error and reads one line from standard input: "y" or
// "yes" (any case, blanks around ignored) is Yes; anything else, end of input or a read
// error is No; Ctrl-C is Interrupted.
Answer ask_yes_no(const std::string& question);

// Like ask_yes_no, but only `word` itself (any case, blanks around ignored) is Yes: for a
// step that must not be taken by a reflexive "y".
Answer ask_for_word(const std::string& question, std::string_view word);

// While it lives, Ctrl-C (SIGINT), SIGTERM and SIGHUP only set a flag that interrupted()
// reports, and they interrupt a blocking read; the previous handling comes back when it
// goes. A program stopped this way can still say whether it sent an order.
class InterruptGuard {
 public:
  [[nodiscard]] static bool interrupted();
  // The exit status of a program ended by the signal: 128 + its number (130 for Ctrl-C), as
  // the shell reports a program the signal killed.
  [[nodiscard]] static int exit_status();

 private:
  InterruptScope scope_;
};

}  // namespace tollvane::cli
