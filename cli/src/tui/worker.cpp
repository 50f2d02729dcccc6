#include "tui/worker.hpp"

#include <utility>

namespace tollvane::cli::tui {

Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() {
  stop();
}

void Worker::submit(std::function<void()> job) {
  jobs_.push(std::move(job));  // refused once stopping
}

void Worker::stop() {
  // Abandoning drops the queued jobs and refuses new ones; the end wakes the thread.
  jobs_.abandon();
  jobs_.end();
  if (thread_.joinable()) thread_.join();
}

void Worker::run() {
  while (auto job = jobs_.pop_wait()) (*job)();
}

}  // namespace tollvane::cli::tui
