#include "net/http_client.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/curl_library.hpp"
#include "net/header_text.hpp"
#include "net/response_headers.hpp"

namespace tollvane::net {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 5;
constexpr std::size_t kMaxIdleHandles = 4;

using Clock = std::chrono::steady_clock;

// "Name: value" with nothing in the name that would end or split it.
bool is_valid_header_name(std::string_view name) {
  return !name.empty() && is_safe_header_text(name) && name.find_first_of(": \t") == std::string_view::npos;
}

// The codings advertised and decoded: libcurl decodes every one of them.
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

// Collects the header block of each hop; libcurl hands over every hop of a redirect
// chain, each starting with its status line.
struct ResponseCollector {
  ResponseHeaderBlock block;  // the hop being received, in the end the final answer's
  std::string body;
  bool out_of_memory = false;

  // Bounds of this request and what broke them.
  const HttpLimits* limits = nullptr;
  std::size_t header_bytes = 0;           // all header lines received, every hop together
  bool header_over_limit = false;         // the header lines outgrew limits->max_header_bytes
  bool body_over_limit = false;           // the decoded body outgrew limits->max_body_bytes
  bool stalled = false;                   // nothing moved for limits->stall
  const std::stop_token* stop = nullptr;  // the client's stop; null for an at-most-once request
  bool stopped = false;                   // the stop was requested while the request ran
  curl_off_t progress_mark = -1;          // bytes moved at the last progress check
  Clock::time_point last_progress = Clock::now();

  // Whether the failed transfer still produced a final answer whose body broke off.
  [[nodiscard]] bool has_final_answer() const {
    return block.complete && block.status >= 200 && !block.redirects;
  }
};

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* collector = static_cast<ResponseCollector*>(user);
  collector->header_bytes += size * count;
  if (collector->header_bytes > collector->limits->max_header_bytes) {
    collector->header_over_limit = true;
    return 0;
  }
  try {
    read_response_header_line(collector->block, std::string_view(buffer, size * count));
  } catch (const std::exception&) {
    collector->out_of_memory = true;
    return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<ResponseCollector*>(user);
  // `data` is already decoded: the bound is on what the body grows to in memory.
  if (size * count > collector->limits->max_body_bytes - collector->body.size()) {
    collector->body_over_limit = true;
    return 0;
  }
  try {
    collector->body.append(data, size * count);
  } catch (const std::exception&) {
    collector->out_of_memory = true;
    return 0;
  }
  return size * count;
}

// Called by libcurl at least about once a second, also while nothing arrives: ends the
// transfer when no byte has moved for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* collector = static_cast<ResponseCollector*>(user);
  if (collector == nullptr) return 0;  // a pooled handle between requests
  if (collector->stop != nullptr && collector->stop->stop_requested()) {
    collector->stopped = true;
    return 1;  // aborts the transfer
  }
  const curl_off_t mark = received + sent + static_cast<curl_off_t>(collector->header_bytes);
  const Clock::time_point now = Clock::now();
  if (mark != collector->progress_mark) {
    collector->progress_mark = mark;
    collector->last_progress = now;
    return 0;
  }
  if (now - collector->last_progress >= collector->limits->stall) {
    collector->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// "30 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// "32 MiB" for whole mebibytes, else the byte count.
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The request as an error text names it: the method and the URL without its query,
// fragment and user information, which may carry secrets.
std::string request_name(const HttpRequest& request) {
  std::string_view url = request.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string shown;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      shown = fmt::format("{}{}", url.substr(0, scheme_end + 3), url.substr(scheme_end + 3 + at + 1));
    }
  }
  if (shown.empty()) shown = url;
  return fmt::format("{} {}", request.method, shown);
}

// Errors that libcurl reports while a response body is being received.
bool is_body_error(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct SlistDeleter {
  const CurlLibrary* curl = nullptr;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

struct HttpClient::Shared {
  explicit Shared(const CurlLibrary& library) : curl(library) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const CurlLibrary& curl;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
  std::string ca_file;
  std::string ca_dir;
  std::string user_agent;
  HttpLimits limits;
  std::stop_token stop;

  ~Shared() {
    for (CURL* handle : idle) curl.easy_cleanup(handle);
    if (share != nullptr) curl.share_cleanup(share);
  }

  CURL* check_out() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl.easy_init();
    if (handle != nullptr) configure(handle);
    return handle;
  }

  // The settings every request shares. Set once per handle: curl_easy_reset would
  // have to switch the cookie engine on again each time, and libcurl 7.88 leaks the
  // cookie file list it keeps for that.
  void configure(CURL* handle) const {
    curl.easy_setopt(handle, CURLOPT_SHARE, share);
    curl.easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // switches the cookie engine on
    if (!user_agent.empty()) curl.easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl.easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, std::string(kAcceptEncoding).c_str());
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle, CURLOPT_PROXY, "");  // no proxy, also not from the environment
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (!ca_file.empty()) curl.easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl.easy_setopt(handle, CURLOPT_CAPATH, ca_dir.c_str());
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }

  // An easy handle keeps its own connection cache, so returning it keeps the connection.
  void check_in(CURL* handle) {
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl.easy_cleanup(handle);
  }
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

HttpLimits default_http_limits() {
  HttpLimits limits;
  auto shorten = [](const char* variable, std::chrono::milliseconds& limit) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return;
    std::string_view text(value);
    long long milliseconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (error != std::errc{} || end != text.data() + text.size() || milliseconds <= 0) return;
    if (milliseconds < limit.count()) limit = std::chrono::milliseconds(milliseconds);
  };
  shorten("TOLLVANE_TEST_HTTP_STALL_MS", limits.stall);
  shorten("TOLLVANE_TEST_HTTP_TOTAL_MS", limits.total);
  return limits;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string user_agent, HttpLimits limits,
                                                       std::stop_token stop) {
  auto library = curl_library();
  if (!library) return fail(http_transport_error(library.error().message));
  auto shared = std::make_unique<Shared>(**library);
  shared->limits = limits;
  shared->stop = std::move(stop);
  shared->user_agent = std::move(user_agent);
  const CurlLibrary& curl = **library;
  shared->share = curl.share_init();
  if (shared->share == nullptr) return fail(http_transport_error("could not create the HTTP client"));
  curl.share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl.share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl.share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  // Connections are not shared (libcurl does not support that across concurrent
  // threads); the pool of easy handles gives reuse instead.
  curl.share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl.share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl.share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // libcurl ignores these variables; OpenSSL (and so our WebSocket) honours them. Passing
  // them on makes both sides trust the same roots; the system CA path stays in use.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    shared->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') shared->ca_dir = dir;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return std::unexpected(TransportFailure{"invalid HTTP header name"});
    if (!is_safe_header_text(value)) {
      // The name is ours and fixed; the value may be a secret, so it is never shown.
      return std::unexpected(TransportFailure{fmt::format("invalid value for HTTP header {}", name)});
    }
  }
  if (request.method.empty() || !is_valid_header_name(request.method)) {
    return std::unexpected(TransportFailure{"invalid HTTP method"});
  }

  try {
    const CurlLibrary& curl = shared_->curl;
    Slist headers(nullptr, SlistDeleter{&curl});
    auto append = [&headers, &curl](const std::string& line) {
      curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      (void)headers.release();
      headers.reset(grown);
      return true;
    };
    bool appended = true;
    for (const auto& [name, value] : request.headers) {
      // "Name:" would remove the header; "Name;" sends it with an empty value.
      appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No 100-continue wait before large bodies.
    appended = appended && append("Expect:");
    // Without our own Content-Type a body would be labelled as form data.
    if (request.body && find_header(request.headers, "Content-Type") == nullptr)
      appended = appended && append("Content-Type:");
    if (!appended) return std::unexpected(TransportFailure{"out of memory while building the HTTP request"});

    CURL* handle = shared_->check_out();
    if (handle == nullptr) return std::unexpected(TransportFailure{"could not create an HTTP transfer"});

    // An order in flight is let finish (within its own bounds): cut off, its fate would be unknown.
    const bool stoppable = !request.at_most_once && shared_->stop.stop_possible();
    if (stoppable && shared_->stop.stop_requested()) {
      shared_->check_in(handle);
      return std::unexpected(TransportFailure{fmt::format("{} not sent: stopping", request_name(request))});
    }
    ResponseCollector collector;
    collector.limits = &shared_->limits;
    collector.stop = stoppable ? &shared_->stop : nullptr;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
    curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(handle, CURLOPT_FRESH_CONNECT, request.at_most_once ? 1L : 0L);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &collector);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &collector);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &collector);
    // A pooled handle still carries the previous request's method.
    curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
    if (request.body) {
      curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != "POST") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      if (request.method != "GET") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const Clock::time_point started = Clock::now();
    CURLcode code = curl.easy_perform(handle);
    const auto elapsed = Clock::now() - started;
    long status = 0;
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* effective_url = nullptr;
    curl.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url);
    std::string answered_url = effective_url != nullptr ? effective_url : request.url;
    // The handle must not keep pointers into this frame once it is back in the pool.
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl.easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    shared_->check_in(handle);

    std::string description =
        error_text[0] != '\0' ? std::string(error_text.data()) : curl.easy_strerror(code);
    if (collector.out_of_memory) description = "out of memory while receiving the HTTP response";
    const HttpLimits& limits = shared_->limits;
    if (collector.stopped) {
      description = fmt::format("{} cut off: stopping", request_name(request));
    } else if (collector.stalled) {
      description =
          fmt::format("{} stalled: no data for {}", request_name(request), duration_text(limits.stall));
    } else if (code == CURLE_OPERATION_TIMEDOUT && elapsed >= limits.total - limits.total / 100) {
      // (A connect timeout has the same code; the time taken tells them apart. libcurl may
      // time with another clock than ours, whose rate differs by parts per million: the
      // margin keeps a request that ended at its limit from being called something else.)
      description = fmt::format("{} took longer than {}", request_name(request), duration_text(limits.total));
    } else if (collector.body_over_limit) {
      description = fmt::format("{} sent a response body over the {} limit", request_name(request),
                                size_text(limits.max_body_bytes));
    } else if (collector.header_over_limit) {
      description = fmt::format("{} sent response headers over the {} limit", request_name(request),
                                size_text(limits.max_header_bytes));
    }
    if (code != CURLE_OK && !(is_body_error(code) && collector.has_final_answer())) {
      return std::unexpected(TransportFailure{std::move(description)});
    }

    HttpResponse response;
    response.status = status;
    response.url = std::move(answered_url);
    response.headers = std::move(collector.block.headers);
    response.body = std::move(collector.body);
    if (code != CURLE_OK) response.body_error = std::move(description);
    return response;
  } catch (const std::exception& error) {
    return std::unexpected(TransportFailure{fmt::format("HTTP request failed: {}", error.what())});
  }
}

}  // namespace tollvane::net
