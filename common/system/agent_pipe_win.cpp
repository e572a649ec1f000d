// Named pipe clients over CreateFileW and Asio's overlapped stream handles.
#include <windows.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/system/agent_pipe.hpp"
#include "common/system/system.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

// Returns an I/O failure as the operating-system error it carries.
Error io_error(const asio::error_code& ec) {
  // Only system-category codes carry a Windows error number, so only those become OS errors; any
  // other category keeps just its message.
  if (ec.category() == asio::system_category())
    return win::os_error(static_cast<DWORD>(ec.value()));
  return Error(ec.message());
}

class WinPipeConnection final : public PipeConnection {
 public:
  // native_ is read from handle_ after handle_ has been moved in, which the member order below
  // guarantees.
  explicit WinPipeConnection(asio::windows::stream_handle handle)
      : handle_(std::move(handle)), native_(handle_.native_handle()) {}

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    asio::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so it can be returned as a
    // Result.
    std::size_t n = co_await handle_.async_write_some(
        asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec));
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    asio::error_code ec;
    std::size_t n = co_await handle_.async_read_some(asio::buffer(out.data(), out.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // End of data and a broken pipe both mean the server closed its end. Both are reported as 0
    // bytes rather than as an error.
    if (ec == asio::error::eof ||
        (ec.category() == asio::system_category() && ec.value() == ERROR_BROKEN_PIPE)) {
      co_return std::size_t{0};
    }
    if (ec) co_return fail(io_error(ec));
    co_return n;
  }

  Result<std::uint32_t> server_process_id() const override {
    ULONG pid = 0;
    // Uses the raw handle kept at construction; this query does not go through the I/O driver.
    if (!::GetNamedPipeServerProcessId(native_, &pid)) return fail(win::last_os_error());
    return static_cast<std::uint32_t>(pid);
  }

 private:
  asio::windows::stream_handle handle_;
  HANDLE native_;  // owned by handle_
};

class WinPipeConnector final : public PipeConnector {
 public:
  Result<std::unique_ptr<PipeConnection>> open(const asio::any_io_executor& executor,
                                               std::string_view path) override {
    std::wstring wide = win::widen(path);
    // Share mode 0 and OPEN_EXISTING open only an existing pipe, with no sharing. The overlapped
    // flag lets Asio drive the handle, and identification-level security lets the server learn who
    // the client is without impersonating it.
    win::unique_file file(::CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!file) return fail(win::last_os_error());
    asio::windows::stream_handle handle(executor);
    asio::error_code ec;
    // If the assign fails, file still owns the handle and closes it on return.
    handle.assign(file.get(), ec);
    if (ec) return fail(io_error(ec));
    (void)file.release();  // the stream handle owns it now
    return std::make_unique<WinPipeConnection>(std::move(handle));
  }
};

}  // namespace

// One connector per process, created on first use.
PipeConnector& system_pipe_connector() {
  static WinPipeConnector connector;
  return connector;
}

}  // namespace talo
