/*
 * Runs the client side of a TWS API connection over one socket. connect sends the greeting, reads
 * the server's hello on the calling thread, then starts a reader thread that decodes messages and
 * hands them to the shared Session. Requests open a queue in that Session before they are sent,
 * and the answers come back through a Subscription on that queue. Streaming calls give the
 * Subscription to the caller, while single-answer calls wait on it themselves. The reader must run
 * before start_api, whose confirmation arrives through the same queues.
 */
#include "tws/client.hpp"

#include <fmt/format.h>

#include "text/peer_text.hpp"
#include "tollvane/log.hpp"
#include "tws/decode.hpp"
#include "tws/encode_market_data.hpp"
#include "tws/errors.hpp"
#include "tws/framing.hpp"
#include "tws/handshake.hpp"
#include "tws/session.hpp"

namespace tollvane::tws {
namespace {

using detail::Route;
using detail::Session;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Prefers the error that ended the queue. A caller that waits with a limit must test
// NoItem::empty() first, or its time-out would be reported here as a lost connection.
Error closed_before_answer(const NoItem& why) {
  if (why.error) return *why.error;
  return connect_error("the request ended without an answer from the gateway");
}

// Reads the server's answer to the greeting. Bytes after it belong to the session.
struct Handshake {
  ServerHello hello;
  // These bytes have already left the socket, so read_loop has to be given them or the messages
  // they begin would be lost.
  std::string rest;
};

// The deadline is fixed once for the whole exchange, so a gateway that sends a few bytes at a time
// cannot stretch the wait. Messages already buffered are used up before the socket is waited on
// again.
Result<Handshake> read_handshake(const Socket& socket, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  FrameDecoder decoder;
  char buffer[4096];
  while (true) {
    while (true) {
      auto payload = decoder.next();
      if (!payload) return fail(payload.error());
      // An empty result means that no complete message is buffered yet, so more bytes are needed.
      if (!*payload) break;
      // A message that cannot be split is skipped like one that is not a hello; a hello that
      // cannot be read ends the handshake.
      auto fields = split_fields(**payload);
      if (fields && looks_like_server_hello(*fields)) {
        auto hello = read_server_hello(*fields);
        if (!hello) return fail(hello.error());
        return Handshake{*hello, decoder.take_buffered()};
      }
      log::debug("[tws] skipped a message that came before the server version\n");
    }
    auto readable = socket.wait_readable(left_until(deadline));
    if (!readable) return fail(readable.error());
    if (!*readable) {
      return fail(timeout_error(
          fmt::format("the gateway did not answer the API handshake within {} ms", timeout.count())));
    }
    auto got = socket.receive(buffer, sizeof buffer);
    if (!got) return fail(connect_error("connection reset during the API handshake: " + got.error().message));
    if (*got == 0) {
      return fail(connect_error(
          "connection reset by the gateway during the API handshake (it closed the socket before sending its "
          "server version)"));
    }
    decoder.feed({buffer, *got});
  }
}

// `fields` is the reader's scratch list, reused from message to message.
void handle_payload(Session& session, std::string_view payload, std::vector<std::string_view>& fields) {
  // A message that cannot be split or decoded is reported to the session, and read_loop goes on
  // with the next one: the framing still tells where that one starts. This differs from a framing
  // error, which ends the loop.
  if (auto split = split_fields_into(payload, fields); !split) {
    session.report_malformed({}, split.error());
    return;
  }
  auto message = decode_message(fields, session.server_version());
  // Three outcomes: an error, an empty optional for a message id this client does not use, or a
  // message to route.
  if (!message) {
    session.report_malformed(fields, message.error());
  } else if (!*message) {
    log::debug("[tws] skipped message id {:?} (not used here)\n", fields[0]);
  } else {
    session.dispatch(std::move(**message));
  }
}

// The reader thread: cuts the byte stream into messages and routes them until the socket
// ends (the client's shutdown, the gateway closing, or a stream that cannot be trusted).
void read_loop(std::shared_ptr<Session> session, std::string early_bytes) {
  FrameDecoder decoder;
  // The bytes that arrived behind the hello come first in the stream, so they are fed before
  // anything is received.
  decoder.feed(early_bytes);
  std::vector<char> buffer(64 * 1024);
  std::vector<std::string_view> fields;
  while (true) {
    while (true) {
      auto payload = decoder.next_view();
      // Once the framing is broken, the start of the next message is unknown, so the session is
      // closed instead of resuming at a guess.
      if (!payload) {
        session->close(protocol_error(payload.error().message + "; connection closed"));
        return;
      }
      if (!*payload) break;
      handle_payload(*session, **payload, fields);
    }
    auto got = session->socket().receive(buffer.data(), buffer.size());
    if (!got) {
      session->close(connect_error("connection to the gateway lost: " + got.error().message));
      return;
    }
    // Zero bytes without an error is the peer's orderly close of the stream.
    if (*got == 0) {
      session->close(connect_error("the gateway closed the connection"));
      return;
    }
    decoder.feed({buffer.data(), *got});
  }
}

}  // namespace

// Whole seconds are shown as seconds: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Client::Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// The close comes first because the reader may be blocked in receive; joining before it would wait
// for the gateway to send or hang up. The join is needed because destroying a joinable std::thread
// terminates the program.
Client::~Client() {
  session_->close(std::nullopt);
  if (reader_.joinable()) reader_.join();
}

// connect_timeout applies separately to the socket connect, the handshake and the API start, so a
// limit of 5 s can add up to about 15 s.
Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int32_t client_id,
                                                const ClientOptions& options) {
  auto target = parse_host_port(address);
  if (!target) return fail(target.error());
  auto socket = Socket::connect(*target, options.connect_timeout);
  if (!socket) return fail(socket.error());
  if (auto sent = socket->send_all(client_greeting(options.connect_options)); !sent)
    return fail(sent.error());
  auto handshake = read_handshake(*socket, options.connect_timeout);
  if (!handshake) return fail(handshake.error());
  log::debug("[tws] server version {}, connection time {}\n", handshake->hello.server_version,
             handshake->hello.connection_time);

  auto session = std::make_shared<Session>(std::move(*socket), handshake->hello.server_version,
                                           std::move(handshake->hello.connection_time), client_id,
                                           Pacer(options.max_messages_per_window, options.pacing_window));
  // The client owns the session before the thread starts, so when start_api fails, releasing the
  // client closes the session and joins the reader.
  std::shared_ptr<Client> client(new Client(session));
  client->reader_ = std::thread(read_loop, session, std::move(handshake->rest));
  if (auto started = client->start_api(options); !started) return fail(started.error());
  return client;
}

Result<void> Client::start_api(const ClientOptions& options) {
  // The session is ready once the gateway has sent the next valid order id; a session
  // error before that (a client id already in use, say) is the failure of the connect.
  const Route route{Route::Kind::Startup, -1};
  // Opened before the request is sent, so the confirmation finds a queue however fast it comes.
  auto queue = session_->open(route);
  if (!queue) return fail(queue.error());
  Subscription startup(session_, route, *queue);
  if (auto sent = session_->send(encode_start_api(client_id(), options.optional_capabilities)); !sent) {
    return fail(sent.error());
  }
  const auto deadline = Clock::now() + options.connect_timeout;
  while (true) {
    auto item = startup.next_for(left_until(deadline));
    if (!item) {
      // Empty means that the time ran out; otherwise the session ended, and its reason goes into
      // the message.
      if (item.error().empty()) {
        return fail(timeout_error(
            fmt::format("the gateway did not confirm the API start within {} ms (no next valid order id)",
                        options.connect_timeout.count())));
      }
      return fail(connect_error("connection reset while starting the API: " +
                                closed_before_answer(item.error()).message));
    }
    if (std::holds_alternative<NextValidId>(*item)) return {};
    // Notices and other items are passed over and do not extend the deadline. The gateway's text
    // is masked, escaped and cut by peer_excerpt before it enters the error.
    if (const auto* error = std::get_if<ErrorMessage>(&*item); error && !error->is_notice()) {
      return fail(
          refused_error(fmt::format("TWS error {}: {}", error->code, text::peer_excerpt(error->text))));
    }
  }
}

int Client::server_version() const {
  return session_->server_version();
}
const std::string& Client::connection_time() const {
  return session_->connection_time();
}
int32_t Client::client_id() const {
  return session_->client_id();
}
bool Client::is_open() const {
  return !session_->closed();
}
// Does not wait for the reader thread; the destructor joins it.
void Client::close() {
  session_->close(std::nullopt);
}
int32_t Client::next_order_id() {
  return session_->take_order_id();
}

// Takes the encoder's Result as it is, so an encoding failure comes back before a queue is opened.
// The route is opened before sending so that a quick answer has somewhere to go. Its number is the
// request or order id the answer is matched by, or -1 where the request has none.
Result<Subscription> Client::subscribe(const Route& route, const Result<std::string>& request) {
  if (!request) return fail(request.error());  // nothing registered, nothing to cancel
  auto queue = session_->open(route);
  if (!queue) return fail(queue.error());
  Subscription subscription(session_, route, *queue);
  if (auto sent = session_->send(request); !sent) return fail(sent.error());
  return subscription;
}

// Has no time limit: it waits until the id arrives or the queue ends.
Result<int32_t> Client::request_ids() {
  auto subscription = subscribe({Route::Kind::NextValidId, -1}, encode_req_ids(1));
  if (!subscription) return fail(subscription.error());
  while (true) {
    auto item = subscription->next();
    if (!item) return fail(closed_before_answer(item.error()));
    if (const auto* next = std::get_if<NextValidId>(&*item)) return next->order_id;
  }
}

// Without time_limit it waits until the answer comes or the queue ends. With one, the deadline is
// set after the request is sent and is shared by all the waits.
Result<std::vector<std::string>> Client::managed_accounts(
    std::optional<std::chrono::milliseconds> time_limit) {
  auto subscription = subscribe({Route::Kind::ManagedAccounts, -1}, encode_req_managed_accounts());
  if (!subscription) return fail(subscription.error());
  const auto deadline = time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
  while (true) {
    auto item = deadline ? subscription->next_for(left_until(*deadline)) : subscription->next();
    if (!item && item.error().empty()) {
      return fail(timeout_error(
          fmt::format("no reply to the managed accounts request within {}", describe_limit(*time_limit))));
    }
    if (!item) return fail(closed_before_answer(item.error()));
    if (auto* accounts = std::get_if<ManagedAccounts>(&*item)) return std::move(accounts->accounts);
  }
}

// The same fresh id goes into the route and the request, which ties the replies to this
// subscription.
Result<Subscription> Client::account_summary(std::string_view group, std::string_view tags) {
  const int32_t id = session_->allocate_request_id();
  return subscribe({Route::Kind::AccountSummary, id}, encode_req_account_summary(id, group, tags));
}

Result<Subscription> Client::positions() {
  return subscribe({Route::Kind::Positions, -1}, encode_req_positions());
}

Result<Subscription> Client::all_open_orders() {
  return subscribe({Route::Kind::OpenOrders, -1}, encode_req_all_open_orders());
}

Result<Subscription> Client::pnl(std::string_view account, std::string_view model_code) {
  const int32_t id = session_->allocate_request_id();
  return subscribe({Route::Kind::Pnl, id}, encode_req_pnl(id, account, model_code));
}

// Sends nothing; it only opens the queue.
Result<Subscription> Client::order_updates() {
  const Route route{Route::Kind::OrderUpdates, -1};
  auto queue = session_->open(route);
  if (!queue) return fail(queue.error());
  return Subscription(session_, route, *queue);
}

// Success means that the session accepted the request for sending, not that the broker took the
// order. No queue is opened here, so the outcome has to be followed elsewhere, as through
// order_updates.
Result<void> Client::place_order(int32_t order_id, const Contract& contract, const Order& order) {
  return session_->send(encode_place_order(server_version(), order_id, contract, order));
}

// Routed by the order's own id: cancelling order 42 listens on {OrderCancel, 42}.
Result<Subscription> Client::cancel_order(int32_t order_id, const OrderCancel& cancel) {
  return subscribe({Route::Kind::OrderCancel, order_id},
                   encode_cancel_order(server_version(), order_id, cancel));
}

Result<void> Client::global_cancel(const OrderCancel& cancel) {
  return session_->send(encode_req_global_cancel(server_version(), cancel));
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  const int32_t id = session_->allocate_request_id();
  auto subscription = subscribe({Route::Kind::Request, id}, encode_req_matching_symbols(id, pattern));
  if (!subscription) return fail(subscription.error());
  while (true) {
    auto item = subscription->next();
    if (!item) return fail(closed_before_answer(item.error()));
    if (auto* samples = std::get_if<SymbolSamples>(&*item)) return std::move(samples->descriptions);
  }
}

// Gathers one entry per ContractData until ContractDataEnd. An end with no data before it gives an
// empty list, while a queue that ends early gives an error and drops the entries gathered so far.
Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  const int32_t id = session_->allocate_request_id();
  auto subscription =
      subscribe({Route::Kind::Request, id}, encode_req_contract_data(server_version(), id, contract));
  if (!subscription) return fail(subscription.error());
  std::vector<ContractDetails> details;
  while (true) {
    auto item = subscription->next();
    if (!item) return fail(closed_before_answer(item.error()));
    if (auto* data = std::get_if<ContractData>(&*item)) details.push_back(std::move(data->details));
    if (std::holds_alternative<ContractDataEnd>(*item)) return details;
  }
}

Result<Subscription> Client::executions(const ExecutionFilter& filter) {
  const int32_t id = session_->allocate_request_id();
  return subscribe({Route::Kind::Executions, id}, encode_req_executions(server_version(), id, filter));
}

// One queue serves many market data requests. Each takes an id from new_request_id, and
// request_market_data registers that id with the session.
Result<Subscription> Client::market_data_feed() {
  const Route route{Route::Kind::MarketDataFeed, -1};
  auto queue = session_->open(route);
  if (!queue) return fail(queue.error());
  return Subscription(session_, route, *queue);
}

int32_t Client::new_request_id() {
  return session_->allocate_request_id();
}

Result<void> Client::request_market_data(int32_t id, const Contract& contract, std::string_view generic_ticks,
                                         bool snapshot) {
  // Encoded before the id is registered, so a request that cannot be encoded leaves nothing to
  // undo.
  auto request = encode_req_mkt_data(id, contract, generic_ticks, snapshot);
  if (!request) return fail(request.error());
  // Registered first, so that no early answer can miss the feed.
  session_->add_market_data_id(id);
  // A request that was not sent must not leave its id registered.
  if (auto sent = session_->send(request); !sent) {
    session_->remove_market_data_id(id);
    return fail(sent.error());
  }
  return {};
}

// The id is removed before the cancel is sent, and stays removed even if sending fails.
Result<void> Client::cancel_market_data(int32_t req_id) {
  session_->remove_market_data_id(req_id);
  return session_->send(encode_cancel_mkt_data(req_id));
}

Result<void> Client::request_market_data_type(int32_t market_data_type) {
  return session_->send(encode_req_market_data_type(market_data_type));
}

}  // namespace tollvane::tws
