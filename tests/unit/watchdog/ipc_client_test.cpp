/*
 * Tests the agent IPC client in three layers: request encoding, reply parsing, and the whole
 * exchange run over faked platform pieces. FakeConnector hands out FakeConnections that all follow
 * and record into one shared PipeScript: its writes, reads, the pipe server's process id, and
 * whether the connection was closed. AgentServiceManager reports the agent service's process id,
 * which the client compares with the pipe server's before it sends anything. A VirtualScheduler
 * serves as the client's clock and runs each coroutine through run_virtual, so time-outs pass in
 * virtual time. A CapturingSink collects log events, which are matched against events built by ev.
 */
#include "updater/src/watchdog/ipc_client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/virtual_scheduler.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo::Error;
using talo::log::Level;

// Copies every character as a raw byte over the view's full length, so an embedded NUL built with
// std::string(1, '\0') stays in the reply rather than ending it.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

constexpr std::string_view kSpecStatus =
    R"({"type":"status","uptime_secs":12,"agent_id":"a","connected":false})";

// --- requests ------------------------------------------------------------------------------

TEST(IpcRequest, EncodesExactBytes) {
  // The encoding is compared byte for byte: no spaces and no trailing newline.
  EXPECT_EQ(encode_request(IpcRequest::GetStatus), R"({"type":"get_status"})");
  // 21 = 1 brace + 6 for "type" with its quotes + 1 colon + 12 for "get_status" with its quotes +
  // 1 brace.
  EXPECT_EQ(encode_request(IpcRequest::GetStatus).size(), 21u);
  EXPECT_EQ(encode_request(IpcRequest::ShutdownTray), R"({"type":"shutdown_tray"})");
  // The same count with the 13-letter tag "shutdown_tray" gives 1 + 6 + 1 + 15 + 1 = 24.
  EXPECT_EQ(encode_request(IpcRequest::ShutdownTray).size(), 24u);
}

// --- the reply reader ----------------------------------------------------------------------

IpcResponse status(bool connected, std::string agent_id, std::uint64_t uptime) {
  // Arguments are taken in the order connected, agent_id, uptime, which differs from the member
  // order of the JSON text.
  return IpcResponse{IpcResponse::Status{connected, std::move(agent_id), uptime}};
}
IpcResponse ack() { return IpcResponse{IpcResponse::Ack{}}; }

// The accepted forms include: uptime up to 18446744073709551615, the largest u64; -0 read as 0;
// escaped characters delivered as UTF-8 bytes; whitespace around the value; unknown members
// anywhere, even repeated; and an array form of the tag followed by connected, agent_id and
// uptime_secs in that order.
TEST(IpcResponseReader, AcceptsValidReplies) {
  struct Case {
    std::string text;
    IpcResponse expected;
  } cases[] = {
      {std::string(kSpecStatus), status(false, "a", 12)},
      {R"({"type":"status","connected":true,"agent_id":"x","uptime_secs":0,"version":"1.2"})",
       status(true, "x", 0)},
      {std::string(kSpecStatus) + "\n", status(false, "a", 12)},
      {" \t\r\n" + std::string(kSpecStatus) + " \t\r\n", status(false, "a", 12)},
      {R"({"uptime_secs":18446744073709551615,"connected":true,"agent_id":"","type":"status"})",
       status(true, "", 18446744073709551615u)},
      {R"({"type":"status","connected":true,"agent_id":"\u00e9\ud83d\ude00","uptime_secs":3})",
       status(true, "\xc3\xa9\xf0\x9f\x98\x80", 3)},
      // Nested values of ignored members may hold the listed names; they are not the reply's.
      {R"({"extra":{"type":"ack","connected":"no","x":[1,{"uptime_secs":-1}]},"type":"status",)"
       R"("connected":false,"agent_id":"a","uptime_secs":7,"more":[[],{}]})",
       status(false, "a", 7)},
      // Ignored members may repeat.
      {R"({"type":"status","x":1,"x":2,"connected":true,"agent_id":"a","uptime_secs":1})",
       status(true, "a", 1)},
      {R"({"uptime_secs":-0,"type":"status","connected":true,"agent_id":"a"})",
       status(true, "a", 0)},
      {R"({"type":"ack"})", ack()},
      // The members of Status are not members of Ack: they are ignored there, whatever they hold.
      {R"({"connected":"yes","connected":1,"type":"ack","uptime_secs":-5})", ack()},
      {R"(["status",true,"a",12])", status(true, "a", 12)},
      {R"( ["status",false,"b",0] )", status(false, "b", 0)},
      {R"(["ack"])", ack()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipc_response(bytes(c.text));
    // ASSERT ends the whole test at the first case that fails to parse, printing the text together
    // with the parser's message.
    ASSERT_TRUE(parsed.has_value()) << c.text << " -> " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// The refusals are grouped as follows: missing or duplicated listed members; wrong types or
// values; unknown tags; wrong array lengths; values that are not objects or arrays; anything but
// whitespace after the value; and syntax. 18446744073709551616, one past the largest u64, is
// reported as a floating point, and 12.0 is refused even though it is whole.
TEST(IpcResponseReader, RefusesInvalidReplies) {
  struct Case {
    std::string text;
    std::string error;
    bool whole = true;  // the error is the whole message, else a part of it
  } cases[] = {
      {R"({"type":"status","connected":true,"agent_id":"a"})", "missing field `uptime_secs`"},
      {R"({"type":"status","uptime_secs":1,"agent_id":"a"})", "missing field `connected`"},
      {R"({"type":"status","uptime_secs":1,"connected":true})", "missing field `agent_id`"},
      {R"({"connected":true,"agent_id":"a","uptime_secs":1})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"status","type":"status","connected":true,"agent_id":"a","uptime_secs":1})",
       "duplicate field `type`"},
      {R"({"type":"ack","type":"ack"})", "duplicate field `type`"},
      {R"({"connected":true,"type":"status","connected":false,"agent_id":"a","uptime_secs":1})",
       "duplicate field `connected`"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":1,"agent_id":"b"})",
       "duplicate field `agent_id`"},
      {R"({"type":"status","connected":"true","agent_id":"a","uptime_secs":1})",
       R"(invalid type: string "true", expected a boolean (field `connected`))"},
      {R"({"type":"status","connected":null,"agent_id":"a","uptime_secs":1})",
       "invalid type: null, expected a boolean (field `connected`)"},
      {R"({"type":"status","connected":true,"agent_id":5,"uptime_secs":1})",
       "invalid type: integer `5`, expected a string (field `agent_id`)"},
      {R"({"type":"status","connected":true,"agent_id":{},"uptime_secs":1})",
       "invalid type: map, expected a string (field `agent_id`)"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":-1})",
       "invalid value: integer `-1`, expected u64 (field `uptime_secs`)"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 (field `uptime_secs`)"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":12.0})",
       "invalid type: floating point `12.0`, expected u64 (field `uptime_secs`)"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 (field `uptime_secs`)"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":"12"})",
       R"(invalid type: string "12", expected u64 (field `uptime_secs`))"},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":[12]})",
       "invalid type: sequence, expected u64 (field `uptime_secs`)"},
      {R"({"type":"Status","connected":true,"agent_id":"a","uptime_secs":1})",
       R"(unknown variant "Status", expected `status` or `ack`)"},
      {R"({"type":"get_status"})", R"(unknown variant "get_status", expected `status` or `ack`)"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      // The array form.
      {R"([])", "invalid length 0, expected a tag and its values"},
      {R"(["status",true,"a"])", "invalid length 2, expected 3 values after the tag `status`"},
      {R"(["status",true,"a",1,2])", "invalid length 4, expected 3 values after the tag `status`"},
      {R"(["ack",1])", "invalid length 1, expected no values after the tag `ack`"},
      {R"(["status",1,"a",1])",
       "invalid type: integer `1`, expected a boolean (field `connected`)"},
      {R"(["status",true,"a",true])",
       "invalid type: boolean `true`, expected u64 (field `uptime_secs`)"},
      {R"([1,true,"a",1])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["nack"])", R"(unknown variant "nack", expected `status` or `ack`)"},
      // Not an object or an array.
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum IpcResponse"},
      {R"("status")",
       R"(invalid type: string "status", expected internally tagged enum IpcResponse)"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum IpcResponse"},
      // What may follow the value.
      {std::string(kSpecStatus) + R"({"type":"ack"})", "expected end of input", false},
      {std::string(kSpecStatus) + " 1", "expected end of input", false},
      {std::string(kSpecStatus) + " x", "invalid literal", false},
      {std::string(kSpecStatus) + std::string(1, '\0'), "trailing characters at line 1 column 68"},
      {std::string(kSpecStatus) + "\n" + std::string(1, '\0') + "junk",
       "trailing characters at line 2 column 1"},
      {R"({"type":"ack"})" + std::string(1, '\0'), "trailing characters at line 1 column 15"},
      // Syntax.
      {"\xEF\xBB\xBF" + std::string(kSpecStatus), "expected value at line 1 column 1"},
      {"this is not json", "syntax error while parsing value", false},
      {std::string(kSpecStatus).substr(0, 30), "unexpected end of input", false},
      {" \r\n", "unexpected end of input", false},
      {R"({"type":"ack",})", "syntax error while parsing object key", false},
      {R"(/* hi */{"type":"ack"})", "syntax error", false},
      {"{\"type\":\"ack\",\"x\":\"\xff\"}", "ill-formed UTF-8", false},
      {"{\"type\":\"ack\",\"x\":\"a\nb\"}", "control character", false},
      {std::string("{\"type\":\"ack\"") + std::string(1, '\0') + "}", "unexpected end of input",
       false},
      {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":1e999})",
       "number overflow", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipc_response(bytes(c.text));
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // Messages with a fixed text are compared whole. For syntax errors only a fragment is searched
    // for, so the surrounding wording and positions need not match.
    if (c.whole) {
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    } else {
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
          << c.text << " -> " << parsed.error().message();
    }
    // Every refusal is a single message with no cause chain beneath it.
    EXPECT_TRUE(parsed.error().causes().empty()) << c.text;
  }
}

// The parser must respect the span's length and must not read up to a terminator.
TEST(IpcResponseReader, KeepsToTheBytesGiven) {
  // The reply is the bytes that were read, not a NUL-terminated text.
  std::string text = std::string(kSpecStatus) + "garbage";
  auto buffer = bytes(text);
  // Only the first 67 bytes are passed, so the garbage that follows in the same buffer must stay
  // unseen.
  auto parsed = parse_ipc_response(std::span(buffer).first(kSpecStatus.size()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, status(false, "a", 12));
}

// --- fakes of the platform -----------------------------------------------------------------

// What one connection does, and what was done to it.
struct PipeScript {
  // Defaults to the same id as AgentServiceManager::agent_pid, so the server check passes unless a
  // test changes one of the two.
  talo::Result<std::uint32_t> server_pid = 4242u;
  // 1 << 20 is 1048576 bytes, more than any request, so by default a single write takes the whole
  // request.
  std::size_t accept_per_write = 1 << 20;  // bytes each write takes
  std::optional<Error> write_error;        // the write fails
  // When set, every write reports 0 bytes taken.
  bool write_accepts_nothing = false;
  // Each read takes the next piece; a read past the last one hangs until cancelled.
  std::deque<talo::Result<std::vector<std::uint8_t>>> reads;
  // Each read first sleeps `read_delay` on `read_clock` when that is set (a slow agent).
  talo::Clock* read_clock = nullptr;
  talo::Clock::duration read_delay{};

  // Collects the bytes taken by every connection opened on this script, appended in order.
  std::string written;
  // Holds the length offered to each write_some call, including calls that then fail.
  std::vector<std::size_t> write_sizes;
  int read_calls = 0;
  // The size of the buffer passed to the last read, and whether that buffer held only zero bytes
  // before the fake filled it.
  std::size_t read_buffer_size = 0;
  bool read_buffer_zeroed = false;
  // Set by the connection's destructor, so it shows that the client released its connection.
  bool closed = false;
};

// Follows and records into a PipeScript held by reference. The script must outlive the connection,
// and several connections may share one script.
class FakeConnection final : public talo::PipeConnection {
 public:
  FakeConnection(PipeScript& script, asio::any_io_executor executor)
      : script_(script), executor_(std::move(executor)) {}
  ~FakeConnection() override { script_.closed = true; }

  // Records the offered length first, then fails, takes nothing, or takes at most accept_per_write
  // bytes. For example, with 5 per write, a 24-byte request is taken 5 bytes per call.
  asio::awaitable<talo::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> data) override {
    script_.write_sizes.push_back(data.size());
    if (script_.write_error) co_return talo::fail(*script_.write_error);
    if (script_.write_accepts_nothing) co_return std::size_t{0};
    std::size_t n = std::min(data.size(), script_.accept_per_write);
    script_.written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  // The call and the buffer are recorded before the optional delay, so they are set even when the
  // read is cancelled during that delay.
  asio::awaitable<talo::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    ++script_.read_calls;
    script_.read_buffer_size = out.size();
    script_.read_buffer_zeroed =
        std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; });
    if (script_.read_clock) co_await script_.read_clock->sleep(script_.read_delay);
    // With no scripted piece left, the read waits on a timer due at the largest time point, which
    // only cancellation ends. This stands for an agent that never answers.
    if (script_.reads.empty()) {
      asio::steady_timer forever(executor_, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
      co_return talo::fail("the hanging read completed");
    }
    auto piece = std::move(script_.reads.front());
    script_.reads.pop_front();
    // A scripted failure becomes the read's error.
    if (!piece) co_return talo::fail(piece.error());
    // A piece longer than the buffer is cut to fit and the rest is dropped, not kept for a later
    // read. A reply of over 5000 bytes read into 4096 bytes therefore yields only its first 4096.
    std::size_t n = std::min(piece->size(), out.size());
    std::copy_n(piece->begin(), n, out.begin());
    co_return n;
  }

  talo::Result<std::uint32_t> server_process_id() const override { return script_.server_pid; }

 private:
  PipeScript& script_;
  asio::any_io_executor executor_;
};

// Each open records the path, then either fails with open_error or returns a new FakeConnection
// bound to the shared script.
class FakeConnector final : public talo::PipeConnector {
 public:
  PipeScript script;
  std::optional<Error> open_error;
  // Counting these shows one open per exchange and no retry.
  std::vector<std::string> opened;  // the paths asked for

  talo::Result<std::unique_ptr<talo::PipeConnection>> open(const asio::any_io_executor& executor,
                                                           std::string_view path) override {
    opened.emplace_back(path);
    if (open_error) return talo::fail(*open_error);
    return std::make_unique<FakeConnection>(script, executor);
  }
};

// A Service Control Manager that knows one service and the process it runs as.
class AgentServiceManager final : public talo::ServiceManager {
 public:
  // The process id the agent service reports. With 0, query_status reports another current_state
  // and process id 0, which the client refuses as a service with no process.
  std::uint32_t agent_pid = 4242;
  std::optional<Error> connect_error;
  std::optional<Error> open_error;
  // Each of these errors, when set, makes the matching call fail.
  std::optional<Error> query_error;
  // Every call: "connect <access>", "open <name> <access>", "query".
  std::vector<std::string> calls;

  // Records the access mask in hex, then either fails or returns a Manager bound to this object,
  // whose calls are recorded here too.
  talo::Result<std::unique_ptr<talo::ScManager>> connect(std::uint32_t access) override {
    calls.push_back(fmt::format("connect {:#x}", access));
    if (connect_error) return talo::fail(*connect_error);
    return std::make_unique<Manager>(*this);
  }

 private:
  // Only query_status is expected of the service. Every other operation fails with an "unexpected"
  // message, so a client that called one would get an error.
  struct Service final : talo::ScService {
    explicit Service(AgentServiceManager& o) : owner(o) {}
    talo::Result<talo::ServiceStatus> query_status() override {
      owner.calls.push_back("query");
      if (owner.query_error) return talo::fail(*owner.query_error);
      // current_state is chosen only by whether agent_pid is zero, and the process id is passed
      // through unchanged.
      return talo::ServiceStatus{.current_state = owner.agent_pid == 0 ? 1u : 4u,
                                 .process_id = owner.agent_pid};
    }
    talo::Result<> start() override { return talo::fail("unexpected start"); }
    talo::Result<talo::ServiceStatus> stop() override { return talo::fail("unexpected stop"); }
    talo::Result<> set_description(std::string_view) override {
      return talo::fail("unexpected set_description");
    }
    talo::Result<> remove() override { return talo::fail("unexpected remove"); }
    AgentServiceManager& owner;
  };
  // open_service records the name and access mask before it fails or succeeds; create_service is
  // always refused.
  struct Manager final : talo::ScManager {
    explicit Manager(AgentServiceManager& o) : owner(o) {}
    talo::Result<std::unique_ptr<talo::ScService>> open_service(std::string_view name,
                                                                std::uint32_t access) override {
      owner.calls.push_back(fmt::format("open {} {:#x}", name, access));
      if (owner.open_error) return talo::fail(*owner.open_error);
      return std::make_unique<Service>(owner);
    }
    talo::Result<std::unique_ptr<talo::ScService>> create_service(
        const talo::NewService&) override {
      return talo::fail("unexpected create_service");
    }
    AgentServiceManager& owner;
  };
};

using talo_test::CapturingSink;
using talo_test::Event;

// Builds the expected Event for this target from a level, a message and optional fields, for
// comparison with what the sink captured.
constexpr talo_test::EventsOf ev{"talo_updater::ipc_client"};

using talo_test::run_virtual;

// Each test gets fresh fakes. SetUp fails the test when the sink cannot be installed, and TearDown
// removes it so that later tests do not log into it.
class IpcExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink)); }
  void TearDown() override { talo::log::remove_sink(&sink); }

  // Leaves refusals unset, so these exchanges keep no memory of refused servers between calls.
  IpcPlatform platform() { return IpcPlatform{pipes, services, clock}; }
  // Queues one piece, which one read will return.
  void reply(std::string_view text) { pipes.script.reads.push_back(bytes(text)); }

  // run_virtual drives the coroutine on the virtual clock until it finishes and returns its
  // result.
  talo::Result<AgentStatus> query() { return run_virtual(clock, query_agent_status(platform())); }
  talo::Result<> tray() { return run_virtual(clock, request_tray_shutdown(platform())); }

  FakeConnector pipes;
  AgentServiceManager services;
  // The same scheduler is the clock passed to the client, so the client's time-out sleeps are
  // recorded on it.
  talo_test::VirtualScheduler clock;
  CapturingSink sink;
};

TEST_F(IpcExchange, StatusQuerySendsTheRequestAndReadsTheStatus) {
  reply(kSpecStatus);
  auto result = query();
  ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
  // AgentStatus is compared as just connected and uptime; the reply's agent id is not part of it.
  EXPECT_EQ(*result, (AgentStatus{false, 12}));
  // The path is in the Windows named-pipe form.
  EXPECT_EQ(pipes.opened, std::vector<std::string>{R"(\\.\pipe\talo-agent)"});
  EXPECT_EQ(pipes.script.written, R"({"type":"get_status"})");
  EXPECT_EQ(pipes.script.read_calls, 1);
  // The reply is read into a 4096-byte buffer that is zeroed beforehand.
  EXPECT_EQ(pipes.script.read_buffer_size, 4096u);
  EXPECT_TRUE(pipes.script.read_buffer_zeroed);
  EXPECT_TRUE(pipes.script.closed);
  // The time-out was armed and, the reply coming at once, cancelled.
  EXPECT_EQ(clock.sleeps(), std::vector<talo::Clock::duration>{5s});
  // No virtual time passes, because the reply is already queued when the read starts.
  EXPECT_EQ(clock.elapsed(), 0s);
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  EXPECT_EQ(sink.events(), std::vector<Event>{ev(Level::Debug, "Got agent status via IPC",
                                                 {{"connected", "false"}, {"uptime_secs", "12"}})});
}

// The cases show that the client makes one read of at most 4096 bytes and parses exactly what that
// read returned.
TEST_F(IpcExchange, StatusQueryReplies) {
  // An agent_id of 5000 letters pushes the reply past the 4096-byte buffer.
  const std::string big = R"({"type":"status","connected":true,"agent_id":")" +
                          std::string(5000, 'a') + R"(","uptime_secs":1})";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // what the agent writes, read by one read each
    std::string result;               // "connected/uptime" or the error chain
  } cases[] = {
      {"connected",
       {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":99})"},
       "true/99"},
      {"ack", {R"({"type":"ack"})"}, "Unexpected Ack response to GetStatus"},
      {"empty", {""}, "Empty response from agent IPC"},
      {"extra member",
       {R"({"type":"status","connected":true,"agent_id":"a","uptime_secs":1,"version":"2"})"},
       "true/1"},
      {"newline after", {std::string(kSpecStatus) + "\n"}, "false/12"},
      {"missing uptime",
       {R"({"type":"status","connected":true,"agent_id":"a"})"},
       "Failed to parse agent IPC response: missing field `uptime_secs`"},
      {"nul after",
       {std::string(kSpecStatus) + std::string(1, '\0')},
       "Failed to parse agent IPC response: trailing characters at line 1 column 68"},
      {"garbage",
       {"garbage"},
       "Failed to parse agent IPC response: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal"},
      // Only the first 4096 bytes are read, which end inside the string.
      {"more than 4096 bytes",
       {big},
       "Failed to parse agent IPC response: parse error at line 1, column 4097: syntax error "
       "while parsing value - invalid string: missing closing quote"},
      // The single read gets the first piece only.
      {"two pieces",
       {std::string(kSpecStatus.substr(0, 20)), std::string(kSpecStatus.substr(20))},
       "Failed to parse agent IPC response: parse error at line 1, column 21: syntax error while "
       "parsing object key - invalid string: missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script per case restarts reads, counters and closed. opened keeps growing, but it is
    // not checked here.
    pipes.script = PipeScript{};
    for (const auto& p : c.pieces) reply(p);
    auto result = query();
    // {:#} prints the error with its contexts joined by ": ", which is the form the expected
    // strings use.
    std::string got = result ? fmt::format("{}/{}", result->connected, result->uptime_secs)
                             : fmt::format("{:#}", result.error());
    EXPECT_EQ(got, c.result);
    // Exactly one read even for the cut and split replies: the client never reads again for the
    // rest of a reply.
    EXPECT_EQ(pipes.script.read_calls, 1);
    EXPECT_TRUE(pipes.script.closed);
  }
}

// The shutdown succeeds whatever comes back. The debug acknowledgement is logged for every
// non-empty reply, including garbage and a status, and is skipped only for the empty one.
TEST_F(IpcExchange, TrayShutdownSucceedsWhateverTheReply) {
  struct Case {
    std::string reply;
    bool acknowledged;
  } cases[] = {
      {R"({"type":"ack"})", true},
      {"", false},
      {"garbage", true},
      {std::string(kSpecStatus), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    pipes.script = PipeScript{};
    // Events accumulate across cases, so the sink is cleared before each case is checked.
    sink.clear();
    reply(c.reply);
    auto result = tray();
    EXPECT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(pipes.script.written, R"({"type":"shutdown_tray"})");
    EXPECT_EQ(pipes.script.read_calls, 1);
    EXPECT_EQ(pipes.script.read_buffer_size, 4096u);
    EXPECT_TRUE(pipes.script.closed);
    std::vector<Event> expected;
    if (c.acknowledged) expected.push_back(ev(Level::Debug, "ShutdownTray acknowledged by agent"));
    EXPECT_EQ(sink.events(), expected);
  }
}

TEST_F(IpcExchange, WritesTheRequestInPieces) {
  // With 5 bytes taken per write, the client keeps offering the rest: 24, 19, 14, 9, then 4, which
  // the fifth call takes whole.
  pipes.script.accept_per_write = 5;
  reply(R"({"type":"ack"})");
  EXPECT_TRUE(tray().has_value());
  EXPECT_EQ(pipes.script.written, R"({"type":"shutdown_tray"})");
  EXPECT_EQ(pipes.script.write_sizes, (std::vector<std::size_t>{24, 19, 14, 9, 4}));
}

// The connection's failures reach both callers unchanged, without context and without a log.
TEST_F(IpcExchange, ConnectionFailuresAreReturnedUnchanged) {
  const Error missing = Error::os(2, "The system cannot find the file specified.");
  const Error closing = Error::os(232, "The pipe is being closed.");
  const Error reset = Error::os(109, "The pipe has been ended.");
  struct Case {
    std::string name;
    std::optional<Error> open_error;
    std::optional<Error> write_error;
    bool write_accepts_nothing = false;
    std::optional<Error> read_error;
    Error expected;
    bool reads = false;  // whether the exchange got as far as the read
  } cases[] = {
      {"open", missing, {}, false, {}, missing},
      {"write", {}, closing, false, {}, closing},
      {"write takes nothing",
       {},
       {},
       true,
       {},
       Error("Agent pipe accepted no bytes of the request")},
      {"read", {}, {}, false, reset, reset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs through both entry points, which share the same connection handling.
    for (bool status_query : {true, false}) {
      pipes.script = PipeScript{};
      // Cleared so that the count of opens applies to this run only.
      pipes.opened.clear();
      pipes.open_error = c.open_error;
      pipes.script.write_error = c.write_error;
      pipes.script.write_accepts_nothing = c.write_accepts_nothing;
      // The read failure is queued as a failed piece, so the exchange first gets through open and
      // write.
      if (c.read_error) pipes.script.reads.push_back(talo::fail(*c.read_error));
      std::optional<Error> error;
      if (status_query) {
        auto r = query();
        if (!r) error = r.error();
      } else {
        auto r = tray();
        if (!r) error = r.error();
      }
      ASSERT_TRUE(error.has_value());
      // The error is compared whole, so any context added by the client would make it differ.
      EXPECT_EQ(*error, c.expected) << fmt::format("{:#}", *error);
      EXPECT_EQ(pipes.opened.size(), 1u);  // no retry
      EXPECT_EQ(pipes.script.read_calls, c.reads ? 1 : 0);
      // When open fails no connection exists, so closed stays false from the reset and is not
      // checked.
      if (!c.open_error) {
        EXPECT_TRUE(pipes.script.closed);
      }
    }
  }
  // The sink is not cleared in this test, so this check covers all eight runs.
  EXPECT_TRUE(sink.events().empty());
}

// Each refusal is wrapped in the same "Agent pipe is not served by" context. The causes are a
// different serving process, an agent with no process, errors connecting to the service manager or
// opening the service, and a pipe server whose id cannot be read.
TEST_F(IpcExchange, RefusesAPipeNotServedByTheAgentService) {
  struct Case {
    std::string name;
    talo::Result<std::uint32_t> server_pid;
    std::uint32_t agent_pid;
    std::optional<Error> connect_error;
    std::optional<Error> open_error;
    std::string expected;
  } cases[] = {
      {"other process",
       77u,
       4242,
       {},
       {},
       "Agent pipe is not served by the TaloAgent service: the pipe is served by process 77, "
       "the TaloAgent service runs as process 4242"},
      {"agent not running",
       4242u,
       0,
       {},
       {},
       "Agent pipe is not served by the TaloAgent service: Failed to query the TaloAgent "
       "service: the TaloAgent service has no process"},
      {"agent not installed",
       4242u,
       4242,
       {},
       Error::os(1060, "The specified service does not exist as an installed service.")
           .context("IO error in winapi call"),
       "Agent pipe is not served by the TaloAgent service: Failed to query the TaloAgent "
       "service: IO error in winapi call: The specified service does not exist as an installed "
       "service. (os error 1060)"},
      {"no service manager",
       4242u,
       4242,
       Error::os(5, "Access is denied.").context("IO error in winapi call"),
       {},
       "Agent pipe is not served by the TaloAgent service: Failed to query the TaloAgent "
       "service: IO error in winapi call: Access is denied. (os error 5)"},
      {"server unknown",
       talo::fail(Error::os(1, "Incorrect function.")),
       4242,
       {},
       {},
       "Agent pipe is not served by the TaloAgent service: Failed to identify the agent pipe's "
       "server process: Incorrect function. (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool status_query : {true, false}) {
      pipes.script = PipeScript{};
      pipes.script.server_pid = c.server_pid;
      // A reply is queued so that a read would succeed; read_calls staying at 0 shows that the
      // client checks identity before writing.
      reply(kSpecStatus);
      services.agent_pid = c.agent_pid;
      services.connect_error = c.connect_error;
      services.open_error = c.open_error;
      std::string got;
      if (status_query) {
        auto r = query();
        got = r ? "success" : fmt::format("{:#}", r.error());
      } else {
        auto r = tray();
        got = r ? "success" : fmt::format("{:#}", r.error());
      }
      EXPECT_EQ(got, c.expected);
      // Nothing is told to a server that is not the agent.
      EXPECT_EQ(pipes.script.written, "");
      EXPECT_EQ(pipes.script.read_calls, 0);
      EXPECT_TRUE(pipes.script.closed);
    }
  }
}

// A refused server is logged at WARN once until the serving process (or the agent's) changes,
// where the caller keeps the refusals across requests; a server that passes forgets the last
// refusal. Without that memory every refusal is logged.
TEST_F(IpcExchange, LogsARefusedServerOnceUntilItChanges) {
  // Builds the expected warning carrying both process ids as fields.
  auto refused = [](std::uint32_t server, std::uint32_t agent) {
    return ev(Level::Warn, "Agent pipe is served by another process than the TaloAgent service",
              {{"server_pid", std::to_string(server)}, {"agent_pid", std::to_string(agent)}});
  };
  struct Step {
    std::uint32_t server;
    std::uint32_t agent;
    bool status_query;  // else the tray request
    bool logged;        // whether this step logs a refusal
  } steps[] = {
      {77, 4242, true, true},    {77, 4242, true, false}, {77, 4242, false, false},
      {78, 4242, true, true},    {78, 4242, true, false}, {78, 4243, true, true},
      {4242, 4242, true, false},  // accepted: the refusal is forgotten
      {78, 4243, true, true},
  };
  // The same steps run twice: once with one PipeRefusals kept across all steps, and once with
  // none.
  for (bool remembered : {true, false}) {
    SCOPED_TRACE(remembered ? "refusals kept" : "no memory");
    // A new PipeRefusals for each pass, so the first pass's memory does not reach the second.
    PipeRefusals refusals;
    std::vector<Event> expected;
    sink.clear();
    for (const auto& step : steps) {
      pipes.script = PipeScript{};
      pipes.script.server_pid = step.server;
      services.agent_pid = step.agent;
      reply(kSpecStatus);
      // A copy of the platform, so refusals is set only for this step's call.
      IpcPlatform with = platform();
      if (remembered) with.refusals = &refusals;
      const bool accepted = step.status_query
                                ? run_virtual(clock, query_agent_status(with)).has_value()
                                : run_virtual(clock, request_tray_shutdown(with)).has_value();
      // A step is accepted exactly when the two ids match.
      EXPECT_EQ(accepted, step.server == step.agent);
      // With memory, only the marked steps warn: 77 first, not its repeats (even through the tray
      // request), then 78, then 78 with agent 4243, and after 4242 is accepted, 78/4243 again.
      // Without memory, every refused step warns, seven of the eight.
      if (step.logged || (!remembered && !accepted))
        expected.push_back(refused(step.server, step.agent));
    }
    // Only warnings are compared, since accepted steps also log at debug.
    std::vector<Event> warnings;
    for (const auto& e : sink.events()) {
      if (e.level == Level::Warn) warnings.push_back(e);
    }
    EXPECT_EQ(warnings, expected);
  }
}

TEST_F(IpcExchange, AsksTheServiceManagerForTheAgentsProcess) {
  reply(kSpecStatus);
  ASSERT_TRUE(query().has_value());
  // The calls come in this order and with these access masks, one connect, open and query per
  // exchange.
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"connect 0x1", "open TaloAgent 0x4", "query"}));
}

// No shared fakes here: each case builds its own, so elapsed time and sleep records start from
// zero.
class IpcTimeout : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink)); }
  void TearDown() override { talo::log::remove_sink(&sink); }
  CapturingSink sink;
};

// A hung or slow agent holds the caller for the time-out only: at exactly 5 virtual seconds
// the exchange is abandoned, its pipe closed, and the time-out is logged and returned; an
// answer before then wins.
TEST_F(IpcTimeout, AbandonsAnExchangeAtFiveSeconds) {
  using duration = talo::Clock::duration;
  using End = talo_test::VirtualScheduler::SleepEnd;
  struct Case {
    std::string name;
    bool replies;                   // whether the agent has an answer at all
    std::optional<duration> delay;  // how long the agent takes to answer
    duration ends_at;               // when the caller gets its result
  } cases[] = {
      {"hung", false, {}, 5s},
      {"silent after a second", false, 1s, 5s},
      {"answers just in time", true, 4999ms, 4999ms},
      {"answers too late", true, 6s, 5s},
  };
  for (const auto& c : cases) {
    for (bool status_query : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, status_query ? "status" : "tray"));
      sink.clear();
      FakeConnector pipes;
      AgentServiceManager services;
      talo_test::VirtualScheduler clock;
      // Without a queued reply, the read hangs after its optional delay until it is cancelled.
      if (c.replies) pipes.script.reads.push_back(bytes(kSpecStatus));
      if (c.delay) {
        // Setting read_clock makes each read sleep first, and that sleep appears as a second
        // record next to the time-out.
        pipes.script.read_clock = &clock;
        pipes.script.read_delay = *c.delay;
      }
      IpcPlatform platform{pipes, services, clock};
      std::string got;
      if (status_query) {
        auto r = run_virtual(clock, query_agent_status(platform));
        got =
            r ? fmt::format("{}/{}", r->connected, r->uptime_secs) : fmt::format("{:#}", r.error());
      } else {
        auto r = run_virtual(clock, request_tray_shutdown(platform));
        got = r ? "success" : fmt::format("{:#}", r.error());
      }
      // Every case that does not answer in time ends at exactly 5s, so that end time marks a
      // time-out.
      const bool times_out = c.ends_at == 5s;
      if (times_out) {
        EXPECT_EQ(got, status_query ? "IPC query timed out" : "ShutdownTray IPC timed out");
        EXPECT_EQ(sink.events(),
                  std::vector<Event>{ev(Level::Warn, status_query
                                                         ? "IPC query timed out after 5s"
                                                         : "ShutdownTray IPC timed out after 5s")});
      } else {
        EXPECT_EQ(got, status_query ? "false/12" : "success");
        for (const auto& e : sink.events()) EXPECT_NE(e.level, Level::Warn) << e;
      }
      // "answers just in time" ends at 4999ms, one millisecond before the time-out; the other
      // three end at 5s.
      EXPECT_EQ(clock.elapsed(), c.ends_at);
      EXPECT_EQ(pipes.script.read_calls, 1);
      EXPECT_TRUE(pipes.script.closed);
      // The loser's sleep was cancelled at the end and is no longer pending.
      EXPECT_EQ(clock.pending_sleeps(), 0u);
      // The 5s record is the time-out and the other is the agent's delay. A sleep due no later
      // than ends_at elapsed at its due time; otherwise it was cancelled at ends_at. For example,
      // with a 6s delay the delay is cancelled at 5s, and with a 1s delay it elapses at 1s before
      // the read hangs.
      for (const auto& r : clock.sleep_records()) {
        duration due = r.length == 5s ? 5s : *c.delay;
        EXPECT_EQ(r.end, due <= c.ends_at ? End::Elapsed : End::Cancelled);
        EXPECT_EQ(r.ended, talo_test::VirtualScheduler::start + std::min(due, c.ends_at));
      }
      // Only the time-out sleeps when there is no delay; a delay adds the read's own sleep.
      EXPECT_EQ(clock.sleeps().size(), c.delay ? 2u : 1u);
    }
  }
}

// get_agent_status and send_shutdown_tray are the exchanges without the time-out: neither records
// a sleep.
TEST_F(IpcTimeout, InnerOperationsHaveNone) {
  FakeConnector pipes;
  AgentServiceManager services;
  talo_test::VirtualScheduler clock;
  pipes.script.reads.push_back(bytes(kSpecStatus));
  IpcPlatform platform{pipes, services, clock};
  auto status = run_virtual(clock, get_agent_status(platform));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (AgentStatus{false, 12}));
  pipes.script = PipeScript{};
  // An empty reply is accepted by the shutdown exchange.
  pipes.script.reads.push_back(bytes(""));
  EXPECT_TRUE(run_virtual(clock, send_shutdown_tray(platform)).has_value());
  EXPECT_TRUE(clock.sleeps().empty());
  // A hung agent holds them for ever.
  pipes.script = PipeScript{};
  // With no reply queued the read hangs, and nothing is left to advance, so run_virtual throws
  // VirtualDeadlock rather than moving time forward.
  EXPECT_THROW(run_virtual(clock, get_agent_status(platform)), talo_test::VirtualDeadlock);
  EXPECT_EQ(clock.elapsed(), 0s);
}

TEST_F(IpcTimeout, TwoExchangesAtOnceUseTwoConnections) {
  FakeConnector pipes;
  AgentServiceManager services;
  talo_test::VirtualScheduler clock;
  // Either exchange may read first; the tray request accepts any reply.
  pipes.script.reads.push_back(bytes(kSpecStatus));
  pipes.script.reads.push_back(bytes(kSpecStatus));
  IpcPlatform platform{pipes, services, clock};
  std::optional<talo::Result<AgentStatus>> status;
  std::optional<talo::Result<>> tray;
  // Both exchanges are spawned on the clock's context. The handlers keep only the results and
  // ignore the exception pointer.
  asio::co_spawn(clock.context(), query_agent_status(platform),
                 [&](std::exception_ptr, auto r) { status = r; });
  asio::co_spawn(clock.context(), request_tray_shutdown(platform),
                 [&](std::exception_ptr, auto r) { tray = r; });
  // Runs the scheduler until both results have arrived.
  clock.run_until([&] { return status && tray; });
  ASSERT_TRUE(status && tray);
  EXPECT_TRUE(status->has_value());
  EXPECT_TRUE(tray->has_value());
  // One open per exchange, so the two exchanges do not share a connection.
  EXPECT_EQ(pipes.opened.size(), 2u);
  // The shared script appends both requests in either order, so only the total of 21 + 24 bytes is
  // checked.
  EXPECT_EQ(pipes.script.written.size(), 21u + 24u);
  // Both replies were already queued, so no virtual time passes.
  EXPECT_EQ(clock.elapsed(), 0s);
}

}  // namespace
}  // namespace talo_updater
