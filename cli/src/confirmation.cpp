/*
 * Asks the user a question on standard error and turns one line from standard input into yes, no
 * or interrupted. Both kinds of question share one reader, which holds an interrupt guard while it
 * waits, so a stop signal ends the question instead of the program.
 */
#include "confirmation.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>

#include <unistd.h>

namespace tollvane::cli {
namespace {

// The longest answer line kept; the rest of a longer line is read and dropped.
constexpr std::size_t kMaxAnswer = 64;

// The casts to unsigned char are needed: isspace and tolower are undefined for negative values,
// which a plain char holding a non-ASCII byte can have.
std::string trimmed_lower(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  return out;
}

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool InterruptGuard::interrupted() {
  return InterruptScope::fired();
}

int InterruptGuard::exit_status() {
  // With no signal noted it falls back to SIGINT, giving 128 + 2 = 130.
  return 128 + (InterruptScope::fired() ? InterruptScope::signal_number() : SIGINT);
}

namespace {

// Writes `question` to standard error and reads one answer line, trimmed and lower-cased;
// nothing on Ctrl-C.
std::optional<std::string> read_answer(const std::string& question) {
  // Must stand before the question is written, since starting the guard also clears any signal
  // noted earlier.
  InterruptGuard guard;
  std::cerr << question << std::flush;
  std::string line;
  while (true) {
    char c = 0;
    // Reading single bytes past the iostream buffer leaves whatever follows the newline for the
    // next question, and lets EINTR be seen here.
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) {
      if (InterruptGuard::interrupted()) {
        std::cerr << '\n';
        return std::nullopt;
      }
      // Another signal broke the read, so the same answer is read on.
      continue;
    }
    if (got <= 0 || c == '\n') break;
    if (line.size() < kMaxAnswer) line += c;
  }
  return trimmed_lower(line);
}

}  // namespace

Answer ask_yes_no(const std::string& question) {
  auto answer = read_answer(question);
  if (!answer) return Answer::Interrupted;
  return *answer == "y" || *answer == "yes" ? Answer::Yes : Answer::No;
}

Answer ask_for_word(const std::string& question, std::string_view word) {
  auto answer = read_answer(question);
  if (!answer) return Answer::Interrupted;
  // The word is normalised like the answer, so a caller may pass it in capitals.
  return *answer == trimmed_lower(std::string(word)) ? Answer::Yes : Answer::No;
}

}  // namespace tollvane::cli
