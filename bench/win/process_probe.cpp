// Measures an idle Windows process: starts PROGRAM ARGS... in this console, samples its CPU
// time, working set, committed memory, handle and thread counts every few seconds for a fixed
// time, ends it and prints the samples and a summary. The handle count comes from the system's
// process list (Wine answers GetProcessHandleCount for another process with 0). `--idle=N`
// makes this program itself a do-nothing baseline with N threads that sleep until it is ended,
// to show what the platform alone costs.
//   process_probe.exe [--seconds=N] [--every=N] [--settle=N] PROGRAM [ARGS...]
//   process_probe.exe --idle=N
// --settle=N leaves the first N seconds out of the steady-state figures (the start-up).
#include <windows.h>
// After windows.h, whose types they use.
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "common/system/command_line.hpp"
#include "common/system/process.hpp"

namespace {

struct Sample {
  double seconds = 0;      // since the start of the process
  double cpu_seconds = 0;  // user and kernel time
  SIZE_T working_set = 0;
  SIZE_T peak_working_set = 0;
  SIZE_T committed = 0;
  ULONG handles = 0;
  ULONG threads = 0;
};

double to_seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

double kib(SIZE_T bytes) { return static_cast<double>(bytes) / 1024.0; }

bool take_number(const std::wstring& arg, const wchar_t* prefix, DWORD& out) {
  std::size_t n = std::wcslen(prefix);
  if (arg.compare(0, n, prefix) != 0) return false;
  out = static_cast<DWORD>(std::wcstoul(arg.c_str() + n, nullptr, 10));
  return true;
}

using QuerySystemInformation = NTSTATUS(WINAPI*)(SYSTEM_INFORMATION_CLASS, void*, ULONG, ULONG*);

// Reads the handle and thread counts of process `pid` from the system's process list; returns
// false when the list cannot be read or does not hold the process.
bool process_counts(DWORD pid, ULONG& handles, ULONG& threads) {
  static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return false;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status =
        query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) break;
    if (static_cast<ULONG>(status) != 0xC0000004 /* STATUS_INFO_LENGTH_MISMATCH */) return false;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  for (std::size_t at = 0;;) {
    const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
    if (reinterpret_cast<ULONG_PTR>(info->UniqueProcessId) == pid) {
      handles = info->HandleCount;
      threads = info->NumberOfThreads;
      return true;
    }
    if (info->NextEntryOffset == 0) return false;
    at += info->NextEntryOffset;
  }
}

// Returns one sample of `process`, or false when the system refused one of the queries.
bool sample(HANDLE process, DWORD pid, double since_start, Sample& out) {
  FILETIME created, exited, kernel, user;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  ULONG handles = 0, threads = 0;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  if (!GetProcessMemoryInfo(process, &memory, sizeof memory)) return false;
  if (!process_counts(pid, handles, threads)) return false;
  out = Sample{since_start,
               to_seconds(kernel) + to_seconds(user),
               memory.WorkingSetSize,
               memory.PeakWorkingSetSize,
               memory.PagefileUsage,
               handles,
               threads};
  return true;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = talo::command_line_arguments();
  DWORD seconds = 300, every = 10, settle = 0;
  std::size_t first = 1;
  for (; first < args.size(); ++first) {
    const std::wstring& arg = args[first];
    DWORD threads = 0;
    if (take_number(arg, L"--idle=", threads)) {
      for (DWORD i = 1; i < threads; ++i) {
        CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
              Sleep(INFINITE);
              return 0;
            },
            nullptr, 0, nullptr);
      }
      for (;;) Sleep(INFINITE);
    }
    if (take_number(arg, L"--seconds=", seconds) || take_number(arg, L"--every=", every) ||
        take_number(arg, L"--settle=", settle)) {
      continue;
    }
    break;
  }
  if (first >= args.size() || every == 0) {
    std::fputs(
        "usage: process_probe.exe [--seconds=N] [--every=N] [--settle=N] PROGRAM [ARGS...]\n"
        "       process_probe.exe --idle=THREADS\n",
        stderr);
    return 2;
  }

  std::vector<std::string> program_args;
  for (std::size_t i = first + 1; i < args.size(); ++i) {
    program_args.push_back(talo::native_to_utf8(args[i]));
  }
  std::wstring command_line = talo::native_from_utf8(
      talo::build_windows_command_line(talo::native_to_utf8(args[first]), program_args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(args[first].c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    std::fprintf(stderr, "cannot start %ls: error %lu\n", args[first].c_str(), GetLastError());
    return 1;
  }
  CloseHandle(info.hThread);
  const ULONGLONG started = GetTickCount64();

  std::vector<Sample> samples;
  std::printf("%8s %10s %10s %10s %12s %8s %8s\n", "time_s", "cpu_ms", "ws_kib", "peak_kib",
              "commit_kib", "handles", "threads");
  for (DWORD t = 0;; t += every) {
    if (t > 0) {
      const ULONGLONG due = started + static_cast<ULONGLONG>(t) * 1000;
      const ULONGLONG now = GetTickCount64();
      if (due > now &&
          WaitForSingleObject(info.hProcess, static_cast<DWORD>(due - now)) == WAIT_OBJECT_0) {
        std::fputs("the program ended before the measurement did\n", stderr);
        return 1;
      }
    }
    Sample s;
    if (!sample(info.hProcess, info.dwProcessId, (GetTickCount64() - started) / 1000.0, s)) {
      std::fprintf(stderr, "cannot sample the program: error %lu\n", GetLastError());
      TerminateProcess(info.hProcess, 1);
      return 1;
    }
    samples.push_back(s);
    std::printf("%8.1f %10.1f %10.0f %10.0f %12.0f %8lu %8lu\n", s.seconds, s.cpu_seconds * 1000,
                kib(s.working_set), kib(s.peak_working_set), kib(s.committed), s.handles,
                s.threads);
    std::fflush(stdout);
    if (t >= seconds) break;
  }
  TerminateProcess(info.hProcess, 0);
  CloseHandle(info.hProcess);

  const Sample& last = samples.back();
  const Sample* steady = &samples.front();
  for (const Sample& s : samples) {
    if (s.seconds >= settle) {
      steady = &s;
      break;
    }
  }
  std::printf("cpu, whole run:        %.4f %% of one core (%.1f ms in %.0f s)\n",
              100.0 * last.cpu_seconds / last.seconds, last.cpu_seconds * 1000, last.seconds);
  if (last.seconds > steady->seconds) {
    const double cpu = last.cpu_seconds - steady->cpu_seconds;
    const double wall = last.seconds - steady->seconds;
    std::printf("cpu, after %4.0f s:     %.4f %% of one core (%.1f ms in %.0f s)\n",
                steady->seconds, 100.0 * cpu / wall, cpu * 1000, wall);
  }
  std::printf("peak working set:      %.0f KiB\n", kib(last.peak_working_set));
  std::printf("working set, %4.0f s -> end: %.0f -> %.0f KiB\n", steady->seconds,
              kib(steady->working_set), kib(last.working_set));
  std::printf("committed memory, %4.0f s -> end: %.0f -> %.0f KiB\n", steady->seconds,
              kib(steady->committed), kib(last.committed));
  std::printf("handles, %4.0f s -> end: %lu -> %lu\n", steady->seconds, steady->handles,
              last.handles);
  return 0;
}
