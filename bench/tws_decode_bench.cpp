// OPEN_ORDER decoding speed, in messages per second: the longest message of the TWS
// protocol (156 fields at server version 200), from the framed bytes on the wire to the
// decoded struct, and from the split fields alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/decode.hpp"
#include "tws/framing.hpp"

namespace {

using namespace tollvane::tws;

std::string open_order_payload() {
  const std::filesystem::path source = TOLLVANE_SOURCE_DIR;
  std::ifstream in(source / "tests/data/tws-vectors/incoming_synthetic_sv200.json");
  const auto file = nlohmann::json::parse(in);
  std::string payload;
  for (const auto& field : file.at("vectors").at(0).at("fields")) payload += field.get<std::string>() + '\0';
  return payload;
}

void BM_OpenOrderFromWireBytes(benchmark::State& state) {
  const std::string framed = frame(open_order_payload());
  // A batch of messages per feed, as the reader gets them from one socket read.
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += framed;
  FrameDecoder decoder;
  for (auto _ : state) {
    decoder.feed(batch);
    while (true) {
      auto payload = decoder.next();
      if (!payload || !*payload) break;
      auto fields = split_fields(**payload);
      auto message = decode_message(*fields, 200);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_OpenOrderFromWireBytes);

void BM_OpenOrderFromFields(benchmark::State& state) {
  const std::string payload = open_order_payload();
  const auto fields = split_fields(payload).value();
  for (auto _ : state) {
    auto message = decode_message(fields, 200);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenOrderFromFields);

}  // namespace
