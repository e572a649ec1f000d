// Windows test support: environment variables of the test process set for one scope and put
// back as they were when it ends (also for the children the test starts, which inherit them).
#pragma once

#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/win/text_win.hpp"

namespace talo_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets each variable to its value; std::nullopt removes it.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

  // Sets (or with std::nullopt removes) one more variable, remembering its value before.
  void set(const char* name, const std::optional<std::string>& value) {
    std::wstring wide_name = talo::win::widen(name);
    saved_.emplace_back(wide_name, current(wide_name));
    SetEnvironmentVariableW(wide_name.c_str(), value ? talo::win::widen(*value).c_str() : nullptr);
  }

  // Removes the proxy variables the HTTP client reads, so that tests reach the local servers.
  static ScopedEnv without_proxies() {
    // Windows matches variable names without regard to case: one spelling covers both.
    return ScopedEnv{{"HTTP_PROXY", std::nullopt},
                     {"HTTPS_PROXY", std::nullopt},
                     {"ALL_PROXY", std::nullopt},
                     {"NO_PROXY", std::nullopt}};
  }

 private:
  static std::optional<std::wstring> current(const std::wstring& name) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    value.resize(length);
    return value;
  }

  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace talo_test
