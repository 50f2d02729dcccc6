/*
 * Each constructor changes the process environment and its destructor undoes that, so nested
 * objects must end in reverse order.
 */
#include "scoped_env.hpp"

#include <time.h>

#include <cstdlib>
#include <utility>

namespace tollvane::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change; a variable set to "" is kept as an empty string, distinct from an
  // absent one.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTz::ScopedTz(const std::string& value) {
  tz_.emplace("TZ", value);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  tz_.reset();  // the old TZ first, then the C library rereads it
  ::tzset();
}

}  // namespace tollvane::test
