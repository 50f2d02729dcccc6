/*
 * Installs a sink that appends each line to a mutex-guarded buffer, which the reading methods copy
 * or empty.
 */
#include "log_capture.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "tollvane/log.hpp"

namespace tollvane::test {

struct LogCapture::Lines {
  std::mutex mutex;
  std::string text;
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()) {
  log::set_sink([lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->text.append(line);
  });
}

LogCapture::~LogCapture() {
  if (active_) log::set_sink({});
}

std::string LogCapture::text() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->text;
}

std::string LogCapture::take() {
  std::lock_guard lock(lines_->mutex);
  // Reads and clears under one lock, so no line is lost in between.
  return std::exchange(lines_->text, {});
}

std::string LogCapture::stop() {
  if (active_) log::set_sink({});
  // Keeps the destructor from removing a sink installed after stop().
  active_ = false;
  return take();
}

}  // namespace tollvane::test
