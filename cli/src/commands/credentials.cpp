// login and logout: the DXtrade login name and password into and out of the credential
// store. The password is read from the terminal with echo off (or from standard input for
// scripts) and goes nowhere but the store; the configuration file is never written.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/credential_store.hpp"
#include "tollvane/diagnose.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

constexpr std::size_t MAX_SECRET_LENGTH = 4096;

// Fills `text` with zeros before it is dropped, so no copy of a secret stays in freed memory.
struct Wiped {
  std::string text;
  ~Wiped() { std::fill(text.begin(), text.end(), '\0'); }
};

// One line from `fd` without its line break, at most MAX_SECRET_LENGTH bytes.
struct ReadLine {
  enum class Outcome { Line, NoInput, TooLong };
  Outcome outcome = Outcome::NoInput;
  Wiped line;
};

ReadLine read_line(int fd) {
  ReadLine read;
  char c = 0;
  bool any = false;
  for (;;) {
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    if (c == '\n') break;
    if (read.line.text.size() >= MAX_SECRET_LENGTH) {
      read.outcome = ReadLine::Outcome::TooLong;
      return read;
    }
    read.line.text.push_back(c);
  }
  if (!any) return read;
  if (!read.line.text.empty() && read.line.text.back() == '\r') read.line.text.pop_back();
  read.outcome = ReadLine::Outcome::Line;
  return read;
}

// Why `read` cannot be stored as `what` ("password"), or nothing when it can. A NUL byte
// is refused: no login form can carry one, and C-string stores would cut the secret at it.
std::optional<std::string> refusal(const ReadLine& read, std::string_view what, std::string_view source) {
  switch (read.outcome) {
    case ReadLine::Outcome::NoInput:
      return fmt::format("no {} on {}", what, source);
    case ReadLine::Outcome::TooLong:
      return fmt::format("the {} on {} is longer than the limit of {} bytes; nothing was stored", what,
                         source, MAX_SECRET_LENGTH);
    case ReadLine::Outcome::Line:
      break;
  }
  if (read.line.text.find('\0') != std::string::npos) {
    return fmt::format("the {} holds a NUL byte, which no login form can carry; nothing was stored", what);
  }
  return std::nullopt;
}

// Reads the answer to `prompt` from the terminal, with echo off when `secret`. Echo goes off
// before the prompt shows: switching it (TCSAFLUSH) drops what was typed before, so a secret
// typed as soon as the prompt appeared would otherwise be echoed and then lost.
std::optional<ReadLine> ask_terminal(const char* prompt, bool secret) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios saved {};
  bool restore = false;
  if (secret && ::tcgetattr(fd, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    restore = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  (void)!::write(fd, prompt, std::strlen(prompt));
  auto answer = read_line(fd);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return answer;
}

Result<std::unique_ptr<CredentialStore>> store_of(const Config& config) {
  return open_credential_store(config.credentials.store);
}

std::string persistence_text(const CredentialStore& store) {
  return store.survives_reboot() ? "kept across reboots" : "lost at the next reboot";
}

// The trial login that comes before storing. A broker whose own application holds the login
// (Interactive Brokers: TWS / IB Gateway) has nothing to try.
LoginTrial try_login(const Config& config, const std::string& login, const std::string& password) {
  if (!rules_of(config.broker.broker_type).stored_login) {
    return {LoginTrial::Outcome::Unreachable, "TWS / IB Gateway holds the Interactive Brokers login"};
  }
  LoginTrial trial = try_dxtrade_login(config, login, password);
  if (trial.outcome == LoginTrial::Outcome::Unreachable)
    trial.detail = "platform unreachable (" + trial.detail + ")";
  return trial;
}

}  // namespace

int run_login(const Config& config, const CommandArgs& args, const GlobalOptions& options,
              std::ostream& out) {
  // The TWS API has no login of its own: TWS / IB Gateway is logged in, and a connection is
  // known by its client id. A login name and password stored for it would never be used.
  if (!rules_of(config.broker.broker_type).stored_login) {
    log::line(
        "login: Interactive Brokers takes no login name or password from this program: log in to TWS / IB "
        "Gateway itself (the connection uses gateway_address and client_id); nothing was stored\n");
    return 1;
  }
  auto store = store_of(config);
  if (!store) {
    log::line("login: no credential store: {}\n", store.error().message);
    return 1;
  }
  Wiped login;
  if (args.user) {
    login.text = *args.user;
  } else {
    auto asked = ask_terminal("Login name: ", false);
    if (!asked) {
      log::line("login: no terminal to ask the login name on; give it with --user NAME\n");
      return 1;
    }
    if (auto why = refusal(*asked, "login name", "the terminal")) {
      log::line("login: {}\n", *why);
      return 1;
    }
    login.text = std::move(asked->line.text);
  }
  if (login.text.empty()) {
    log::line("login: the login name is empty\n");
    return 1;
  }
  std::optional<ReadLine> password =
      args.password_stdin ? std::optional(read_line(STDIN_FILENO)) : ask_terminal("Password: ", true);
  if (!password) {
    log::write_stderr("login: no terminal to ask the password on; use --password-stdin\n");
    return 1;
  }
  if (auto why = refusal(*password, "password", args.password_stdin ? "standard input" : "the terminal")) {
    log::line("login: {}\n", *why);
    return 1;
  }
  if (password->line.text.empty()) {
    log::line("login: the password is empty; nothing was stored\n");
    return 1;
  }
  // Tried before anything is stored: a login name and password the platform refuses are
  // not kept, and whatever the store held before stays as it was.
  const LoginTrial trial = try_login(config, login.text, password->line.text);
  if (trial.outcome == LoginTrial::Outcome::Refused) {
    log::line("login: the platform refused the login ({}); nothing was stored\n", trial.detail);
    return 1;
  }
  if (auto stored = (*store)->write(CREDENTIAL_USERNAME, login.text); !stored) {
    log::line("login: could not store the login name in the {}: {}\n", (*store)->name(),
              stored.error().message);
    return 1;
  }
  if (auto stored = (*store)->write(CREDENTIAL_PASSWORD, password->line.text); !stored) {
    log::line("login: could not store the password in the {}: {}\n", (*store)->name(),
              stored.error().message);
    return 1;
  }
  const bool checked = trial.outcome == LoginTrial::Outcome::Accepted;
  if (options.json) {
    print_json({{"stored", true},
                {"store", (*store)->name()},
                {"survivesReboot", (*store)->survives_reboot()},
                {"checked", checked},
                {"check", checked ? "the platform accepted the login" : trial.detail}},
               out);
  } else {
    out << fmt::format("Stored the login name and password in the {} ({}).\n", (*store)->name(),
                       persistence_text(**store));
    out << (checked ? fmt::format("checked: {}\n", trial.detail)
                    : fmt::format("not checked: {}\n", trial.detail));
  }
  return 0;
}

int run_logout(const Config& config, const GlobalOptions& options, std::ostream& out) {
  auto store = store_of(config);
  if (!store) {
    log::line("logout: no credential store: {}\n", store.error().message);
    return 1;
  }
  int removed = 0;
  for (const char* name : {CREDENTIAL_USERNAME, CREDENTIAL_PASSWORD}) {
    auto gone = (*store)->remove(name);
    if (!gone) {
      log::line("logout: could not remove the {} from the {}: {}\n", name, (*store)->name(),
                gone.error().message);
      return 1;
    }
    removed += *gone ? 1 : 0;
  }
  if (options.json) {
    print_json({{"removed", removed}, {"store", (*store)->name()}}, out);
  } else if (removed == 0) {
    out << fmt::format("No credentials were stored in the {}.\n", (*store)->name());
  } else {
    out << fmt::format("Removed the stored login name and password from the {}.\n", (*store)->name());
  }
  return 0;
}

void hint_when_credentials_missing(const Config& config) {
  if (!rules_of(config.broker.broker_type).stored_login) return;
  auto store = store_of(config);
  if (!store) return;
  auto has_login = (*store)->contains(CREDENTIAL_USERNAME);
  auto has_password = (*store)->contains(CREDENTIAL_PASSWORD);
  if ((has_login && !*has_login) || (has_password && !*has_password)) {
    log::line("Run `tollvane-cli login` to store the login name and password.\n");
  }
}

}  // namespace tollvane::cli
