#pragma once
// Test isolation for anything that touches the credential store: the test process moves
// into a new user namespace, which comes with a fresh, empty user keyring, so no test can
// read or overwrite credentials that the real user keeps in the kernel keyring.

#include <fcntl.h>
#include <keyutils.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tollvane::testing {

namespace detail {
inline bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Empty on success, else why the namespace could not be entered.
inline std::string enter_user_namespace() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // The credential store's "auto" rule would pick a desktop Secret Service reachable over
  // the session bus; without its address only the private kernel keyring is in reach.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  key_serial_t outer_keyring = ::keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1);
  if (::unshare(CLONE_NEWUSER) != 0) return fmt::format("unshare(CLONE_NEWUSER): {}", std::strerror(errno));
  // Keep our own ids inside, so files we create stay ours.
  if (!write_proc_file("/proc/self/setgroups", "deny")) return "cannot write /proc/self/setgroups";
  if (!write_proc_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid))) return "cannot map uid";
  if (!write_proc_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) return "cannot map gid";
  // Proof of isolation: a different user keyring, and an empty one. (Kernels that kept one
  // user keyring per uid across namespaces would fail here instead of sharing the real one.)
  if (::keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) == outer_keyring) {
    return "the new namespace still sees the real user keyring";
  }
  if (::keyctl_search(KEY_SPEC_USER_KEYRING, "user", "tollvane:username", 0) >= 0 ||
      ::keyctl_search(KEY_SPEC_USER_KEYRING, "user", "tollvane:password", 0) >= 0) {
    return "the user keyring of the new namespace is not empty";
  }
  return {};
}
}  // namespace detail

// Enters the private keyring once per process; every later call reports the first outcome.
// A test must stop (ASSERT) when this fails rather than fall back to the real keyring.
inline ::testing::AssertionResult use_private_keyring() {
  static const std::string failure = detail::enter_user_namespace();
  if (failure.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cannot isolate the kernel keyring: " << failure;
}

}  // namespace tollvane::testing
