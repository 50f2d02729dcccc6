#include "tollvane/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "text/peer_text.hpp"
#include "text/utf8.hpp"

namespace tollvane::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;           // null: standard error
std::shared_ptr<const Sink> current_progress_sink;  // null: as the other lines
std::atomic<bool> quiet_mode{false};

std::shared_ptr<const Sink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

std::shared_ptr<const Sink> progress_sink() {
  std::lock_guard lock(sink_mutex);
  return current_progress_sink;
}

bool read_debug_switch() {
  const char* value = std::getenv("TOLLVANE_DEBUG");
  // Any value switches debug output on, as long as its bytes are shaped like UTF-8.
  return value != nullptr && is_valid_utf8(value, Utf8Rules::Structure);
}

}  // namespace

bool debug_enabled() {
  static const bool enabled = read_debug_switch();
  return enabled;
}

void set_sink(Sink new_sink) {
  auto replacement = new_sink ? std::make_shared<const Sink>(std::move(new_sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink.swap(replacement);
}

void set_progress_sink(Sink new_sink) {
  auto replacement = new_sink ? std::make_shared<const Sink>(std::move(new_sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_progress_sink.swap(replacement);
}

void set_quiet(bool quiet) {
  quiet_mode.store(quiet, std::memory_order_relaxed);
}

bool quiet() {
  return quiet_mode.load(std::memory_order_relaxed);
}

void write_progress(std::string_view raw) {
  if (auto redirected = progress_sink()) {
    (*redirected)(text::escape_controls(raw));
    return;
  }
  if (quiet()) return;
  write_stderr(raw);
}

void write_stderr(std::string_view raw) {
  // Lines quote names and texts that came from outside; none of them may reach the
  // terminal as a control sequence.
  const std::string safe = text::escape_controls(raw);
  std::string_view text = safe;
  if (auto redirected = sink()) {
    (*redirected)(text);
    return;
  }
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tollvane::log
