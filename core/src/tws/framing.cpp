#include "tws/framing.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "tws/errors.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

std::string frame(std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::string framed;
  framed.reserve(4 + payload.size());
  framed.push_back(static_cast<char>((length >> 24) & 0xFF));
  framed.push_back(static_cast<char>((length >> 16) & 0xFF));
  framed.push_back(static_cast<char>((length >> 8) & 0xFF));
  framed.push_back(static_cast<char>(length & 0xFF));
  framed.append(payload);
  return framed;
}

void FrameDecoder::feed(std::string_view bytes) {
  // Drop what was handed out before growing, so the buffer stays as small as the backlog.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>> FrameDecoder::next() {
  auto payload = next_view();
  if (!payload) return fail(std::move(payload.error()));
  if (!*payload) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**payload));
}

Result<std::optional<std::string_view>> FrameDecoder::next_view() {
  if (start_ > 0 && start_ == buffer_.size()) {
    // Everything was handed out: the views given so far are dead by contract.
    buffer_.clear();
    start_ = 0;
  }
  if (buffered() < 4) return std::optional<std::string_view>();
  const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const uint32_t length =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  if (length > MAX_MESSAGE_LENGTH) {
    return fail(
        protocol_error(fmt::format("the gateway announced a message of {} bytes, over the limit of {} bytes",
                                   length, MAX_MESSAGE_LENGTH)));
  }
  if (buffered() - 4 < length) return std::optional<std::string_view>();
  const std::string_view payload(buffer_.data() + start_ + 4, length);
  start_ += 4 + length;
  return std::optional<std::string_view>(payload);
}

std::string FrameDecoder::take_buffered() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  return rest;
}

Result<std::vector<std::string_view>> split_fields(std::string_view payload) {
  std::vector<std::string_view> fields;
  auto split = split_fields_into(payload, fields);
  if (!split) return fail(std::move(split.error()));
  return fields;
}

Result<void> split_fields_into(std::string_view payload, std::vector<std::string_view>& fields) {
  if (payload.empty() || payload.back() != '\0') {
    fields.clear();
    return fail(
        protocol_error(payload.empty() ? "empty message" : "message does not end with a field terminator"));
  }
  // Most fields are a few bytes long, so the terminators are found sixteen bytes at a time
  // (SSE2) rather than with one memchr call per field. A first pass counts them, so the
  // list is sized once (the entries of the previous message are overwritten, not cleared
  // and rebuilt); the second writes each field through a plain pointer. The payload ends
  // with a NUL, so every field is closed.
  const char* const data = payload.data();
  const std::size_t size = payload.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = 16;
  const __m128i nul = _mm_setzero_si128();
  // A NUL byte compares as 0xFF (-1), so subtracting the comparison adds one to that
  // byte's counter; the sixteen counters are summed before any of them can wrap.
  constexpr std::size_t kBlocksPerSum = 255;
  while (i + kBlock <= size) {
    __m128i counters = _mm_setzero_si128();
    for (std::size_t blocks = 0; blocks < kBlocksPerSum && i + kBlock <= size; ++blocks, i += kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, nul));
    }
    const __m128i sums = _mm_sad_epu8(counters, nul);  // two sums of eight counters each
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < size; ++i) count += data[i] == '\0' ? 1 : 0;
  fields.resize(count);

  std::string_view* out = fields.data();
  const char* field_start = data;
  i = 0;
#if defined(__SSE2__)
  for (; i + kBlock <= size; i += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, nul))); mask != 0;
         mask &= mask - 1) {
      const char* at = data + i + static_cast<std::size_t>(__builtin_ctz(mask));
      *out++ = std::string_view(field_start, static_cast<std::size_t>(at - field_start));
      field_start = at + 1;
    }
  }
#endif
  for (; i < size; ++i) {
    if (data[i] != '\0') continue;
    *out++ = std::string_view(field_start, static_cast<std::size_t>(data + i - field_start));
    field_start = data + i + 1;
  }
  return {};
}

}  // namespace tollvane::tws
