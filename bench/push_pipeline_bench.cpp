// DXtrade push pipeline speed: one Atmosphere text frame as the reader thread gets it
// ("<length>|<envelope>") through frame parsing, the message model and the account state,
// against bare JSON parses of the same envelope (simdjson DOM with a reused parser, and
// nlohmann::json). Two streams: a quote-heavy one (QUOTE frames of one quote) and an
// order-heavy one (ORDERS frames of ten orders with one leg each). The frames are the
// files in bench/data/, which bench/node_json_parse.js parses too, so the figures compare
// the same bytes.
//
// bench/push_pipeline.py builds this in Release, runs it and sets its figures beside Node's
// JSON.parse.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "dxtrade/atmosphere_frame.hpp"
#include "dxtrade/broker_events.hpp"
#include "dxtrade/messages.hpp"
#include "tollvane/state.hpp"

namespace {

using namespace tollvane;
using namespace tollvane::dxtrade;

// The account the ORDERS frame names: made current, so its orders replace the state's
// order list instead of being held back for an account not yet announced.
constexpr std::string_view ORDERS_ACCOUNT = "1000482";

struct Stream {
  std::string frame;     // the whole text frame, length prefix included
  std::string envelope;  // the JSON envelope after the prefix
  std::int64_t items;    // quotes or orders per frame
  std::string problem;   // empty when the file is usable
};

Stream load_stream(const char* file_name, std::int64_t items) {
  Stream stream{{}, {}, items, {}};
  const std::filesystem::path path = std::filesystem::path(TOLLVANE_SOURCE_DIR) / "bench/data" / file_name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    stream.problem = "cannot read " + path.string();
    return stream;
  }
  std::ostringstream text;
  text << in.rdbuf();
  stream.frame = text.str();
  while (!stream.frame.empty() && (stream.frame.back() == '\n' || stream.frame.back() == '\r')) {
    stream.frame.pop_back();
  }
  const auto bar = stream.frame.find('|');
  if (bar == std::string::npos) {
    stream.problem = path.string() + " holds no length prefix";
    return stream;
  }
  stream.envelope = stream.frame.substr(bar + 1);
  if (stream.frame.substr(0, bar) != std::to_string(stream.envelope.size())) {
    stream.problem = path.string() + ": the length prefix does not match the envelope";
  }
  return stream;
}

const Stream& quote_stream() {
  static const Stream stream = load_stream("quote_frame.txt", 1);
  return stream;
}

const Stream& orders_stream() {
  static const Stream stream = load_stream("orders_frame.txt", 10);
  return stream;
}

AppState fresh_state() {
  AppState state;
  state.current_account = Account{std::string(ORDERS_ACCOUNT), {}, {}, {}, {}, {}};
  return state;
}

// One frame, as the reader thread handles it.
void feed(AppState& state, std::string_view frame) {
  AtmosphereFrame parsed = parse_atmosphere_frame(frame);
  for (auto& message : parsed.messages) {
    for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
  }
}

// A frame that decoded into Unhandled would make a fast and meaningless figure: check once
// that the frame's items reach the state.
std::string check_pipeline(const Stream& stream) {
  if (!stream.problem.empty()) return stream.problem;
  AppState state = fresh_state();
  feed(state, stream.frame);
  const auto reached = static_cast<std::int64_t>(state.quotes.size() + state.orders.size());
  if (reached != stream.items) {
    return "the frame gave " + std::to_string(reached) + " items instead of " + std::to_string(stream.items);
  }
  return "";
}

void BM_Pipeline(benchmark::State& bench, const Stream& (*stream_of)()) {
  const Stream& stream = stream_of();
  if (auto problem = check_pipeline(stream); !problem.empty()) {
    bench.SkipWithError(problem.c_str());
    return;
  }
  AppState state = fresh_state();
  for (auto _ : bench) {
    feed(state, stream.frame);
    benchmark::ClobberMemory();
  }
  bench.SetItemsProcessed(bench.iterations() * stream.items);
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.frame.size()));
}

// The first stage alone (frame cutting, JSON parse, envelope and body decoding), to show
// where the pipeline's time goes.
void BM_FrameToMessages(benchmark::State& bench, const Stream& (*stream_of)()) {
  const Stream& stream = stream_of();
  if (auto problem = check_pipeline(stream); !problem.empty()) {
    bench.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : bench) {
    AtmosphereFrame parsed = parse_atmosphere_frame(stream.frame);
    benchmark::DoNotOptimize(parsed);
  }
  bench.SetItemsProcessed(bench.iterations() * stream.items);
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.frame.size()));
}

void BM_SimdjsonDom(benchmark::State& bench, const Stream& (*stream_of)()) {
  const Stream& stream = stream_of();
  if (!stream.problem.empty()) {
    bench.SkipWithError(stream.problem.c_str());
    return;
  }
  const simdjson::padded_string padded(stream.envelope);
  simdjson::dom::parser parser;
  for (auto _ : bench) {
    simdjson::dom::element root;
    auto code = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(root);
  }
  bench.SetItemsProcessed(bench.iterations() * stream.items);
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.envelope.size()));
}

void BM_NlohmannParse(benchmark::State& bench, const Stream& (*stream_of)()) {
  const Stream& stream = stream_of();
  if (!stream.problem.empty()) {
    bench.SkipWithError(stream.problem.c_str());
    return;
  }
  for (auto _ : bench) {
    auto value = nlohmann::json::parse(stream.envelope, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  bench.SetItemsProcessed(bench.iterations() * stream.items);
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(stream.envelope.size()));
}

BENCHMARK_CAPTURE(BM_Pipeline, quote, quote_stream);
BENCHMARK_CAPTURE(BM_Pipeline, orders, orders_stream);
BENCHMARK_CAPTURE(BM_FrameToMessages, quote, quote_stream);
BENCHMARK_CAPTURE(BM_FrameToMessages, orders, orders_stream);
BENCHMARK_CAPTURE(BM_SimdjsonDom, quote, quote_stream);
BENCHMARK_CAPTURE(BM_SimdjsonDom, orders, orders_stream);
BENCHMARK_CAPTURE(BM_NlohmannParse, quote, quote_stream);
BENCHMARK_CAPTURE(BM_NlohmannParse, orders, orders_stream);

}  // namespace
