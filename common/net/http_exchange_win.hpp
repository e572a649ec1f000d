// One GET over WinHTTP in synchronous mode, with its redirects, as the HTTP client's worker
// runs it on the blocking pool, and what the worker shares with the side that awaits it.
// Redirects are followed here, one request per hop, so that the proxy is chosen for each
// hop's URL and the limit is ours. Every call gets per-step time-outs no longer than the time
// that is left; a stop from the awaiting side cuts them to the least, so that the worker ends
// at its next wait for data (closing the handle does not end a call in progress under Wine,
// nor a server that keeps dripping bytes). Errors are the HTTP client's (http_client.hpp).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/files/output_file.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_proxy.hpp"
#include "common/net/url.hpp"
#include "common/win/handle_win.hpp"

namespace talo::win {

// Returns the error `code` of a WinHTTP call: its text from WinHTTP's or the system's message
// table, or our words, with the code.
Error winhttp_error(DWORD code);

enum class StopReason { none, deadline, caller };

// Returns the kind of a hop's failure: before its answer arrived or while its body was read,
// ended by one of our bounds (the deadline or the idle time) or not.
inline HttpErrorKind hop_failure_kind(bool reading_body, bool timed_out) {
  if (reading_body) return timed_out ? HttpErrorKind::body_timed_out : HttpErrorKind::body_read;
  return timed_out ? HttpErrorKind::send_timed_out : HttpErrorKind::send;
}

// What one request shares between its worker and the awaiting side: why it was stopped, the
// hop under way (its URL, whether its body is being read) and the hop's request handle. The
// worker owns the handle and closes it only after detach(), so that a stop never touches a
// closed handle, nor one that WinHTTP has given to another request since.
class RequestControl {
 public:
  explicit RequestControl(const Url& url) : url_(url.to_string()) {}

  // Worker: begins the hop to `url`.
  void begin_hop(const Url& url) {
    std::lock_guard lock(mutex_);
    url_ = url.to_string();
    reading_ = false;
  }
  // Worker: the hop's answer has arrived with `status`; what follows is its body.
  void begin_body(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    reading_ = true;
    status_ = status;
  }
  // Either side, once the request has failed: returns the status of the answer whose body was
  // being read when the request was not stopped by its caller and the status is outside 200
  // to 299; nothing otherwise.
  std::optional<std::uint16_t> failed_error_status() const {
    std::lock_guard lock(mutex_);
    if (!reading_ || reason_ == StopReason::caller || (status_ >= 200 && status_ <= 299)) {
      return std::nullopt;
    }
    return status_;
  }
  // Worker: takes `request` as the hop's handle; returns false when the request was already
  // stopped.
  bool attach(HINTERNET request) {
    std::lock_guard lock(mutex_);
    if (reason_ != StopReason::none) return false;
    request_ = request;
    return true;
  }
  // Worker: forgets the hop's handle before closing it.
  void detach() {
    std::lock_guard lock(mutex_);
    request_ = nullptr;
  }
  // Worker: gives the hop's handle its per-step time-outs through `set` (a function of the
  // handle returning whether it succeeded), unless the request was stopped, so that a stop's
  // shortened time-outs are never raised again. Returns false when the request was stopped.
  template <class Set>
  Result<bool> set_timeouts(Set set) {
    std::lock_guard lock(mutex_);
    if (reason_ != StopReason::none) return false;
    if (!set(request_)) return fail(winhttp_error(::GetLastError()));
    return true;
  }

  // Awaiting side: stops the request and returns the error it ends with. Only the first reason
  // counts. A blocking call on the hop's handle ends at its next wait for data: its time-outs
  // are cut to the least (Wine does not end a call in progress when its handle is closed, and
  // a closed handle could not stay the worker's own).
  Error stop(StopReason reason) {
    std::lock_guard lock(mutex_);
    if (reason_ == StopReason::none) reason_ = reason;
    // The worker ends also when this fails: each of its calls is bounded by its own time-outs.
    if (request_ != nullptr) (void)::WinHttpSetTimeouts(request_, 1, 1, 1, 1);
    return stopped_error();
  }

  StopReason reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  // Returns the error of the stopped request, in the words of the hop's phase.
  Error stopped_error() const {
    const bool deadline = reason_ == StopReason::deadline;
    Error cause = deadline ? http_timed_out() : Error("request cancelled");
    return http_error(hop_failure_kind(reading_, deadline), url_, std::move(cause));
  }

  mutable std::mutex mutex_;
  std::string url_;
  bool reading_ = false;
  std::uint16_t status_ = 0;  // of the answer whose body is read
  HINTERNET request_ = nullptr;
  StopReason reason_ = StopReason::none;
};

// Where the final response's body goes. Its errors are the sink's own (the file's).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, when the final answer's body is about to be read.
  virtual Result<void> begin() = 0;
  // Takes the next bytes of the body.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

class MemorySink final : public BodySink {
 public:
  Result<void> begin() override { return {}; }
  Result<void> write(std::span<const std::uint8_t> data) override {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string body;
};

class FileSink final : public BodySink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}

  Result<void> begin() override {
    auto file = OutputFile::create(path_);
    if (!file) return fail(std::move(file.error()));
    file_.emplace(std::move(*file));
    created_ = true;
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> data) override { return file_->write(data); }

  // Closes the file; on failure removes it and returns the system's error.
  Result<void> finish() {
    if (!file_) return {};
    auto closed = file_->close();
    file_.reset();
    if (!closed) discard();
    return closed;
  }
  // Closes the file and removes it when this sink created it.
  void discard() {
    if (file_) {
      (void)file_->close();
      file_.reset();
    }
    if (created_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

 private:
  std::filesystem::path path_;
  std::optional<OutputFile> file_;
  bool created_ = false;
};

// Bounds and behaviour of one exchange.
struct ExchangeOptions {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle;
  std::uint64_t max_bytes = 0;
  // The body of a final status outside 200 to 299 is neither read nor given to the sink.
  bool require_success = false;
};

// What an exchange delivered: the final status and the bytes given to the sink.
struct ExchangeOutcome {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
};

// What the workers of a client's requests share with the client; a worker that ends after
// its request was given up keeps it alive.
class Exchanger {
 public:
  Exchanger(std::wstring user_agent, ProxyEnvironment proxies, unique_hinternet session)
      : user_agent_(std::move(user_agent)),
        proxies_(std::move(proxies)),
        direct_session_(std::move(session)) {}

  // Performs the GET of `url` with its redirects and hands the final response's body to
  // `sink`. Stops where `control` says.
  Result<ExchangeOutcome> exchange(RequestControl& control, Url url, const ExchangeOptions& options,
                                   BodySink& sink) const;

 private:
  class Hop;

  // Opens the hop's request, through the proxy that its URL takes, with its options and
  // per-step time-outs, and attaches it to the request's control.
  Result<void> open_request(Hop& hop, const ExchangeOptions& options) const;
  // Sends the hop's request and waits for its answer's head; returns its status.
  Result<DWORD> send_request(const Hop& hop, const ExchangeOptions& options) const;
  // Reads the body of the hop's answer with the status `status` into `sink`, within the size
  // bound; returns the number of bytes read.
  Result<std::uint64_t> read_body(const Hop& hop, const ExchangeOptions& options, DWORD status,
                                  BodySink& sink) const;

  std::wstring user_agent_;
  ProxyEnvironment proxies_;
  unique_hinternet direct_session_;
};

}  // namespace talo::win
