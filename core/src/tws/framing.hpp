#pragma once
// Message framing of the TWS API, as pure functions of bytes (no socket here): every
// message is a 4-byte big-endian payload length followed by the payload, and a text
// payload is a run of fields, each terminated by one NUL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/error.hpp"

namespace tollvane::tws {

// The payload prefixed with its length.
std::string frame(std::string_view payload);

// Cuts a byte stream into payloads. Bytes go in as they arrive from the socket, in pieces
// of any size; complete payloads come out in order.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);

  // The next complete payload, or nothing while its bytes are still missing. A length
  // prefix above MAX_MESSAGE_LENGTH is an error, after which the stream cannot be trusted:
  // the caller must stop reading it.
  Result<std::optional<std::string>> next();
  // The same without a copy: a view of the payload inside the decoder's buffer, valid
  // until the next call of feed, next, next_view or take_buffered.
  Result<std::optional<std::string_view>> next_view();

  // Bytes received but not yet handed out.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }
  // Hands the buffered bytes over (used when the handshake reader passes the stream on).
  std::string take_buffered();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The fields of a text payload, as views into it. A payload that is empty or whose last
// field lacks its NUL is malformed.
Result<std::vector<std::string_view>> split_fields(std::string_view payload);
// The same into `fields` (which then holds exactly this payload's fields), whose capacity
// a reader reuses from message to message; on an error `fields` is left empty.
Result<void> split_fields_into(std::string_view payload, std::vector<std::string_view>& fields);

}  // namespace tollvane::tws
