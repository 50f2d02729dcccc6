#include "text/peer_text.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "text/common_escape.hpp"
#include "text/utf8.hpp"

namespace tollvane::text {
namespace {

// A peer can hand out many cookies; beyond this many remembered texts new ones are not
// kept (the list is searched for every excerpt).
constexpr std::size_t kMaxSecrets = 1024;

struct SecretList {
  std::mutex mutex;
  std::vector<std::string> texts;
};

SecretList& secrets() {
  static SecretList list;
  return list;
}

void add_secret(std::string text) {
  SecretList& list = secrets();
  std::lock_guard lock(list.mutex);
  if (list.texts.size() >= kMaxSecrets) return;
  if (std::find(list.texts.begin(), list.texts.end(), text) != list.texts.end()) return;
  list.texts.push_back(std::move(text));
}

// The spelling of `text` inside a JSON string, as a peer echoing a request body writes it.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (append_common_escape(out, c)) continue;
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Whether the well-formed character `ch` is a control character a terminal acts on;
// newline and tab count only when line breaks are not kept.
bool is_control(std::string_view ch, bool keep_line_breaks = true) {
  auto lead = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) {
    const bool line_break = lead == '\n' || lead == '\t';
    return (lead < 0x20 && !(line_break && keep_line_breaks)) || lead == 0x7F;
  }
  // U+0080..U+009F are C2 80..C2 9F.
  return ch.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
}

// One character as shown: control characters escaped, everything else as it is.
void append_shown(std::string& out, std::string_view ch, bool keep_line_breaks = true) {
  if (is_control(ch, keep_line_breaks)) {
    append_escaped(out, ch);
  } else {
    out += ch;
  }
}

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.empty()) return;
  add_secret(std::string(secret));
  if (std::string escaped = json_escaped(secret); escaped != secret) add_secret(std::move(escaped));
}

void remember_issued_secret(std::string_view value) {
  if (value.size() >= kMinIssuedSecretLength) remember_secret(value);
}

std::string peer_excerpt(std::string_view text, ExcerptOptions options,
                         std::span<const std::string_view> more_secrets) {
  std::vector<std::string> masked;
  {
    SecretList& list = secrets();
    std::lock_guard lock(list.mutex);
    masked = list.texts;
  }
  for (std::string_view secret : more_secrets) {
    if (!secret.empty()) masked.emplace_back(secret);
  }
  // The longest first, so a secret that contains another is masked whole.
  std::sort(masked.begin(), masked.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out;
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (chars == options.max_chars) {
      if (options.mark_cut) out += fmt::format("… ({} bytes)", text.size());
      break;
    }
    const std::string_view rest = text.substr(at);
    auto secret = std::find_if(masked.begin(), masked.end(),
                               [rest](const std::string& s) { return rest.starts_with(s); });
    if (secret != masked.end()) {
      out += "***";
      at += secret->size();
    } else if (std::size_t length = utf8_char_length(rest); length == 0) {
      append_escaped(out, rest.substr(0, 1));
      at += 1;
    } else {
      append_shown(out, rest.substr(0, length), options.keep_line_breaks);
      at += length;
    }
    ++chars;
  }
  return out;
}

std::string peer_field(std::string_view text) {
  return peer_excerpt(
      text, ExcerptOptions{.max_chars = kMaxFieldChars, .mark_cut = true, .keep_line_breaks = false});
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (std::size_t length = utf8_char_length(rest); length == 0) {
      append_escaped(out, rest.substr(0, 1));
      at += 1;
    } else {
      append_shown(out, rest.substr(0, length), /*keep_line_breaks=*/false);
      at += length;
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    std::size_t length = std::max<std::size_t>(utf8_char_length(rest), 1);
    append_shown(out, rest.substr(0, length));
    at += length;
  }
  return out;
}

}  // namespace tollvane::text
