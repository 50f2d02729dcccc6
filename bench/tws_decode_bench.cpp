// TWS decoding speed, in messages per second, at server version 200: OPEN_ORDER (the
// longest message of the protocol, 156 fields) and the other messages a session sees
// most (ORDER_STATUS, POSITION_DATA, ACCOUNT_SUMMARY), from the framed bytes on the wire to
// the decoded struct, as the client's reader does it (a view of each payload in the frame
// buffer, its fields split into a list reused from message to message); and OPEN_ORDER
// from the split fields alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/decode.hpp"
#include "tws/framing.hpp"

namespace {

using namespace tollvane::tws;

constexpr int SERVER_VERSION = 200;
constexpr int MESSAGES_PER_FEED = 64;

// The payload of the vector named `id` in one of the reference vector files.
std::string payload_of(const char* file_name, std::string_view id) {
  const std::filesystem::path source = TOLLVANE_SOURCE_DIR;
  std::ifstream in(source / "tests/data/tws-vectors" / file_name);
  const auto file = nlohmann::json::parse(in);
  for (const auto& vector : file.at("vectors")) {
    if (vector.at("id").get<std::string>() != id) continue;
    std::string payload;
    for (const auto& field : vector.at("fields")) payload += field.get<std::string>() + '\0';
    return payload;
  }
  return "";
}

std::string open_order_payload() {
  return payload_of("incoming_synthetic_sv200.json", "open_order_aapl_mkt_presubmitted_sv200_synthetic");
}

void from_wire_bytes(benchmark::State& state, const std::string& payload) {
  if (payload.empty()) {
    state.SkipWithError("the message's vector is missing");
    return;
  }
  {
    auto fields = split_fields(payload);
    auto decoded = decode_message(*fields, SERVER_VERSION);
    if (!decoded || !*decoded) {
      state.SkipWithError("the message does not decode");
      return;
    }
  }
  const std::string framed = frame(payload);
  // A batch of messages per feed, as the reader gets them from one socket read.
  std::string batch;
  for (int i = 0; i < MESSAGES_PER_FEED; ++i) batch += framed;
  FrameDecoder decoder;
  std::vector<std::string_view> fields;
  for (auto _ : state) {
    decoder.feed(batch);
    while (true) {
      auto payload_view = decoder.next_view();
      if (!payload_view || !*payload_view) break;
      if (!split_fields_into(**payload_view, fields)) break;
      auto message = decode_message(fields, SERVER_VERSION);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(state.iterations() * MESSAGES_PER_FEED);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}

void BM_OpenOrderFromWireBytes(benchmark::State& state) {
  from_wire_bytes(state, open_order_payload());
}
BENCHMARK(BM_OpenOrderFromWireBytes);

void BM_OrderStatusFromWireBytes(benchmark::State& state) {
  from_wire_bytes(state, payload_of("incoming_fixtures.json", "order_status_filled_sv173"));
}
BENCHMARK(BM_OrderStatusFromWireBytes);

void BM_PositionFromWireBytes(benchmark::State& state) {
  from_wire_bytes(state, payload_of("incoming_fixtures.json", "position_tsla"));
}
BENCHMARK(BM_PositionFromWireBytes);

void BM_AccountSummaryFromWireBytes(benchmark::State& state) {
  from_wire_bytes(state, payload_of("incoming_fixtures.json", "account_summary_accounttype"));
}
BENCHMARK(BM_AccountSummaryFromWireBytes);

void BM_OpenOrderFromFields(benchmark::State& state) {
  const std::string payload = open_order_payload();
  const auto fields = split_fields(payload).value();
  for (auto _ : state) {
    auto message = decode_message(fields, SERVER_VERSION);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenOrderFromFields);

}  // namespace
