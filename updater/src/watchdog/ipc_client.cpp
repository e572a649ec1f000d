/*
 * Carries one request at a time to the agent over its named pipe and reads the agent's JSON reply.
 * Each exchange opens its own connection and refuses it unless the pipe's server process is the
 * TaloAgent service's process. It then writes the whole request, reads one reply and closes the
 * connection. The public calls stack three layers: the exchange itself, caught to turn escaping
 * exceptions into errors, and bounded to abandon the exchange after IPC_TIMEOUT_SECS. A
 * PipeRefusals, when given, stops repeated refusals of the same process pair from being logged
 * again.
 */
#include "updater/src/watchdog/ipc_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/json/record_reader.hpp"
#include "common/log.hpp"
#include "updater/src/watchdog/health.hpp"

namespace talo_updater {
namespace {

using talo::Error;
using talo::fail;
using talo::Result;

constexpr std::string_view kTarget = "talo_updater::ipc_client";
// Added last as context to every refusal from check_server.
constexpr std::string_view kNotServed = "Agent pipe is not served by the TaloAgent service";

// ---------------------------------------------------------------------------------------------
// The reply reader.

const talo::RecordType<IpcResponse::Status> kStatusRecord{
    "Status",
    {
        talo::field("connected", &IpcResponse::Status::connected),
        talo::field("agent_id", &IpcResponse::Status::agent_id),
        talo::field("uptime_secs", &IpcResponse::Status::uptime_secs),
    }};
const talo::RecordType<IpcResponse::Ack> kAckRecord{"Ack", {}};
// Replies are chosen by their "type" field. "status" reads a Status record into
// IpcResponse::reply, and "ack" reads an Ack record that has no fields.
const talo::TaggedType<IpcResponse> kIpcResponse{
    "IpcResponse",
    "type",
    {
        talo::variant("status", &IpcResponse::reply, kStatusRecord),
        talo::variant("ack", &IpcResponse::reply, kAckRecord),
    }};

// ---------------------------------------------------------------------------------------------
// The exchange.

// Returns the id of the TaloAgent service's process.
Result<std::uint32_t> agent_process_id(talo::ServiceManager& services) {
  auto opened =
      talo::open_service(services, kAgentServiceName, talo::scm_access::kServiceQueryStatus);
  if (!opened) return fail(std::move(opened.error()));
  auto status = opened->service->query_status();
  if (!status) return fail(std::move(status.error()));
  // A process id of zero means the service has no running process, so no pipe server could match
  // it.
  if (status->process_id == 0) return fail("the TaloAgent service has no process");
  return status->process_id;
}

// Logs the refusal of the server `server` in place of the TaloAgent service's process `agent`
// at WARN, unless it is the refusal that `refusals` remembers; remembers it there.
void log_refusal(PipeRefusals* refusals, std::uint32_t server, std::uint32_t agent) {
  const std::pair pids{server, agent};
  // The same server and agent pair as the last refusal is not logged again. Without a
  // PipeRefusals, every refusal is logged.
  if (refusals != nullptr && refusals->last_refused == pids) return;
  talo::log::warn(kTarget, "Agent pipe is served by another process than the TaloAgent service",
                  {talo::log::plain("server_pid", server), talo::log::plain("agent_pid", agent)});
  if (refusals != nullptr) refusals->last_refused = pids;
}

// Succeeds when the connection's server is the TaloAgent service's process.
Result<> check_server(const talo::PipeConnection& connection, IpcPlatform& platform) {
  talo::ServiceManager& services = platform.services;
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
  // Comparing process ids makes a pipe opened under the agent's name fail unless the TaloAgent
  // service itself serves it.
  if (*server != *agent) {
    log_refusal(platform.refusals, *server, *agent);
    return fail(Error(fmt::format("the pipe is served by process {}, the TaloAgent service "
                                  "runs as process {}",
                                  *server, *agent))
                    .context(std::string(kNotServed)));
  }
  // A successful check forgets the last refusal, so a later refusal by the same pair is logged
  // again.
  if (platform.refusals != nullptr) platform.refusals->last_refused.reset();
  return {};
}

// Opens the agent pipe, checks its server and writes `request` completely.
asio::awaitable<Result<std::unique_ptr<talo::PipeConnection>>> open_and_send(IpcPlatform& platform,
                                                                             IpcRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = platform.pipes.open(executor, AGENT_PIPE_NAME);
  if (!connection) co_return fail(std::move(connection.error()));
  if (auto checked = check_server(**connection, platform); !checked) {
    co_return fail(std::move(checked.error()));
  }
  const std::string text = encode_request(request);
  const auto* next = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t rest = text.size();
  while (rest > 0) {
    // write_some may take only part of the buffer, so the loop advances by what was written until
    // nothing is left.
    auto written = co_await (*connection)->write_some(std::span(next, rest));
    if (!written) co_return fail(std::move(written.error()));
    // Zero bytes with no error would repeat forever, so that case ends the exchange as a failure.
    if (*written == 0) co_return fail("Agent pipe accepted no bytes of the request");
    // The clamp keeps a count larger than what remains from moving the pointer past the end of the
    // text.
    std::size_t n = std::min(*written, rest);
    next += n;
    rest -= n;
  }
  co_return std::move(*connection);
}

// Reads once into a zero-filled buffer of IPC_RESPONSE_BUFFER_SIZE bytes; returns what arrived.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_reply(talo::PipeConnection& connection) {
  std::vector<std::uint8_t> buffer(IPC_RESPONSE_BUFFER_SIZE, 0);
  // This is a single read, so a reply that is split across reads, or longer than the buffer,
  // arrives cut short and is parsed as it stands.
  auto n = co_await connection.read_some(buffer);
  if (!n) co_return fail(std::move(n.error()));
  buffer.resize(std::min(*n, buffer.size()));
  co_return buffer;
}

// Sends `request` on a connection of its own and reads the reply; the connection is closed
// before the reply is returned.
asio::awaitable<Result<std::vector<std::uint8_t>>> exchange(IpcPlatform& platform,
                                                            IpcRequest request) {
  auto connection = co_await open_and_send(platform, request);
  if (!connection) co_return fail(std::move(connection.error()));
  auto reply = co_await read_reply(**connection);
  // Closing here, after the read and before returning, ends the connection on both the success
  // path and the read-failure path.
  connection->reset();
  co_return std::move(reply);
}

// The platform is taken by value, so the coroutine frame owns the copy that exchange borrows by
// reference while suspended.
asio::awaitable<Result<AgentStatus>> exchange_status(IpcPlatform platform) {
  auto reply = co_await exchange(platform, IpcRequest::GetStatus);
  if (!reply) co_return fail(std::move(reply.error()));
  // An empty reply is an error here, while exchange_shutdown_tray accepts one as success.
  if (reply->empty()) co_return fail("Empty response from agent IPC");
  auto parsed = parse_ipc_response(*reply);
  if (!parsed) {
    co_return fail(std::move(parsed.error()).context("Failed to parse agent IPC response"));
  }
  const auto* status = std::get_if<IpcResponse::Status>(&parsed->reply);
  // An Ack parses without error but does not answer GetStatus, so it is refused.
  if (status == nullptr) co_return fail("Unexpected Ack response to GetStatus");
  talo::log::debug(kTarget, "Got agent status via IPC",
                   {talo::log::plain("connected", status->connected),
                    talo::log::plain("uptime_secs", status->uptime_secs)});
  co_return AgentStatus{status->connected, status->uptime_secs};
}

asio::awaitable<Result<>> exchange_shutdown_tray(IpcPlatform platform) {
  auto reply = co_await exchange(platform, IpcRequest::ShutdownTray);
  if (!reply) co_return fail(std::move(reply.error()));
  // Any reply, even an empty one, counts as success; a reply with bytes is only logged and never
  // parsed.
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

// Runs `op` to its end; an exception that escapes it is returned as an error.
template <class T>
asio::awaitable<Result<T>> caught(asio::awaitable<Result<T>> op) {
  try {
    // Exceptions thrown while the awaited exchange runs are rethrown at this co_await, which is
    // why they are caught here.
    co_return co_await std::move(op);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
}

// Runs `op` within IPC_TIMEOUT_SECS of `clock`; nothing when the time-out came first.
template <class T>
asio::awaitable<std::optional<Result<T>>> within_timeout(asio::awaitable<Result<T>> op,
                                                         talo::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The awaitable || operator cancels the loser: index 0 holds the result of op, and index 1 means
  // the clock won.
  auto outcome = co_await (std::move(op) || clock.sleep(std::chrono::seconds(IPC_TIMEOUT_SECS)));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Runs `op` within IPC_TIMEOUT_SECS of `clock`. At the time-out the exchange is abandoned, the
// warning "<what> timed out after <n>s" logged and the error "<what> timed out" returned.
template <class T>
asio::awaitable<Result<T>> bounded(asio::awaitable<Result<T>> op, talo::Clock& clock,
                                   std::string_view what) {
  std::optional<Result<T>> outcome;
  try {
    // Exceptions from within_timeout itself, outside the caught layer around op, are also returned
    // as errors.
    outcome = co_await within_timeout(std::move(op), clock);
  } catch (...) {
    co_return fail(from_exception(std::current_exception()));
  }
  if (outcome) co_return std::move(*outcome);
  // If IPC_TIMEOUT_SECS were 5 and what were "IPC query", this would log "IPC query timed out
  // after 5s".
  talo::log::warn(kTarget, fmt::format("{} timed out after {}s", what, IPC_TIMEOUT_SECS));
  co_return fail(fmt::format("{} timed out", what));
}

}  // namespace

std::string encode_request(IpcRequest request) {
  std::string out;
  out.reserve(128);
  out += R"({"type":")";
  // Every value other than GetStatus encodes as shutdown_tray; GetStatus gives
  // {"type":"get_status"}.
  out += request == IpcRequest::GetStatus ? "get_status" : "shutdown_tray";
  out += R"("})";
  return out;
}

Result<IpcResponse> parse_ipc_response(std::span<const std::uint8_t> bytes) {
  return talo::read_json(bytes, kIpcResponse, talo::JsonErrorForm::field);
}

asio::awaitable<Result<AgentStatus>> get_agent_status(IpcPlatform platform) {
  return caught(exchange_status(platform));
}

asio::awaitable<Result<>> send_shutdown_tray(IpcPlatform platform) {
  return caught(exchange_shutdown_tray(platform));
}

asio::awaitable<Result<AgentStatus>> query_agent_status(IpcPlatform platform) {
  // The layers nest as bounded(caught(exchange)), so a time-out, a thrown exception and an
  // exchange failure all come back as one Result.
  return bounded(get_agent_status(platform), platform.clock, "IPC query");
}

asio::awaitable<Result<>> request_tray_shutdown(IpcPlatform platform) {
  return bounded(send_shutdown_tray(platform), platform.clock, "ShutdownTray IPC");
}

}  // namespace talo_updater
