/*
 * Talks to the agent over its named pipe. open_and_send opens the pipe, checks through the service
 * manager that the pipe's server is the TaloAgent service's process, and writes a one-line JSON
 * request. The reply is taken from a single read of at most IPC_RESPONSE_BUFFER_SIZE bytes. For a
 * status query, ReplyReader parses that reply from nlohmann's SAX events into IpcResponse. The
 * public query_agent_status and request_tray_shutdown race the exchange against IPC_TIMEOUT_SECS
 * on the platform clock. get_agent_status and send_shutdown_tray turn escaping exceptions into
 * errors, so every outcome reaches the caller as a Result.
 */
#include "updater/src/ipc_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace talo_updater {
namespace {

using talo::Error;
using talo::fail;
using talo::Result;

// Log target shared by this file's debug and warning lines.
constexpr std::string_view kTarget = "talo_updater::ipc_client";
constexpr std::string_view kAgentService = "TaloAgent";
// Outermost context of every failure from check_server, so the caller sees this one line first
// whatever the cause below it.
constexpr std::string_view kNotServed = "Agent pipe is not served by the TaloAgent service";

// ---------------------------------------------------------------------------------------------
// The reply reader.

// One value of the reply as the reader saw it; containers are kept by kind only.
struct Seen {
  // Negative is kept apart from Unsigned so that as_u64 can report a negative integer as an
  // invalid value instead of an invalid type.
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Map, Sequence };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Set for Unsigned and for "-0"; stays 0 for Negative.
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  std::string text;  // a string's value, or a float's literal
};

// Returns the value as the reader's messages name it.
std::string describe(const Seen& v) {
  // Builds the value part of error messages; for example a Seen of kind Unsigned holding 5 gives
  // "integer `5`", and a String goes through talo::quoted.
  switch (v.kind) {
    case Seen::Kind::Null:
      return "null";
    case Seen::Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case Seen::Kind::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_value);
    case Seen::Kind::Negative:
      return fmt::format("integer `{}`", v.signed_value);
    case Seen::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case Seen::Kind::String:
      return fmt::format("string {}", talo::quoted(v.text));
    case Seen::Kind::Map:
      return "map";
    case Seen::Kind::Sequence:
      return "sequence";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "value";
}

// Example: a true value under "agent_id" gives "invalid type: boolean `true`, expected a string
// (field `agent_id`)".
std::string invalid_type(const Seen& v, std::string_view expected, std::string_view field) {
  return fmt::format("invalid type: {}, expected {} (field `{}`)", describe(v), expected, field);
}

Result<bool> as_boolean(const Seen& v, std::string_view field) {
  if (v.kind != Seen::Kind::Boolean) return fail(invalid_type(v, "a boolean", field));
  return v.boolean;
}

Result<std::string> as_string(const Seen& v, std::string_view field) {
  if (v.kind != Seen::Kind::String) return fail(invalid_type(v, "a string", field));
  return v.text;
}

// A negative integer is of the right family but out of range, so it gets "invalid value", e.g. -5
// gives "invalid value: integer `-5`, expected u64 (field `uptime_secs`)"; floats, strings and
// containers get "invalid type".
Result<std::uint64_t> as_u64(const Seen& v, std::string_view field) {
  if (v.kind == Seen::Kind::Unsigned) return v.unsigned_value;
  if (v.kind == Seen::Kind::Negative) {
    return fail(fmt::format("invalid value: {}, expected u64 (field `{}`)", describe(v), field));
  }
  return fail(invalid_type(v, "u64", field));
}

enum class Tag { Status, Ack };

// The tag must be a string equal to "status" or "ack", compared case-sensitively; "Status" is an
// unknown variant.
Result<Tag> as_tag(const Seen& v) {
  if (v.kind != Seen::Kind::String) {
    return fail(fmt::format("invalid type: {}, expected variant identifier", describe(v)));
  }
  if (v.text == "status") return Tag::Status;
  if (v.text == "ack") return Tag::Ack;
  return fail(fmt::format("unknown variant {}, expected `status` or `ack`", talo::quoted(v.text)));
}

// The members the reader looks at, in the order their errors are reported.
enum Member { kType, kConnected, kAgentId, kUptimeSecs, kMemberCount };
// Indexed by Member, so members_[kType] and kMemberNames[kType] refer to the same key.
constexpr std::array<std::string_view, kMemberCount> kMemberNames = {"type", "connected",
                                                                     "agent_id", "uptime_secs"};

// Receives the parser's events. Only the top-level container's direct values are kept; deeper
// values are checked for syntax by the parser and otherwise skipped.
class ReplyReader {
 public:
  using json = nlohmann::json;

  // Null and binary values are both recorded as a default Seen, which describe() names "null".
  bool null() { return value({}); }
  bool boolean(bool b) {
    Seen v;
    v.kind = Seen::Kind::Boolean;
    v.boolean = b;
    return value(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    // Only negative numbers and "-0" arrive here.
    Seen v;
    // A "-0" arrives as n == 0 and so counts as Unsigned 0, which as_u64 accepts.
    v.kind = n < 0 ? Seen::Kind::Negative : Seen::Kind::Unsigned;
    v.signed_value = n;
    v.unsigned_value = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    return value(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Seen v;
    v.kind = Seen::Kind::Unsigned;
    v.unsigned_value = n;
    return value(std::move(v));
  }
  // The literal is kept so that messages show the number as written, e.g. "floating point `1.50`",
  // rather than a reformatted double.
  bool number_float(json::number_float_t, const json::string_t& literal) {
    Seen v;
    v.kind = Seen::Kind::Float;
    v.text = literal;
    return value(std::move(v));
  }
  bool string(json::string_t& s) {
    Seen v;
    v.kind = Seen::Kind::String;
    v.text = std::move(s);
    return value(std::move(v));
  }
  bool binary(json::binary_t&) { return value({}); }
  // The first container decides whether the reply is read as an object or as an array; containers
  // nested in it are recorded as Map or Sequence values.
  bool start_object(std::size_t) { return open(Top::Object, Seen::Kind::Map); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Top::Array, Seen::Kind::Sequence); }
  bool end_array() { return close(); }
  // Only keys of the top object select a member; an unknown key sets member_ to -1 so that its
  // value is skipped. Keys of nested objects leave member_ alone, which is harmless because
  // value() ignores anything deeper than depth 1.
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      auto it = std::find(kMemberNames.begin(), kMemberNames.end(), name);
      member_ = it == kMemberNames.end() ? -1 : static_cast<int>(it - kMemberNames.begin());
    }
    return true;
  }
  // Returning false makes sax_parse stop and return false; parse_ipc_response then reports error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.N] " prefix, and the text of the
    // offending token, which can be as long as the reply.
    std::string_view what = ex.what();
    // The prefix is removed only when the text begins with '[' and contains "] ", so a message in
    // another shape is kept whole.
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    if (auto token = what.find("; last read: "); token != std::string_view::npos) {
      what = what.substr(0, token);
    }
    error_ = std::string(what);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  // Set only when the top container closed and its members formed a valid response.
  const std::optional<IpcResponse>& response() const { return response_; }

 private:
  enum class Top { None, Object, Array };
  // Counts every occurrence of a key so that duplicates are reported, while only the first value
  // is kept for the type checks.
  struct Occurrences {
    int count = 0;
    Seen first;
  };

  // At depth 0 this fixes the top form; at depth 1 the nested container is recorded as the current
  // member's or element's value, before depth_ rises; deeper containers are recorded nowhere.
  bool open(Top kind, Seen::Kind as_value) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !value(Seen{.kind = as_value})) {
      return false;
    }
    ++depth_;
    return true;
  }

  // Only the close that brings depth_ back to 0 builds the response; a failure there stores the
  // message and stops the parse.
  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    Result<IpcResponse> done = top_ == Top::Object ? finish_object() : finish_array();
    if (!done) {
      error_ = done.error().message();
      return false;
    }
    response_ = std::move(*done);
    return true;
  }

  // Depth 0 means the reply is a bare scalar, e.g. `42` gives "invalid type: integer `42`,
  // expected internally tagged enum IpcResponse".
  bool value(Seen v) {
    if (depth_ == 0) {
      error_ =
          fmt::format("invalid type: {}, expected internally tagged enum IpcResponse", describe(v));
      return false;
    }
    if (depth_ != 1) return true;
    if (top_ == Top::Object) {
      if (member_ < 0) return true;
      Occurrences& seen = members_[static_cast<std::size_t>(member_)];
      if (seen.count++ == 0) seen.first = std::move(v);
    } else {
      // Only the tag and three values matter; longer arrays are refused by their length.
      if (elements_.size() < 4) elements_.push_back(std::move(v));
      // Counts every element, even past the fourth, so the length errors report the real count:
      // ["status",true,"a",1,2] has 5 elements, thus 4 values and "invalid length 4".
      ++element_count_;
    }
    return true;
  }

  // Errors come in a fixed order: a missing or duplicate type first, then a bad tag. An ack
  // returns at once whatever other members hold. For a status reply, a duplicate of any of the
  // three fields is reported before a missing one. Example: {"type":"status","connected":true}
  // fails with "missing field `agent_id`".
  Result<IpcResponse> finish_object() const {
    const Occurrences& type = members_[kType];
    if (type.count == 0) return fail("missing field `type`");
    if (type.count > 1) return fail("duplicate field `type`");
    Result<Tag> tag = as_tag(type.first);
    if (!tag) return fail(tag.error());
    if (*tag == Tag::Ack) return IpcResponse{IpcResponse::Ack{}};

    for (int m : {kConnected, kAgentId, kUptimeSecs}) {
      if (members_[m].count > 1) return fail(fmt::format("duplicate field `{}`", kMemberNames[m]));
    }
    for (int m : {kConnected, kAgentId, kUptimeSecs}) {
      if (members_[m].count == 0) return fail(fmt::format("missing field `{}`", kMemberNames[m]));
    }
    return status_from(members_[kConnected].first, members_[kAgentId].first,
                       members_[kUptimeSecs].first);
  }

  // Element 0 is the tag; ["ack"] gives Ack and ["status",false,"id",7] gives Status with
  // connected false, agent_id "id" and uptime 7.
  Result<IpcResponse> finish_array() const {
    if (element_count_ == 0) return fail("invalid length 0, expected a tag and its values");
    Result<Tag> tag = as_tag(elements_[0]);
    if (!tag) return fail(tag.error());
    std::size_t values = element_count_ - 1;
    if (*tag == Tag::Ack) {
      if (values != 0) {
        return fail(
            fmt::format("invalid length {}, expected no values after the tag `ack`", values));
      }
      return IpcResponse{IpcResponse::Ack{}};
    }
    if (values != 3) {
      return fail(
          fmt::format("invalid length {}, expected 3 values after the tag `status`", values));
    }
    return status_from(elements_[1], elements_[2], elements_[3]);
  }

  // Fields are checked in the order connected, agent_id, uptime_secs, and the first failure is the
  // one returned.
  static Result<IpcResponse> status_from(const Seen& connected, const Seen& agent_id,
                                         const Seen& uptime_secs) {
    Result<bool> c = as_boolean(connected, kMemberNames[kConnected]);
    if (!c) return fail(c.error());
    Result<std::string> id = as_string(agent_id, kMemberNames[kAgentId]);
    if (!id) return fail(id.error());
    Result<std::uint64_t> up = as_u64(uptime_secs, kMemberNames[kUptimeSecs]);
    if (!up) return fail(up.error());
    return IpcResponse{IpcResponse::Status{*c, std::move(*id), *up}};
  }

  // Zero before the top container opens and again once it closes.
  int depth_ = 0;
  Top top_ = Top::None;
  int member_ = -1;
  std::array<Occurrences, kMemberCount> members_;
  std::vector<Seen> elements_;
  std::size_t element_count_ = 0;
  std::optional<std::string> error_;
  std::optional<IpcResponse> response_;
};

// Returns "line L column C" for the byte at `offset`.
std::string position_of(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// ---------------------------------------------------------------------------------------------
// The exchange.

// Returns the id of the TaloAgent service's process.
Result<std::uint32_t> agent_process_id(talo::ServiceManager& services) {
  auto scm = services.connect(talo::scm_access::manager_connect);
  if (!scm) return fail(std::move(scm.error()));
  auto service = (*scm)->open_service(kAgentService, talo::scm_access::service_query_status);
  if (!service) return fail(std::move(service.error()));
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  if (status->process_id == 0) return fail("the TaloAgent service has no process");
  return status->process_id;
}

// Succeeds when the connection's server is the TaloAgent service's process.
Result<> check_server(const talo::PipeConnection& connection, talo::ServiceManager& services) {
  auto server = connection.server_process_id();
  if (!server) {
    return fail(std::move(server.error())
                    .context("Failed to identify the agent pipe's server process")
                    .context(std::string(kNotServed)));
  }
  auto agent = agent_process_id(services);
  if (!agent) {
    return fail(std::move(agent.error())
                    .context("Failed to query the TaloAgent service")
                    .context(std::string(kNotServed)));
  }
  if (*server != *agent) {
    return fail(Error(fmt::format("the pipe is served by process {}, the TaloAgent service "
                                  "runs as process {}",
                                  *server, *agent))
                    .context(std::string(kNotServed)));
  }
  return {};
}

// Opens the agent pipe, checks its server and writes `request` completely.
asio::awaitable<Result<std::unique_ptr<talo::PipeConnection>>> open_and_send(IpcPlatform& platform,
                                                                             IpcRequest request) {
  auto executor = co_await asio::this_coro::executor;
  // The connection is bound to the calling coroutine's executor, so its reads and writes run
  // there.
  auto connection = platform.pipes.open(executor, AGENT_PIPE_NAME);
  if (!connection) co_return fail(std::move(connection.error()));
  if (auto checked = check_server(**connection, platform.services); !checked) {
    co_return fail(std::move(checked.error()));
  }
  // For example GetStatus is sent as {"type":"get_status"}, with no newline or terminator.
  const std::string text = encode_request(request);
  const auto* next = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t rest = text.size();
  // write_some may accept fewer bytes than offered, so the loop goes on until all are written. A
  // zero count is treated as a failure, since otherwise the loop would repeat forever; the min
  // keeps a count larger than what remained from moving past the end.
  while (rest > 0) {
    auto written = co_await (*connection)->write_some(std::span(next, rest));
    if (!written) co_return fail(std::move(written.error()));
    if (*written == 0) co_return fail("Agent pipe accepted no bytes of the request");
    std::size_t n = std::min(*written, rest);
    next += n;
    rest -= n;
  }
  co_return std::move(*connection);
}

// Reads once into a zero-filled buffer of IPC_RESPONSE_BUFFER_SIZE bytes; returns what arrived.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_reply(talo::PipeConnection& connection) {
  // Only the bytes of one read_some are parsed; the resize drops the unused zero bytes so that
  // they never reach the parser.
  std::vector<std::uint8_t> buffer(IPC_RESPONSE_BUFFER_SIZE, 0);
  auto n = co_await connection.read_some(buffer);
  if (!n) co_return fail(std::move(n.error()));
  buffer.resize(std::min(*n, buffer.size()));
  co_return buffer;
}

asio::awaitable<Result<AgentStatus>> exchange_status(IpcPlatform platform) {
  auto connection = co_await open_and_send(platform, IpcRequest::GetStatus);
  if (!connection) co_return fail(std::move(connection.error()));
  auto reply = co_await read_reply(**connection);
  // The connection is closed before the read's result is checked, so the pipe is released on every
  // path after the read.
  connection->reset();
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->empty()) co_return fail("Empty response from agent IPC");
  auto parsed = parse_ipc_response(*reply);
  if (!parsed) {
    co_return fail(std::move(parsed.error()).context("Failed to parse agent IPC response"));
  }
  const auto* status = std::get_if<IpcResponse::Status>(&parsed->reply);
  // An Ack is a valid reply in general, but it is refused here because GetStatus expects a status.
  if (status == nullptr) co_return fail("Unexpected Ack response to GetStatus");
  talo::log::debug(kTarget, "Got agent status via IPC",
                   {talo::log::plain("connected", status->connected),
                    talo::log::plain("uptime_secs", status->uptime_secs)});
  co_return AgentStatus{status->connected, status->uptime_secs};
}

// The reply is not parsed: the exchange succeeds whatever arrived, even nothing, and a non-empty
// reply is only logged as the acknowledgement.
asio::awaitable<Result<>> exchange_shutdown_tray(IpcPlatform platform) {
  auto connection = co_await open_and_send(platform, IpcRequest::ShutdownTray);
  if (!connection) co_return fail(std::move(connection.error()));
  auto reply = co_await read_reply(**connection);
  connection->reset();
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->empty()) talo::log::debug(kTarget, "ShutdownTray acknowledged by agent");
  co_return Result<>{};
}

// Returns an exception that escaped an exchange as an error value.
Error from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown failure in the agent pipe exchange");
  }
}

// Runs `op` within IPC_TIMEOUT_SECS of `clock`; nothing when the time-out came first.
template <class T>
asio::awaitable<std::optional<Result<T>>> within_timeout(asio::awaitable<Result<T>> op,
                                                         talo::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both operations and cancels the one that loses; index 1 means the sleep
  // ended first.
  auto outcome = co_await (std::move(op) || clock.sleep(std::chrono::seconds(IPC_TIMEOUT_SECS)));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

// Any request other than GetStatus is encoded as shutdown_tray.
std::string encode_request(IpcRequest request) {
  std::string out;
  out.reserve(128);
  out += R"({"type":")";
  out += request == IpcRequest::GetStatus ? "get_status" : "shutdown_tray";
  out += R"("})";
  return out;
}

// Exceptions from the parser become errors. A parse failure without a reader message falls back to
// "invalid JSON". A reply that the reader accepted can still fail on a NUL byte found later in the
// input.
Result<IpcResponse> parse_ipc_response(std::span<const std::uint8_t> bytes) {
  // The parser would skip a byte-order mark and take a NUL byte for the end of the input;
  // neither is JSON.
  static constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (bytes.size() >= 3 && std::equal(kBom, kBom + 3, bytes.begin())) {
    return fail("expected value at line 1 column 1");
  }
  ReplyReader reader;
  const char* first = reinterpret_cast<const char*>(bytes.data());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, first + bytes.size(), &reader,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok || !reader.response()) {
    return fail(reader.error().value_or("invalid JSON"));
  }
  // A complete value followed by a NUL byte: the parser stopped at that byte.
  if (auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0}); nul != bytes.end()) {
    return fail("trailing characters at " +
                position_of(bytes, static_cast<std::size_t>(nul - bytes.begin())));
  }
  return *reader.response();
}

// Keeps an exception thrown by the exchange from leaving the coroutine; it becomes an error
// instead.
asio::awaitable<Result<AgentStatus>> get_agent_status(IpcPlatform platform) {
  try {
    co_return co_await exchange_status(platform);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
}

asio::awaitable<Result<>> send_shutdown_tray(IpcPlatform platform) {
  try {
    co_return co_await exchange_shutdown_tray(platform);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
}

// A timeout is logged as a warning and returned as an error; exceptions from the timer or the race
// itself are caught here as well.
asio::awaitable<Result<AgentStatus>> query_agent_status(IpcPlatform platform) {
  std::optional<Result<AgentStatus>> outcome;
  try {
    outcome = co_await within_timeout(get_agent_status(platform), platform.clock);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
  if (outcome) co_return std::move(*outcome);
  talo::log::warn(kTarget, fmt::format("IPC query timed out after {}s", IPC_TIMEOUT_SECS));
  co_return fail("IPC query timed out");
}

asio::awaitable<Result<>> request_tray_shutdown(IpcPlatform platform) {
  std::optional<Result<>> outcome;
  try {
    outcome = co_await within_timeout(send_shutdown_tray(platform), platform.clock);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
  if (outcome) co_return std::move(*outcome);
  talo::log::warn(kTarget, fmt::format("ShutdownTray IPC timed out after {}s", IPC_TIMEOUT_SECS));
  co_return fail("ShutdownTray IPC timed out");
}

}  // namespace talo_updater
