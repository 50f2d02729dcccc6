#pragma once
// Reports go to standard output; a report that could not be written (a full disk, a
// closed pipe, /dev/full) must not end as a success.

namespace tollvane::cli {

// Routes std::cout through a buffer of our own that writes to descriptor 1 and keeps the
// reason of the first failed write (a C stream forgets it: after its first error it drops
// the buffered text, and errno is soon overwritten). Line-buffered on a terminal, as the
// C stream is. Call once, before anything is written.
void install_standard_output();

// Flushes std::cout. When anything written to standard output was lost, writes "Error
// writing to standard output: {reason}" to standard error and returns 1 (or `status` when
// that already reports a failure); otherwise `status`.
int finish_standard_output(int status);

}  // namespace tollvane::cli
