#pragma once
// Replacing a file's contents so that a reader (or a crash) sees either the whole old
// file or the whole new one, never a truncated mix.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tollvane {

// Writes `contents` to a new file beside the target, flushes it to disk and renames it over
// the target. When `path` is a symbolic link, the link stays and the file it points to is
// replaced. An existing target's permission bits carry over to the new file; a new file
// gets 0666 minus the process's file-creation mask. The error is the OS's own text.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view contents);

}  // namespace tollvane
