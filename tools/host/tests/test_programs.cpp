// SPDX-License-Identifier: MIT
#include "test_programs.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <iterator>
#include <string_view>

namespace rxsim::host {

namespace {

#ifdef _WIN32
// Exit code of a child ended from outside: any code the child itself never
// uses.
constexpr UINT OUTSIDE_EXIT_CODE = 77;

std::string utf8(std::wstring_view text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

// The programs are built beside this one. Its own path is how the system
// names it here, which under an emulator is not the build's path.
std::string beside_this_program(const char* name) {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring_view folder(path, length);
  folder = folder.substr(0, folder.find_last_of(L"\\/") + 1);
  return utf8(folder) + name;
}
#endif

}  // namespace

std::filesystem::path scratch_folder(const std::string& name) {
#ifdef _WIN32
  const auto id = GetCurrentProcessId();
#else
  const auto id = getpid();
#endif
  const std::string unique = name + "-" + std::to_string(id);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / std::u8string(unique.begin(), unique.end());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

#ifdef _WIN32
std::string simulator_path() { return beside_this_program(RXSIM_BINARY); }
std::string test_child_path() { return beside_this_program(RXSIM_TEST_CHILD); }

void set_environment(const char* name, const char* value) {
  const std::wstring wide_name(name, name + std::string_view(name).size());
  std::wstring wide_value;
  if (value != nullptr) wide_value.assign(value, value + std::string_view(value).size());
  SetEnvironmentVariableW(wide_name.c_str(), value != nullptr ? wide_value.c_str() : nullptr);
}

std::optional<int> end_from_outside(std::int64_t pid) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  const bool ended = TerminateProcess(process, OUTSIDE_EXIT_CODE);
  CloseHandle(process);
  if (!ended) return std::nullopt;
  return static_cast<int>(OUTSIDE_EXIT_CODE);
}
#else
std::string simulator_path() { return RXSIM_BINARY; }
std::string test_child_path() { return RXSIM_TEST_CHILD; }

void set_environment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

std::optional<int> end_from_outside(std::int64_t pid) {
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::nullopt;
  return -SIGKILL;
}
#endif

}  // namespace rxsim::host
