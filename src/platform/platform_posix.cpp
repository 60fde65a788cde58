// POSIX stand-in for the Windows services, so every step builds and runs on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "platform/executable_name.h"
#include "platform/platform.h"
#include "platform/utf8.h"

extern char** environ;

namespace deskforge::platform {

namespace {

// Owns one descriptor and closes it when reset or destroyed; copying is deleted so no two owners
// close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other child started meanwhile; the dup2 in run_process
  // gives the child its own copy on 1 or 2 without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Reads both pipes to their ends at the same time, so a child that fills one of them
// while we wait on the other never deadlocks.
void read_both(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  // One buffer serves both pipes, since each read's bytes are appended to their sink before the
  // next read.
  std::array<char, 65536> buffer;
  // Each pass polls only the pipes still open; the loop ends once both have been reset, that is
  // after end of file or a read error on each.
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.fd >= 0) fds[count++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[count++] = {err.fd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A pipe whose writer has closed reports POLLHUP; the read below then returns 0 and the
      // descriptor is reset.
      if (fds[i].revents == 0) continue;
      // Matched by descriptor number; out.fd may already be -1 from this pass, which err's
      // descriptor never equals.
      Fd& source = fds[i].fd == out.fd ? out : err;
      std::string& sink = fds[i].fd == out.fd ? out_bytes : err_bytes;
      const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        source.reset();
      }
    }
  }
}

// This process's environment with `overrides` in place of the variables of the same names.
// `storage` keeps the texts the returned pointers point into.
std::vector<char*> child_environment(const std::map<std::string, std::string>& overrides,
                                     std::vector<std::string>& storage) {
  // Inherited entries come first, minus those an override names; an entry without "=" counts
  // wholly as its name.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) storage.emplace_back(text);
  }
  // Overrides follow the inherited entries, so {"LANG": "C"} replaces an inherited LANG with one
  // "LANG=C" at the end.
  for (const auto& [name, value] : overrides) storage.push_back(name + "=" + value);
  std::vector<char*> pointers;
  // Pointers are taken only after storage stops growing, so no reallocation moves the texts under
  // them.
  for (auto& text : storage) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::filesystem::path system_folder() {
  return "/";
}

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  Fd out_read, out_write, err_read, err_write;
  if (options.capture_output &&
      (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))) {
    // pipe2 leaves errno set on failure; Fd members already filled close on return.
    return make_error(error_text(errno));
  }

  SpawnActions spawn;
  // Standard input reads /dev/null, so a child waiting for input sees end of file at once.
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&spawn.actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const std::string dir =
      options.working_dir ? options.working_dir->string() : system_folder().string();
  // The folder change happens in the child before exec, so a relative program path would be
  // resolved from the new folder.
  posix_spawn_file_actions_addchdir_np(&spawn.actions, dir.c_str());
  // The child changes folder before the program is looked for: a relative path is made whole
  // first.
  std::string file = program;
  // Only a name with a slash that is not already absolute is made whole; a bare name is left for
  // posix_spawnp to find on PATH.
  if (file.find('/') != std::string::npos && !file.starts_with('/')) {
    std::error_code ec;
    file = std::filesystem::absolute(program, ec).string();
    if (ec) return make_error(error_message(ec));
  }

  std::vector<char*> argv;
  // argv[0] is the program as the caller wrote it, while `file` may be the absolute form.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts;
  // An empty override map means no copy at all: the child gets environ unchanged.
  std::vector<char*> environment = options.environment.empty()
                                       ? std::vector<char*>()
                                       : child_environment(options.environment, environment_texts);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, file.c_str(), &spawn.actions, nullptr, argv.data(),
                                environment.empty() ? environ : environment.data());
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) return make_error(error_text(rc));
  // The parent's write ends must close before reading, or read_both would never see end of file
  // and would wait forever.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  if (options.capture_output)
    read_both(out_read, err_read, output.stdout_bytes, output.stderr_bytes);

  int status = 0;
  // waitpid is retried only when a signal interrupted it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(error_text(errno));
  }
  if (WIFEXITED(status)) {
    output.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
    // gives 137.
    output.exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return output;
}

Result<void> launch_detached(const std::filesystem::path& program) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID puts the child in a session of its own, apart from this process's terminal
  // and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the path is used as given, without a PATH search.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error(error_text(rc));
  return {};
}

Result<void> launch_judged(const std::filesystem::path& program, const OpenFileJudge& judge) {
  auto file = open_for_reading(program);
  if (!file) return make_error(file.error());
  // The judge sees the same open descriptor that is started below.
  if (auto judged = judge(file.value()); !judged) return judged;
  // Started through the descriptor just judged (the child inherits it; a script's interpreter
  // reads it from there too), never the path again.
  const int fd = static_cast<int>(file.value().native());
  // FD_CLOEXEC is cleared so the descriptor survives into the child, where /proc/self names the
  // child itself and so the path refers to the child's inherited copy.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
    return make_error(error_text(errno));
  return launch_detached("/proc/self/fd/" + std::to_string(fd));
}

std::string error_text(std::uint32_t code) {
  // `code` is an errno value here, read through the system category.
  return std::system_category().message(static_cast<int>(code));
}

std::string error_message(const std::error_code& ec) {
  return ec.message();
}

void mark_executable(const std::filesystem::path& file) {
  std::error_code ignored;
  // Adds execute bits for owner, group and others to the present mode; a failure is ignored.
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ignored);
}

namespace {

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file names a process goes by: its executable's and its first argument's.
std::vector<std::string> process_names(const std::string& proc_entry) {
  std::vector<std::string> names;
  std::array<char, 4096> target{};
  // readlink does not terminate its output, so the length n is used; it fails for processes of
  // other users, leaving only the cmdline name.
  const ssize_t n = ::readlink((proc_entry + "/exe").c_str(), target.data(), target.size() - 1);
  if (n > 0) names.push_back(file_name_of(std::string(target.data(), static_cast<std::size_t>(n))));
  std::ifstream cmdline(proc_entry + "/cmdline", std::ios::binary);
  std::string first;
  // cmdline holds NUL-separated arguments; the first one up to its NUL is the name the process was
  // started as.
  if (std::getline(cmdline, first, '\0') && !first.empty()) names.push_back(file_name_of(first));
  return names;
}

}  // namespace

bool is_process_running(const std::string& image_name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    // Only all-digit entries of /proc are processes; "self" and the like are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& name : process_names("/proc/" + pid)) {
      if (equal_ignoring_ascii_case(name, image_name)) return true;
    }
  }
  return false;
}

bool exit_code_is(std::uint32_t exit_code, std::uint32_t windows_code) {
  // Only the low byte survives a POSIX exit status: 3010 & 0xFF is 194.
  return exit_code == (windows_code & 0xFFu);
}

CommandLine command_interpreter(const std::string& line) {
  std::string translated = line;
  for (char& c : translated) {
    // Each backslash becomes a slash, including any inside quoted arguments.
    if (c == '\\') c = '/';
  }
  return {"/bin/sh", {"-c", translated}};
}

void restrict_library_search() {}

bool is_user_admin() {
  return ::geteuid() == 0;
}

std::string last_error_text() {
  return error_text(errno);
}

bool detail::process_runs_as_system() {
  // Only the exact value "1" counts; unset, empty or any other value answers no.
  return env_value("DESKFORGE_SYSTEM_ACCOUNT") == "1";
}

std::string current_user_sid() {
  if (runs_as_system()) return "S-1-5-18";
  if (auto sid = env_value("DESKFORGE_USER_SID"); sid && !sid->empty()) return *sid;
  // Without an override uid 1000 gives "S-1-5-21-1000-1000-1000-1000".
  return "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid());
}

std::optional<std::string> joined_domain() {
  auto domain = env_value("DESKFORGE_DOMAIN");
  // Set but empty answers nullopt, like unset.
  if (domain && domain->empty()) return std::nullopt;
  return domain;
}

bool connect_standard_outputs() {
  return true;
}

void show_error_message(const std::string&, const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

std::tm local_time(std::time_t moment) {
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared one.
  localtime_r(&moment, &local);
  return local;
}

std::optional<std::string> default_windows_folder() {
  return std::nullopt;
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) != 0;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // std::min keeps argc 0 from starting past the end: the range is then empty.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

bool uses_system_certificate_store() {
  return false;
}

std::string executable_file_name(std::string_view base) {
  // POSIX executables carry no suffix, so the base name is returned unchanged.
  return std::string(base) + "";
}

}  // namespace deskforge::platform
