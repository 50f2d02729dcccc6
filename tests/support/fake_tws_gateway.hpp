/*
 * Serves one client on a background thread in a fixed sequence: read the greeting, send the
 * version, then take messages until the connection ends. Each message is stored and waiters are
 * notified before the starter or handler reacts to it. Those callbacks run on the gateway's thread
 * with no lock held, so they may call send() or received(). The test's thread meanwhile blocks in
 * the wait functions or inspects copies of the record.
 */
#pragma once
// A TWS gateway for unit tests over a real loopback socket: it speaks just enough of the
// server side (the handshake, a scripted answer to START_API, then a handler for each
// message the client sends) and records what it received.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tws/framing.hpp"

namespace tollvane::tws {

using Fields = std::vector<std::string>;
using GatewayClock = std::chrono::steady_clock;

// ERR_MSG as a server of version 194 and later writes it.
inline Fields err(int32_t id, int32_t code, std::string text) {
  // err(-1, 2104, "x") gives the six fields 4, -1, 2104, x, an empty one and the fixed
  // 1700000000000.
  return {"4", std::to_string(id), std::to_string(code), std::move(text), "", "1700000000000"};
}

// `at` is taken once the whole message has been read and split, on a steady clock, so differences
// between two entries are real elapsed time.
struct Received {
  Fields fields;
  GatewayClock::time_point at;
};

// A gateway that speaks just enough of the server side: the handshake, a scripted answer to
// START_API, then a handler for each message the client sends.
class FakeGateway {
 public:
  using Handler = std::function<void(FakeGateway&, const Fields&)>;
  using Starter = std::function<void(FakeGateway&)>;

  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() reads back.
  // The thread starts last, so address() is usable on return, and a client that connects before
  // accept4() runs waits in the backlog.
  explicit FakeGateway(Handler handler = {}, std::string version = "200", Starter starter = default_start)
      : handler_(std::move(handler)), version_(std::move(version)), starter_(std::move(starter)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  // Both shutdowns come before the join because the thread may be blocked in accept4() or recv().
  // The descriptors are closed only after it, when the thread can no longer use them.
  ~FakeGateway() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    close_connection();
    thread_.join();
    ::close(listen_fd_);
    if (conn_fd_ >= 0) ::close(conn_fd_);
  }

  static void default_start(FakeGateway& gateway) {
    gateway.send({"15", "1", "DU111,DU222"});
    gateway.send({"9", "1", "5"});
    gateway.send(err(-1, 2104, "Market data farm connection is OK:usfarm"));
    gateway.send(err(-1, 2158, "Sec-def data farm connection is OK:secdefil"));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void send(const Fields& fields) {
    std::string payload;
    // The last field gets its NUL too: {"9", "1", "5"} becomes a payload of six bytes.
    for (const auto& field : fields) payload += field + '\0';
    send_raw(frame(payload));
  }

  // Writes the bytes without framing them. The lock is held until the last partial write, so
  // messages sent from the test's thread and from a handler do not mix. A vanished client ends the
  // call silently.
  void send_raw(std::string_view bytes) {
    std::lock_guard lock(send_mutex_);
    while (!bytes.empty()) {
      const ssize_t sent = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Only shuts down, which wakes a blocked recv(); the descriptor itself stays open until the
  // destructor, so its number cannot be reused meanwhile.
  void close_connection() {
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::vector<std::string> received_ids() {
    std::vector<std::string> ids;
    for (const auto& message : received()) ids.push_back(message.fields.at(0));
    return ids;
  }

  // Waits (at most 10 s, so that a broken client fails rather than hangs) until `count`
  // messages with this id have arrived.
  bool wait_for(const std::string& message_id, std::size_t count = 1) {
    // Counts over everything received since the start, so a message that came before the call
    // counts as well. A true result does not mean that the handler has finished with the message.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(
                 std::count_if(received_.begin(), received_.end(),
                               [&](const Received& r) { return r.fields.at(0) == message_id; })) >= count;
    });
  }

  bool wait_for_disconnect() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return client_gone_; });
  }

 private:
  bool read_exact(char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(conn_fd_, out, size, 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The length is four bytes, most significant first: 0, 0, 1, 2 means 256 + 2 = 258 bytes of
  // payload.
  std::optional<std::string> read_frame() {
    unsigned char head[4];
    if (!read_exact(reinterpret_cast<char*>(head), 4)) return std::nullopt;
    const uint32_t length =
        (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    std::string payload(length, '\0');
    if (!read_exact(payload.data(), length)) return std::nullopt;
    return payload;
  }

  void run() {
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd_ < 0) return;
    char prefix[4];
    // The first four bytes of the greeting stand outside the framing; a length and its payload
    // follow them.
    auto greeting = read_exact(prefix, 4) ? read_frame() : std::nullopt;
    if (greeting) {
      {
        std::lock_guard lock(mutex_);
        greeting_ = std::string(prefix, 4) + *greeting;
      }
      send({version_, "20250415 19:38:30 British Summer Time"});
      while (auto payload = read_frame()) {
        Fields fields;
        std::size_t begin = 0;
        // The payload "71\0" "2\0" splits into 71 and 2. Two NULs in a row give an empty field,
        // which keeps later fields at their positions.
        while (begin < payload->size()) {
          const auto end = payload->find('\0', begin);
          fields.push_back(payload->substr(begin, end - begin));
          begin = end + 1;
        }
        {
          std::lock_guard lock(mutex_);
          received_.push_back({fields, GatewayClock::now()});
        }
        changed_.notify_all();
        // Message 71 goes to the starter and never to the handler; without a handler the other
        // messages are just recorded.
        if (fields.at(0) == "71") {
          starter_(*this);
        } else if (handler_) {
          handler_(*this, fields);
        }
      }
    }
    {
      // Reached when the client leaves, when the greeting is cut short and after
      // close_connection(), so wait_for_disconnect() returns true for all three.
      std::lock_guard lock(mutex_);
      client_gone_ = true;
    }
    changed_.notify_all();
  }

  Handler handler_;
  std::string version_;
  Starter starter_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex send_mutex_;
  // Guards received_, greeting_ and client_gone_; send_mutex_ only keeps writes whole, so a slow
  // send does not block the recording.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::string greeting_;
  bool client_gone_ = false;
  std::thread thread_;
};

}  // namespace tollvane::tws
