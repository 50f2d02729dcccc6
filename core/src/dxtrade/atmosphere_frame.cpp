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

#include "dxtrade/atmosphere_frame.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dxtrade/envelope.hpp"
#include "dxtrade/handle_excerpt.hpp"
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

// Walks an envelope's brackets, minding strings and their escapes, one byte that may matter
// at a time (quotes, backslashes and brackets change anything, nothing else does).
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

#if defined(__SSE2__)
  // Takes a 64-byte block at `at` in one go, given where its quotes and brackets are (bit i
  // for byte at + i). Only for blocks without a backslash that start after any character a
  // backslash skips: then a byte lies inside a string exactly when an odd number of quotes
  // (counting from the string state before the block) stands at or before it, so the quotes
  // need no visit. Returns the index of the byte that closed the outermost bracket, if any.
  std::optional<std::size_t> take_block(std::size_t at, std::uint64_t quotes, std::uint64_t opens,
                                        std::uint64_t closes) {
    std::uint64_t inside = prefix_xor(quotes);
    if (in_string_) inside = ~inside;
    opens &= ~inside;
    closes &= ~inside;
    for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
      const int bit = __builtin_ctzll(brackets);
      if ((opens >> bit) & 1U) {
        ++depth_;
      } else if (--depth_ == 0) {
        return at + static_cast<std::size_t>(bit);
      }
    }
    // The last bit of `inside` tells whether the block ends inside a string.
    in_string_ = (inside >> 63) & 1U;
    return std::nullopt;
  }

  [[nodiscard]] bool can_take_block(std::size_t at) const {
    return at >= skip_to_;
  }
#endif

 private:
  // Bit i becomes the parity of bits 0..i.
  static std::uint64_t prefix_xor(std::uint64_t bits) {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
  }

  int depth_ = 0;
  bool in_string_ = false;
  std::size_t skip_to_ = 0;
};

#if defined(__SSE2__)
// Where the bytes that matter to BracketScan sit in 64 bytes, one bit per byte.
struct BlockMarks {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
};

BlockMarks marks_of(const char* block) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // With bit 5 set, "[" reads as "{" and "]" as "}"; no other byte does.
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  BlockMarks marks;
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    const __m128i folded = _mm_or_si128(bytes, bit5);
    const unsigned shift = 16 * part;
    auto bits = [&](__m128i hits) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << shift;
    };
    marks.quotes |= bits(_mm_cmpeq_epi8(bytes, quote));
    marks.backslashes |= bits(_mm_cmpeq_epi8(bytes, backslash));
    marks.opens |= bits(_mm_cmpeq_epi8(folded, open));
    marks.closes |= bits(_mm_cmpeq_epi8(folded, close));
  }
  return marks;
}
#endif

// Index just past the bracket that closes the one at `start`; npos when the frame ends first.
std::size_t end_of_json_value(std::string_view text, std::size_t start) {
  BracketScan scan;
  const char* const data = text.data();
  std::size_t i = start;
#if defined(__SSE2__)
  // Sixty-four bytes at a time; the last, shorter block is copied into zeroed room first
  // (a zero byte is none of the bytes that matter).
  constexpr std::size_t kBlock = 64;
  char tail[kBlock];
  for (; i < text.size(); i += kBlock) {
    const char* block = data + i;
    if (text.size() - i < kBlock) {
      const std::size_t left = text.size() - i;
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, left);
      block = tail;
    }
    const BlockMarks marks = marks_of(block);
    if (marks.backslashes == 0 && scan.can_take_block(i)) {
      if (auto closed = scan.take_block(i, marks.quotes, marks.opens, marks.closes)) return *closed + 1;
      continue;
    }
    // A backslash (or the byte one escapes) is in the block: visit its marks one by one.
    for (std::uint64_t hits = marks.quotes | marks.backslashes | marks.opens | marks.closes; hits != 0;
         hits &= hits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(hits));
      if (scan.take(at, data[at])) return at + 1;
    }
  }
  return std::string_view::npos;
#else
  for (; i < text.size(); ++i) {
    if (scan.take(i, data[i])) return i + 1;
  }
  return std::string_view::npos;
#endif
}

// Where a piece ends (the index of its closing "|" or the frame's end); `next` receives
// where the following piece starts.
struct PieceEnd {
  std::size_t end = 0;
  std::size_t next = 0;
};

// The end of a piece that holds no envelope: at the next "|" from `from`.
PieceEnd plain_end(std::string_view frame, std::size_t from) {
  const std::size_t bar = frame.find('|', from);
  const std::size_t end = bar == std::string_view::npos ? frame.size() : bar;
  return {end, end + 1};
}

// The end of an envelope's piece, given the index just past the envelope's closing brace.
PieceEnd end_after_envelope(std::string_view frame, std::size_t value_end) {
  std::size_t after = value_end;
  while (after < frame.size() && is_json_space(frame[after])) ++after;
  if (after == frame.size() || frame[after] == '|') return {after, after + 1};
  std::size_t digits_end = after;
  while (digits_end < frame.size() && is_digit(frame[digits_end])) ++digits_end;
  if (digits_end > after && (digits_end == frame.size() || frame[digits_end] == '|')) {
    return {after, after};  // the next message's length prefix
  }
  // Something else follows the envelope: keep it in the piece, whose decoding then fails.
  return plain_end(frame, value_end);
}

// The end of the piece starting at `start`, found by walking an envelope's brackets.
PieceEnd end_of_piece(std::string_view frame, std::size_t start) {
  if (frame[start] != '{') return plain_end(frame, start);
  const std::size_t value_end = end_of_json_value(frame, start);
  if (value_end == std::string_view::npos) return plain_end(frame, start);
  return end_after_envelope(frame, value_end);
}

// The length a piece of digits announces for the message after it, if it can be one.
std::optional<std::size_t> announced_length(std::string_view digits, std::size_t frame_size) {
  if (digits.size() > 9) return std::nullopt;
  std::size_t length = 0;
  for (char c : digits) length = length * 10 + static_cast<std::size_t>(c - '0');
  if (length == 0 || length > frame_size) return std::nullopt;
  return length;
}

AtmosphereFrame cut_frame(std::string_view frame, bool take_announced_lengths) {
  AtmosphereFrame out;
  std::size_t start = 0;
  std::optional<std::size_t> announced;  // by the length prefix just before the piece
  while (start < frame.size()) {
    // An envelope usually spans exactly the length its prefix announces. Taken at that
    // word, the envelope is decoded before its brackets are walked; when it decodes, it is
    // valid JSON, so the walk would have ended at the same brace and is not needed.
    std::optional<Result<DxTradeMessage>> message;
    PieceEnd piece_end;
    if (take_announced_lengths && announced && frame[start] == '{' && frame.size() - start >= *announced &&
        frame[start + *announced - 1] == '}') {
      piece_end = end_after_envelope(frame, start + *announced);
      message = decode_envelope_message(frame.substr(start, piece_end.end - start));
      if (!*message) {
        const PieceEnd walked = end_of_piece(frame, start);
        if (walked.end != piece_end.end) message.reset();  // another piece: decoded below
        piece_end = walked;
      }
    } else {
      piece_end = end_of_piece(frame, start);
    }
    const std::string_view piece = frame.substr(start, piece_end.end - start);
    start = piece_end.next;
    announced.reset();

    if (piece.empty()) continue;
    if (all_digits(piece)) {
      announced = announced_length(piece, frame.size());
      continue;
    }
    if (!out.tracking_id && is_tracking_id(piece)) {
      out.tracking_id = std::string(piece);
      continue;
    }
    if (!message) message = decode_envelope_message(piece);
    if (*message) {
      out.messages.push_back(std::move(**message));
    } else if (piece.front() == '{') {
      log::debug("[ws] Failed to parse envelope: {} | raw: {}\n", excerpt(message->error().message, 500),
                 excerpt(piece, FAILED_ENVELOPE_EXCERPT));
    } else {
      log::debug("[ws] Non-JSON frame part ({} chars): {}\n", piece.size(), excerpt(piece, NON_JSON_EXCERPT));
    }
  }
  return out;
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
  return cut_frame(frame, true);
}

AtmosphereFrame parse_atmosphere_frame_by_brackets(std::string_view frame) {
  return cut_frame(frame, false);
}

}  // namespace tollvane::dxtrade
