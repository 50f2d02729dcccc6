#pragma once
// A shared library opened at run time, for the libraries the program loads only when it
// first needs them (net/curl_library.hpp, store/secret_service/libsecret_library.hpp).

#include <dlfcn.h>

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tollvane::loader {

// Opens `soname` for good (its functions stay in use until the process ends); an error
// names the library and what the loader said. Lazy binding: a library (or one it depends
// on) that was not linked to bind everything at once has its calls resolved when first
// made, so only the functions used are looked up; libcurl's chain holds a few such.
inline std::expected<void*, std::string> open_library(const char* soname) {
  void* library = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (library != nullptr) return library;
  const char* why = ::dlerror();
  return std::unexpected(fmt::format("cannot load {}: {}", soname, why != nullptr ? why : "unknown error"));
}

// Looks `name` up in `library` and the libraries it depends on; the first name not found
// goes into `missing`.
template <typename Function>
void find_function(void* library, const char* name, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  if (out == nullptr && missing.empty()) missing = name;
}

// Opens `soname` and fills `table`, a struct of its functions, through
// `fill(library, missing)`, which calls find_function for each. The table is returned
// when the library opened and had every function; an error names the library and what
// the loader said, or the first function it lacks.
template <typename Table, typename Fill>
std::expected<const Table*, std::string> load_table(const char* soname, Table& table, Fill fill) {
  auto opened = open_library(soname);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string missing;
  fill(*opened, missing);
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", soname, missing));
  return &table;
}

}  // namespace tollvane::loader
