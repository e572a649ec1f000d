// Owners of Win32 handles: one move-only template with traits, aliased per kind.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <utility>

namespace talo::win {

// Owns one handle of the kind that Traits describes; Traits gives the handle type, its invalid
// value and how to close it. Ownership moves but is never copied, and the destructor closes
// whatever is still held, so each owned handle is closed once.
template <class Traits>
class unique_any {
 public:
  using pointer = typename Traits::pointer;

  unique_any() noexcept = default;
  explicit unique_any(pointer value) noexcept : value_(value) {}
  // The source is left holding the invalid value, so its destructor closes nothing.
  unique_any(unique_any&& other) noexcept : value_(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  ~unique_any() { reset(); }

  pointer get() const noexcept { return value_; }
  bool valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership and returns the handle.
  pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes the owned handle, if any, and takes `value`.
  void reset(pointer value = Traits::invalid()) noexcept {
    // The new value is stored before the old one is closed, so the object never holds a closed
    // handle, even for a moment.
    pointer old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  pointer value_ = Traits::invalid();
};

// Plain kernel handles, such as processes and events, are null on failure, while CreateFileW
// returns INVALID_HANDLE_VALUE. Separate traits keep each kind's invalid value, so valid() tests
// the right one.
struct handle_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct file_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
// Service-control handles are closed with CloseServiceHandle, not CloseHandle.
struct sc_handle_traits {
  using pointer = SC_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseServiceHandle(h); }
};

using unique_handle = unique_any<handle_traits>;      // null is invalid
using unique_file = unique_any<file_traits>;          // INVALID_HANDLE_VALUE is invalid
using unique_sc_handle = unique_any<sc_handle_traits>;

}  // namespace talo::win
