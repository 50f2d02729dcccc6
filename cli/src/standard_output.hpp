#pragma once
// Reports go to standard output; a report that could not be written (a full disk, a
// closed pipe, /dev/full) must not end as a success.

namespace tollvane::cli {

// Flushes std::cout and the C stream under it. When anything written to standard output
// was lost, writes "Error writing to standard output: {reason}" to standard error and
// returns 1 (or `status` when that already reports a failure); otherwise `status`.
int finish_standard_output(int status);

}  // namespace tollvane::cli
