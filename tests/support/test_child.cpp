// Child program for the process tests. Commands, taken in order:
//   out TEXT | err TEXT        write TEXT to stdout / stderr
//   out-hex HEX | err-hex HEX  write raw bytes
//   bulk N                     write N bytes to each of stdout and stderr, interleaved
//   args                       write every later argument to stdout, each followed by a NUL
//   env NAME                   write the value of the environment variable NAME and a line
//                              feed to stdout ("(unset)" when it is not set)
//   cwd                        write the current folder and a line feed to stdout
//   exit CODE                  end with CODE (unsigned 32-bit)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), n, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

#ifdef _WIN32
std::string utf8_of(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}
#endif

std::string environment_value(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide_name(name.begin(), name.end());  // ASCII names only
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return "(unset)";
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), n));
  return utf8_of(value);
#else
  const char* value = std::getenv(name.c_str());
  return value ? value : "(unset)";
#endif
}

std::string current_folder() {
#ifdef _WIN32
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(n, L'\0');
  folder.resize(GetCurrentDirectoryW(n, folder.data()));
  return utf8_of(folder);
#else
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "(unknown)";
#endif
}

void put(std::FILE* f, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

[[noreturn]] void finish(std::uint32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  ExitProcess(code);
#else
  std::exit(static_cast<int>(code & 0xFF));
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const auto args = arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    const std::string next = i + 1 < args.size() ? args[i + 1] : std::string();
    if (cmd == "out") {
      put(stdout, next), ++i;
    } else if (cmd == "err") {
      put(stderr, next), ++i;
    } else if (cmd == "out-hex") {
      put(stdout, from_hex(next)), ++i;
    } else if (cmd == "err-hex") {
      put(stderr, from_hex(next)), ++i;
    } else if (cmd == "bulk") {
      const std::size_t total = std::stoull(next);
      ++i;
      const std::string block(4096, 'x');
      for (std::size_t done = 0; done < total; done += block.size()) {
        const std::size_t n = std::min(block.size(), total - done);
        std::fwrite(block.data(), 1, n, stdout);
        std::fwrite(block.data(), 1, n, stderr);
      }
    } else if (cmd == "args") {
      for (std::size_t k = i + 1; k < args.size(); ++k) {
        put(stdout, args[k]);
        put(stdout, std::string(1, '\0'));
      }
      break;
    } else if (cmd == "env") {
      put(stdout, environment_value(next) + "\n"), ++i;
    } else if (cmd == "cwd") {
      put(stdout, current_folder() + "\n");
    } else if (cmd == "exit") {
      finish(static_cast<std::uint32_t>(std::stoul(next, nullptr, 0)));
    }
  }
  finish(0);
}
