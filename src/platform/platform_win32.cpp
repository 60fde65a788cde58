// Win32 implementation of the platform layer.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <lm.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <io.h>
#include <tlhelp32.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string_view>
#include <vector>

#include "platform/executable_name.h"
#include "platform/platform.h"
#include "platform/wide_text_win32.h"

namespace deskforge::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::atomic<unsigned> pipe_serial{0};

// An anonymous pipe whose read end supports overlapped I/O (anonymous pipes do not), so
// both outputs of a child can be read at once from one thread. The write end is inheritable.
bool make_overlapped_pipe(Handle& read_end, Handle& write_end) {
  wchar_t name[96];
  std::swprintf(name, 96, L"\\\\.\\pipe\\deskforge.%lu.%u", GetCurrentProcessId(),
                pipe_serial.fetch_add(1));
  read_end.h = CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr);
  if (read_end.h == INVALID_HANDLE_VALUE) {
    read_end.h = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end.h =
      CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (write_end.h == INVALID_HANDLE_VALUE) {
    write_end.h = nullptr;
    return false;
  }
  return true;
}

struct PipeReader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  Handle event;
  OVERLAPPED overlapped{};
  char buffer[65536];
  bool open = true;

  void start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.h;
    ResetEvent(event.h);
    if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      open = false;  // broken pipe: the child closed its end
    }
  }
  void complete() {
    DWORD n = 0;
    if (GetOverlappedResult(pipe, &overlapped, &n, FALSE)) {
      sink->append(buffer, n);
      start();
    } else {
      open = false;
    }
  }
};

void read_both(HANDLE out, HANDLE err, std::string& out_bytes, std::string& err_bytes) {
  PipeReader readers[2];
  readers[0].pipe = out;
  readers[0].sink = &out_bytes;
  readers[1].pipe = err;
  readers[1].sink = &err_bytes;
  for (auto& r : readers) {
    r.event.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.start();
  }
  while (readers[0].open || readers[1].open) {
    HANDLE waits[2];
    PipeReader* owners[2];
    DWORD count = 0;
    for (auto& r : readers) {
      if (r.open) {
        waits[count] = r.event.h;
        owners[count++] = &r;
      }
    }
    const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (which >= WAIT_OBJECT_0 + count) break;
    owners[which - WAIT_OBJECT_0]->complete();
  }
  for (auto& r : readers) {
    if (r.open) {
      CancelIo(r.pipe);
      DWORD n = 0;
      GetOverlappedResult(r.pipe, &r.overlapped, &n, TRUE);
    }
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder the system names through `get` (GetSystemDirectoryW and the like); empty on failure.
std::wstring folder_named_by(UINT(WINAPI* get)(LPWSTR, UINT)) {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = get(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {
    dir.resize(n);
    n = get(dir.data(), static_cast<UINT>(dir.size()));
  }
  dir.resize(n < dir.size() ? n : 0);
  return dir;
}

// A program named with a folder, a drive or a separator is started as given.
bool names_a_path(const std::string& program) {
  return program.find_first_of("/\\:") != std::string::npos;
}

// The full path of a system program given by its bare name. CreateProcessW's own search
// would look in the executable's folder first, and that is the work folder every archive
// unpacks into; so a bare name is looked up in the system folders only. PowerShell lives in
// a folder of its own below the system folder. When nothing is found the path in the system
// folder is returned, and starting it reports the missing file.
Result<std::wstring> system_program_path(const std::string& name) {
  const std::wstring system = folder_named_by(GetSystemDirectoryW);
  if (system.empty()) return make_error(last_error_text());
  std::wstring file = to_wide(name);
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  const std::wstring direct = system + L"\\" + file;
  if (is_file(direct)) return direct;

  const std::wstring folders = system + L";" + system + L"\\WindowsPowerShell\\v1.0;" +
                               folder_named_by(GetSystemWindowsDirectoryW);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = SearchPathW(folders.c_str(), file.c_str(), nullptr,
                                static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return direct;
    if (n < found.size()) {
      found.resize(n);
      return is_file(found) ? found : direct;
    }
    found.resize(n);
  }
}

// Our environment for a child, with `overrides` in place of the variables of the same names
// (compared regardless of case, as Windows names them) and NoDefaultCurrentDirectoryInExePath=1:
// the command interpreter then no longer looks for a bare program name ("msiexec") in its
// current directory, which for installers is the work folder, before the system folders. Sorted
// by name regardless of case, in code-point order, as CreateProcessW expects the block.
std::wstring child_environment(const std::map<std::string, std::string>& overrides) {
  // A name starts after a leading "=" (the per-drive "=C:=C:\..." entries) and ends at "=".
  const auto name_of = [](std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); };
  const auto compare = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
  };
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  const auto set = [&](std::wstring entry) {
    std::erase_if(entries, [&](const std::wstring& e) {
      return compare(name_of(e), name_of(entry)) == CSTR_EQUAL;
    });
    entries.push_back(std::move(entry));
  };
  for (const auto& [name, value] : overrides) set(to_wide(name + "=" + value));
  set(L"NoDefaultCurrentDirectoryInExePath=1");
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return compare(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring environment;
  for (const auto& entry : entries) environment.append(entry).push_back(L'\0');
  environment.push_back(L'\0');
  return environment;
}

// Creates the child with exactly the given handles inherited, so pipes of other children
// started at the same time from other threads do not leak into this one. A bare program name
// is resolved in the system folders and passed as the application, so CreateProcessW does no
// search of its own; a program named by a path is started as given.
Result<PROCESS_INFORMATION> create_process(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::filesystem::path>& dir,
                                           HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                                           std::wstring* environment = nullptr) {
  std::wstring application;
  std::wstring line;
  if (names_a_path(program)) {
    line = to_wide(windows_command_line(program, args));
  } else {
    auto resolved = system_program_path(program);
    if (!resolved) return make_error(resolved.error());
    application = std::move(resolved).value();
    line = to_wide(windows_command_line(to_utf8(application).value_or(program), args));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  HANDLE inherit[3];
  DWORD inherit_count = 0;
  std::vector<char> attribute_storage;
  if (in || out || err) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    for (HANDLE h : {in, out, err}) {
      bool seen = false;
      for (DWORD i = 0; i < inherit_count; ++i) seen = seen || inherit[i] == h;
      if (h && !seen) inherit[inherit_count++] = h;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                  inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
      info.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  std::wstring wdir = dir ? dir->wstring() : std::wstring();
  PROCESS_INFORMATION process{};
  const BOOL created =
      CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                     nullptr, inherit_count > 0, flags, environment ? environment->data() : nullptr,
                     dir ? wdir.c_str() : nullptr, &info.StartupInfo, &process);
  const DWORD error = GetLastError();
  if (info.lpAttributeList) DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!created) return make_error(error_text(error));
  return process;
}

}  // namespace

std::filesystem::path system_folder() {
  return std::filesystem::path(folder_named_by(GetSystemDirectoryW));
}

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wname = to_wide(name);
  std::wstring value(1, L'\0');
  for (;;) {
    // 0 answers both an empty value and a missing one; only the last error tells them apart,
    // and the call leaves it as it was for an empty value.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return to_utf8(value);
    }
    value.resize(n);  // too small: n counts the terminating NUL; the value may grow meanwhile
  }
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  Handle out_read, out_write, err_read, err_write, null_out;
  if (options.capture_output) {
    if (!make_overlapped_pipe(out_read, out_write) || !make_overlapped_pipe(err_read, err_write)) {
      return make_error(last_error_text());
    }
  } else {
    null_out.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr);
    if (null_out.h == INVALID_HANDLE_VALUE) null_out.h = nullptr;
  }
  HANDLE out = options.capture_output ? out_write.h : null_out.h;
  HANDLE err = options.capture_output ? err_write.h : null_out.h;

  std::wstring environment = child_environment(options.environment);
  // Never the current folder of whoever started this program.
  const std::filesystem::path dir = options.working_dir ? *options.working_dir : system_folder();
  if (dir.empty()) return make_error(last_error_text());
  auto created = create_process(program, args, dir, null_in.h, out, err,
                                CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, &environment);
  if (!created) return make_error(created.error());
  Handle process(created.value().hProcess);
  Handle thread(created.value().hThread);
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  if (options.capture_output)
    read_both(out_read.h, err_read.h, output.stdout_bytes, output.stderr_bytes);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  output.exit_code = static_cast<std::uint32_t>(code);
  return output;
}

Result<void> launch_detached(const std::filesystem::path& program) {
  auto created = create_process(path_to_utf8(program), {}, std::nullopt, nullptr, nullptr, nullptr,
                                CREATE_UNICODE_ENVIRONMENT);
  if (!created) return make_error(created.error());
  CloseHandle(created.value().hThread);
  CloseHandle(created.value().hProcess);
  return {};
}

Result<void> launch_judged(const std::filesystem::path& program, const OpenFileJudge& judge) {
  // Held without write or delete sharing: while it is open nobody can change, rename or replace
  // it, and the loader opens the same file for reading and running.
  HANDLE h =
      CreateFileW(program.c_str(), GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(last_error_text());
  const File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return make_error(last_error_text());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return make_error(detail::link_refused(program));
  if (auto judged = judge(held); !judged) return judged;
  return launch_detached(program);
}

void mark_executable(const std::filesystem::path&) {}

std::string error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  auto utf8 = to_utf8(text);
  if (utf8 && !utf8->empty()) return *utf8;
  return "Windows error " + std::to_string(code);
}

std::string error_message(const std::error_code& ec) {
  if (ec.category() == std::system_category())
    return error_text(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

bool is_process_running(const std::string& image_name) {
  const std::wstring wanted = to_wide(image_name);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    found = CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  CloseHandle(snapshot);
  return found;
}

bool exit_code_is(std::uint32_t exit_code, std::uint32_t windows_code) {
  return exit_code == windows_code;
}

CommandLine command_interpreter(const std::string& line) {
  return {"cmd", {"/D", "/C", line}};
}

void restrict_library_search() {
  // Part of every supported Windows (8 and later); it fails only on a flag it does not know.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool is_user_admin() {
  return IsUserAnAdmin() != FALSE;
}

std::string last_error_text() {
  return error_text(GetLastError());
}

namespace {

// The user of the process's token (TOKEN_USER, its SID inside); empty when it cannot be read.
std::vector<TOKEN_USER> process_token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  std::vector<TOKEN_USER> user(size / sizeof(TOKEN_USER) + 1);  // aligned for TOKEN_USER
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return user;
}

}  // namespace

bool detail::process_runs_as_system() {
  const auto user = process_token_user();
  return !user.empty() && IsWellKnownSid(user.front().User.Sid, WinLocalSystemSid) != FALSE;
}

std::string current_user_sid() {
  const auto user = process_token_user();
  if (user.empty()) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user.front().User.Sid, &text)) return {};
  auto sid = to_utf8(text);
  LocalFree(text);
  return sid.value_or(std::string());
}

std::optional<std::string> joined_domain() {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success) return std::nullopt;
  std::optional<std::string> domain;
  if (status == NetSetupDomainName && name) domain = to_utf8(name);
  if (name) NetApiBufferFree(name);
  return domain;
}

bool connect_standard_outputs() {
  const auto redirected = [](DWORD id) {
    HANDLE handle = GetStdHandle(id);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
  };
  const bool out_redirected = redirected(STD_OUTPUT_HANDLE);
  const bool err_redirected = redirected(STD_ERROR_HANDLE);
  if (out_redirected && err_redirected) return true;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return out_redirected || err_redirected;
  SetConsoleOutputCP(CP_UTF8);
  if (!out_redirected) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err_redirected) (void)std::freopen("CONOUT$", "w", stderr);
  return true;
}

void show_error_message(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::tm local_time(std::time_t moment) {
  std::tm local{};
  localtime_s(&local, &moment);
  return local;
}

std::optional<std::string> default_windows_folder() {
  return "C:\\Windows";
}

bool stdout_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(path_to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

bool uses_system_certificate_store() {
  return true;
}

std::string executable_file_name(std::string_view base) {
  return std::string(base) + ".exe";
}

}  // namespace deskforge::platform
