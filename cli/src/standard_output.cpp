#include "standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

#include "tollvane/log.hpp"

namespace tollvane::cli {

int finish_standard_output(int status) {
  std::cout.flush();
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  const int error = errno;
  if (!flush_failed && !std::ferror(stdout) && std::cout.good()) return status;
  // An earlier failed write may have left no errno behind.
  const std::string reason = error != 0 ? std::system_category().message(error) : "write error";
  log::line("Error writing to standard output: {}\n", reason);
  return status != 0 ? status : 1;
}

}  // namespace tollvane::cli
