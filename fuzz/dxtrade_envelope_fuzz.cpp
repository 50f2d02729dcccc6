// Fuzz target: the text of one JSON envelope of the push channel, decoded into its message
// body and mapped to events applied to the state, without the frame parser in front (so the
// input is the envelope itself, as the frame parser hands it on). Whatever the quick reader
// of plain QUOTE envelopes accepts, the general decoder must decode to the same message; and
// whatever order of a body the one-pass order reader takes, the member-by-member reader
// must read to the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dxtrade/broker_events.hpp"
#include "dxtrade/envelope.hpp"
#include "dxtrade/messages.hpp"
#include "dxtrade/quote_envelope.hpp"
#include "json/decode.hpp"
#include "records/json_forms.hpp"
#include "tollvane/state.hpp"

namespace {

void check_order_readers(std::string_view envelope) {
  using namespace tollvane;
  (void)json::decode_text(envelope, [](json::Element root) -> Result<bool> {
    auto body = json::last_member(root, "body");
    simdjson::dom::array orders;
    if (!body || body->get(orders) != simdjson::SUCCESS) return false;
    for (json::Element item : orders) {
      Order quick;
      std::optional<json::Element> instruments;
      if (!json::read_plain_order(item, quick, instruments)) continue;
      auto general = json::decode_order(item);
      if (!general || *general != quick) std::abort();
      if (instruments.has_value() != quick.instruments.has_value()) std::abort();
    }
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane;
  const std::string_view envelope(reinterpret_cast<const char*>(data), size);
  if (auto quick = dxtrade::read_plain_quote_envelope(envelope)) {
    auto general = dxtrade::decode_envelope_message_in_full(envelope);
    if (!general || *general != dxtrade::DxTradeMessage{*quick}) std::abort();
  }
  check_order_readers(envelope);
  auto message = dxtrade::decode_envelope_message(envelope);
  if (!message) return 0;
  AppState state;
  for (auto& event : dxtrade::into_broker_events(std::move(*message))) state.apply(std::move(event));
  return 0;
}
