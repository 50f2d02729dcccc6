#include "tollvane/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <string>

#include "text/peer_text.hpp"

namespace tollvane::log {
namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (lead < 0x80) {
      extra = 0;
    } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;  // null: standard error

std::shared_ptr<const Sink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

bool read_debug_switch() {
  const char* value = std::getenv("TOLLVANE_DEBUG");
  return value != nullptr && is_valid_utf8(value);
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
