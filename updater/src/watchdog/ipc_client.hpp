// The updater's client of the agent pipe: asks the running agent for its tunnel status and
// asks it to close its tray program. Each request is one exchange on a connection of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/service_manager.hpp"

namespace talo_updater {

inline constexpr std::string_view AGENT_PIPE_NAME = R"(\\.\pipe\talo-agent)";
// The seconds that one whole exchange (connection, write and read) may take.
inline constexpr std::uint64_t IPC_TIMEOUT_SECS = 5;
// The most bytes of a reply that are read.
inline constexpr std::size_t IPC_RESPONSE_BUFFER_SIZE = 4096;

// The result of a status query.
struct AgentStatus {
  bool connected = false;
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

enum class IpcRequest { GetStatus, ShutdownTray };

// The agent's reply, tagged by its member `type`.
struct IpcResponse {
  struct Status {
    bool connected = false;
    std::string agent_id;
    std::uint64_t uptime_secs = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // Ack until read: GCC cannot build a variant whose first alternative is a nested record with
  // member initializers without being told which alternative.
  std::variant<Status, Ack> reply{Ack{}};
  friend bool operator==(const IpcResponse&, const IpcResponse&) = default;
};

// Returns the exact bytes of a request: compact JSON, no terminator.
std::string encode_request(IpcRequest request);

// Reads one reply: a JSON object with the tag `type` anywhere among its members (other members
// ignored; a listed member twice, a missing or mistyped one, or an unknown tag refused), or the
// array form [tag, connected, agent_id, uptime_secs] / [tag]; only white space may follow.
// Fails with the reader's message.
[[nodiscard]] talo::Result<IpcResponse> parse_ipc_response(std::span<const std::uint8_t> bytes);

// The last pipe server that the exchanges refused: the process that served the pipe and the
// TaloAgent service's process, kept by a caller across its requests so that the refusal is
// logged once until the serving process changes. Used by one exchange at a time.
struct PipeRefusals {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_refused;
};

// What the exchanges use of the platform. The referenced objects must outlive every exchange.
struct IpcPlatform {
  talo::PipeConnector& pipes;
  // Names the process of the service TaloAgent, which alone may serve the agent pipe.
  talo::ServiceManager& services;
  // Measures the time-out of the outer operations.
  talo::Clock& clock;
  // Where a refused server is remembered; none: every refusal is logged.
  PipeRefusals* refusals = nullptr;
};

// Asks the agent for its status in one exchange, without a time-out. Fails when the pipe's
// server is not the TaloAgent service's process (a server whose process differs from the
// service's is logged at WARN, once per pair of processes when `platform.refusals` is given;
// a server that passes forgets the pair), with the connection's error itself when the pipe
// cannot be opened, written or read, and when the reply is empty, invalid or an Ack.
asio::awaitable<talo::Result<AgentStatus>> get_agent_status(IpcPlatform platform);
// Asks the agent to close its tray program in one exchange, without a time-out; succeeds
// whatever the agent replies, also when it replies nothing. Refuses a server as
// get_agent_status does.
asio::awaitable<talo::Result<>> send_shutdown_tray(IpcPlatform platform);

// Runs get_agent_status within IPC_TIMEOUT_SECS; at the time-out the exchange is abandoned (its
// pipe closed) and the error "IPC query timed out" is returned.
asio::awaitable<talo::Result<AgentStatus>> query_agent_status(IpcPlatform platform);
// Runs send_shutdown_tray within IPC_TIMEOUT_SECS; at the time-out the exchange is abandoned
// and the error "ShutdownTray IPC timed out" is returned.
asio::awaitable<talo::Result<>> request_tray_shutdown(IpcPlatform platform);

}  // namespace talo_updater
