#pragma once
// Environment variables changed for one test and put back afterwards.

#include <optional>
#include <string>

namespace tollvane::test {

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object,
// then restores the value it had before (or its absence).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets TZ for the lifetime of the object. The C library reads TZ only when tzset() runs
// (localtime_r does not call it), so both the change and the restore call it.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& value);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace tollvane::test
