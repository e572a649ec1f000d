// An owner of one system resource (a handle, a descriptor): a move-only template over traits.
#pragma once

#include <utility>

namespace talo {

// Owns one value of `Traits::pointer` and closes it with `Traits::close` exactly once, unless it
// is released. `Traits` provides `pointer`, `invalid()` (the value that owns nothing) and
// `close(pointer)` (never throws). Move-only; never converts to the raw value on its own.
template <class Traits>
class unique_any {
 public:
  using pointer = typename Traits::pointer;

  unique_any() noexcept = default;
  explicit unique_any(pointer value) noexcept : value_(value) {}
  unique_any(unique_any&& other) noexcept : value_(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  ~unique_any() { reset(); }

  // Returns the owned value, keeping ownership.
  pointer get() const noexcept { return value_; }
  bool valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership and returns the value; this owner is left empty.
  [[nodiscard]] pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes the owned value, if any, and takes `value`.
  void reset(pointer value = Traits::invalid()) noexcept {
    pointer old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Closes the owned value, if any, and returns the address of the empty stored value, for a
  // call that returns a new value through an out-parameter; this owner then owns what is
  // written there.
  pointer* put() noexcept {
    reset();
    return &value_;
  }

 private:
  pointer value_ = Traits::invalid();
};

}  // namespace talo
