#include "tws/framing.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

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
        Error::config(fmt::format("the gateway announced a message of {} bytes, over the limit of {} bytes",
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
  fields.clear();
  if (payload.empty()) return fail(Error::config("empty message"));
  if (payload.back() != '\0') return fail(Error::config("message does not end with a field terminator"));
  // Most fields are a few bytes long, so the terminators are found sixteen bytes at a time
  // (SSE2) rather than with one memchr call per field. The payload ends with a NUL, so
  // every field is closed.
  const char* const data = payload.data();
  std::size_t field_start = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = 16;
  const __m128i nul = _mm_setzero_si128();
  for (; i + kBlock <= payload.size(); i += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, nul)));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      fields.emplace_back(data + field_start, at - field_start);
      field_start = at + 1;
    }
  }
#endif
  for (; i < payload.size(); ++i) {
    if (data[i] != '\0') continue;
    fields.emplace_back(data + field_start, i - field_start);
    field_start = i + 1;
  }
  return {};
}

}  // namespace tollvane::tws
