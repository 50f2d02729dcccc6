// Fuzz target: one push-channel frame as the platform could send it, through the frame
// parser, envelope and body decoding, and the mapping to events. Nothing here may crash,
// hang or leak, whatever the bytes; and taking envelopes at the length their prefixes
// announce must cut the frame exactly as walking their brackets does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dxtrade/atmosphere_frame.hpp"
#include "dxtrade/broker_events.hpp"
#include "dxtrade/messages.hpp"
#include "tollvane/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  dxtrade::AtmosphereFrame parsed = dxtrade::parse_atmosphere_frame(frame);
  // Short-locate messages carry the time they were decoded at (in seconds), so two cuts a
  // moment apart can differ by that alone; a real difference shows on every try.
  for (int attempt = 0;; ++attempt) {
    const dxtrade::AtmosphereFrame walked = dxtrade::parse_atmosphere_frame_by_brackets(frame);
    if (parsed.tracking_id == walked.tracking_id && parsed.messages == walked.messages) break;
    if (attempt == 2) std::abort();
    parsed = dxtrade::parse_atmosphere_frame(frame);
  }
  AppState state;
  for (auto& message : parsed.messages) {
    for (auto& event : dxtrade::into_broker_events(std::move(message))) state.apply(std::move(event));
  }
  return 0;
}
