// A scripted fake of the HTTP client for tests: answers per URL, failures of the client's
// construction, and a record of every client built and every request made.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/net/http_client.hpp"

namespace talo_test {

// Returns the error the real client gives when no answer arrives for `url`.
inline talo::Error http_send_error(std::string_view url, talo::Error cause) {
  return talo::http_error(talo::HttpErrorKind::send, url, std::move(cause));
}
inline talo::Error http_timed_out(std::string_view url) {
  return talo::http_error(talo::HttpErrorKind::send_timed_out, url, talo::http_timed_out());
}
// Returns the error the real client gives when the body of `url`'s answer fails.
inline talo::Error http_body_error(std::string_view url, talo::Error cause) {
  return talo::http_error(talo::HttpErrorKind::body_read, url, std::move(cause));
}
inline talo::Error http_body_timed_out(std::string_view url) {
  return talo::http_error(talo::HttpErrorKind::body_timed_out, url, talo::http_timed_out());
}
inline talo::Error http_too_large(std::string_view url, std::uint64_t max_bytes) {
  return talo::http_error(
      talo::HttpErrorKind::body_too_large, url,
      talo::Error(fmt::format("response body is larger than the limit of {} bytes", max_bytes)));
}

class FakeHttp {
 public:
  // One request, with the settings of the client that made it.
  struct Request {
    std::string url;
    talo::HttpClientSettings settings;
    std::optional<std::filesystem::path> download_path;  // set for downloads
    std::optional<talo::DownloadOptions> options;        // set for downloads
    std::optional<talo::GetOptions> get_options;         // set for gets
  };

  // Scripts the answers for `url`: each request takes the front answer; the last one repeats.
  // A URL without answers fails like a refused connection.
  void respond(const std::string& url, talo::Result<talo::HttpResponse> answer) {
    answers_[url].push_back({std::move(answer), std::nullopt});
  }
  // Scripts an answer of `status` whose body then fails with `body_error` (one of the body's
  // errors above), unless the request leaves that status's body unread or optional.
  void respond_body_failure(const std::string& url, std::uint16_t status, talo::Error body_error) {
    answers_[url].push_back({talo::HttpResponse{.status = status}, std::move(body_error)});
  }
  void respond(const std::string& url, std::uint16_t status, std::string body) {
    respond(url, talo::HttpResponse{.status = status, .body = std::move(body)});
  }
  // Makes every later construction of a client fail with `error`.
  void fail_construction(talo::Error error) { construction_error_ = std::move(error); }

  // Returns a factory of clients that answer from this script and record into it.
  talo::HttpClientFactory factory() {
    return [this](const talo::HttpClientSettings& settings)
               -> talo::Result<std::unique_ptr<talo::HttpClient>> {
      if (construction_error_) return talo::fail(*construction_error_);
      clients_built.push_back(settings);
      return std::unique_ptr<talo::HttpClient>(std::make_unique<Client>(*this, settings));
    };
  }

  std::vector<talo::HttpClientSettings> clients_built;
  std::vector<Request> requests;

 private:
  // A scripted answer: the response (or the failure before it), and the failure of its body.
  struct Answer {
    talo::Result<talo::HttpResponse> response;
    std::optional<talo::Error> body_error;
  };

  class Client final : public talo::HttpClient {
   public:
    Client(FakeHttp& script, talo::HttpClientSettings settings)
        : script_(script), settings_(std::move(settings)) {}

    // Answers as the real client does: the body's bound checked, the body of a status
    // outside 2xx left unread when a success is required, and that status returned with an
    // empty body when its body fails and may be left out.
    asio::awaitable<talo::Result<talo::HttpResponse>> get(std::string url,
                                                          talo::GetOptions options) override {
      script_.requests.push_back({url, settings_, std::nullopt, std::nullopt, options});
      Answer scripted = script_.answer(url);
      talo::Result<talo::HttpResponse>& answer = scripted.response;
      const std::optional<talo::Error>& body_error = scripted.body_error;
      if (!answer) co_return answer;
      if (options.require_success && !answer->success()) {
        co_return talo::HttpResponse{.status = answer->status};
      }
      if (body_error) {
        if (options.error_body_optional && !answer->success()) {
          co_return talo::HttpResponse{.status = answer->status};
        }
        co_return talo::fail(*body_error);
      }
      if (answer->body.size() > options.max_bytes) {
        if (options.error_body_optional && !answer->success()) {
          co_return talo::HttpResponse{.status = answer->status};
        }
        co_return talo::fail(http_too_large(url, options.max_bytes));
      }
      co_return answer;
    }

    // Writes the scripted body as the real client does: the bound checked, the file removed
    // on failure, untouched when a required success is not given.
    asio::awaitable<talo::Result<talo::HttpDownload>> download(
        std::string url, std::filesystem::path path, talo::DownloadOptions options) override {
      script_.requests.push_back({url, settings_, path, options, std::nullopt});
      Answer scripted = script_.answer(url);
      talo::Result<talo::HttpResponse>& answer = scripted.response;
      const std::optional<talo::Error>& body_error = scripted.body_error;
      if (!answer) co_return talo::fail(std::move(answer.error()));
      talo::HttpDownload result{.status = answer->status};
      if (options.require_success && !answer->success()) co_return result;
      if (body_error) co_return talo::fail(*body_error);
      if (answer->body.size() > options.max_bytes) {
        co_return talo::fail(http_too_large(url, options.max_bytes));
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(answer->body.data(), static_cast<std::streamsize>(answer->body.size()));
      out.close();
      if (!out) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        co_return talo::fail(
            talo::http_error(talo::HttpErrorKind::sink, url,
                             talo::Error(fmt::format("cannot write {}", path.string()))));
      }
      result.bytes = answer->body.size();
      co_return result;
    }

   private:
    FakeHttp& script_;
    talo::HttpClientSettings settings_;
  };

  Answer answer(const std::string& url) {
    auto it = answers_.find(url);
    if (it == answers_.end() || it->second.empty()) {
      return {talo::fail(http_send_error(
                  url,
                  talo::Error::os(12029, "A connection with the server could not be established"))),
              std::nullopt};
    }
    auto& queue = it->second;
    Answer front = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return front;
  }

  std::map<std::string, std::deque<Answer>> answers_;
  std::optional<talo::Error> construction_error_;
};

}  // namespace talo_test
