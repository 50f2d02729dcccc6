// Cutting an Atmosphere text frame into its pieces.
//
// With message-size tracking on, the server writes every message as "<length>|<message>",
// and the first frame of a connection carries the connection's tracking id among further
// "|"-separated fields ("<length>|<tracking id>|<interval>|<padding>|"). Pieces are
// therefore separated by "|", with two exceptions that keep messages intact:
//   - a "|" inside a JSON string does not cut an envelope;
//   - when a second message follows an envelope in the same frame, its length prefix sits
//     right after the envelope's closing brace ("{...}27|{...}"); the envelope ends at
//     its brace and the digits are the next piece.
// Everything that is not a number, the tracking id or an envelope is dropped.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dxtrade/handle_excerpt.hpp"
#include "dxtrade/message_model.hpp"
#include "dxtrade/messages.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr std::size_t TRACKING_ID_LENGTH = 36;
constexpr std::size_t FAILED_ENVELOPE_EXCERPT = 300;
constexpr std::size_t NON_JSON_EXCERPT = 200;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view piece) {
  for (char c : piece) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_tracking_id(std::string_view piece) {
  if (piece.size() != TRACKING_ID_LENGTH) return false;
  for (char c : piece) {
    if (!(c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks an envelope's brackets, minding strings and their escapes. Only quotes,
// backslashes and brackets change anything, so the scan looks at nothing else: with SSE2 it
// finds them sixteen bytes at a time and visits only those (an envelope is mostly string
// text and numbers).
class BracketScan {
 public:
  // Takes one byte that may matter; true when it closed the outermost bracket.
  bool take(std::size_t at, char c) {
    if (at < skip_to_) return false;  // the character after a backslash in a string
    if (in_string_) {
      if (c == '\\') {
        skip_to_ = at + 2;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      return --depth_ == 0;
    }
    return false;
  }

 private:
  int depth_ = 0;
  bool in_string_ = false;
  std::size_t skip_to_ = 0;
};

// Index just past the bracket that closes the one at `start`; npos when the frame ends first.
std::size_t end_of_json_value(std::string_view text, std::size_t start) {
  BracketScan scan;
  const char* const data = text.data();
  std::size_t i = start;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = 16;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // With bit 5 set, "[" reads as "{" and "]" as "}"; no other byte does.
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (; i + kBlock <= text.size(); i += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i folded = _mm_or_si128(block, bit5);
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (scan.take(at, data[at])) return at + 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (scan.take(i, data[i])) return i + 1;
  }
  return std::string_view::npos;
}

// The end of the piece starting at `start` (the index of its closing "|" or the frame's end).
// `next` receives where the following piece starts.
std::size_t end_of_piece(std::string_view frame, std::size_t start, std::size_t& next) {
  auto plain_end = [&](std::size_t from) {
    std::size_t bar = frame.find('|', from);
    std::size_t end = bar == std::string_view::npos ? frame.size() : bar;
    next = end + 1;
    return end;
  };
  if (frame[start] != '{') return plain_end(start);

  const std::size_t value_end = end_of_json_value(frame, start);
  if (value_end == std::string_view::npos) return plain_end(start);
  std::size_t after = value_end;
  while (after < frame.size() && is_json_space(frame[after])) ++after;
  if (after == frame.size() || frame[after] == '|') {
    next = after + 1;
    return after;
  }
  std::size_t digits_end = after;
  while (digits_end < frame.size() && is_digit(frame[digits_end])) ++digits_end;
  if (digits_end > after && (digits_end == frame.size() || frame[digits_end] == '|')) {
    next = after;  // the next message's length prefix
    return after;
  }
  // Something else follows the envelope: keep it in the piece, whose decoding then fails.
  return plain_end(value_end);
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
  AtmosphereFrame out;
  std::size_t start = 0;
  while (start < frame.size()) {
    std::size_t next = 0;
    const std::size_t end = end_of_piece(frame, start, next);
    const std::string_view piece = frame.substr(start, end - start);
    start = next;

    if (piece.empty() || all_digits(piece)) continue;
    if (!out.tracking_id && is_tracking_id(piece)) {
      out.tracking_id = std::string(piece);
      continue;
    }
    auto message = decode_envelope_message(piece);
    if (message) {
      out.messages.push_back(std::move(*message));
    } else if (piece.front() == '{') {
      log::debug("[ws] Failed to parse envelope: {} | raw: {}\n", excerpt(message.error().message, 500),
                 excerpt(piece, FAILED_ENVELOPE_EXCERPT));
    } else {
      log::debug("[ws] Non-JSON frame part ({} chars): {}\n", piece.size(), excerpt(piece, NON_JSON_EXCERPT));
    }
  }
  return out;
}

}  // namespace tollvane::dxtrade
