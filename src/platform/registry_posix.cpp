// POSIX stand-in for the Windows registry. Each root key is one file in the registry folder
// (DESKFORGE_REGISTRY_DIR, else the "registry" folder in the work folder): HKEY_LOCAL_MACHINE.reg
// and HKEY_CURRENT_USER.reg, in the layout regedit exports:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Example]
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000000a
//   @="the default value"
//
// Lines end in CR LF as regedit's do, but the file is UTF-8 where regedit writes UTF-16. Every
// key is a section of its own, the root first, each key followed by its subkeys in enumeration
// order; a line break inside a name or a text is written as \n or \r so every entry stays on
// one line. Reading also takes LF line ends, ";" comment lines and upper-case hex digits.
//
// A change reads the file, modifies it and writes a temporary file next to it that is flushed
// to disk and renamed over the hive, so a reader or a crash only ever sees a whole file. Writers
// hold a process-wide mutex and an flock on a lock file next to the hive, so writers in other
// processes do not lose each other's changes. Readers take no lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/utf8.h"

namespace deskforge::platform {

namespace {

constexpr std::uint32_t key_query_value = 0x0001;
constexpr std::uint32_t key_set_value = 0x0002;
constexpr std::uint32_t key_enumerate_sub_keys = 0x0008;

constexpr std::string_view first_line = "Windows Registry Editor Version 5.00";
constexpr std::string_view line_end = "\r\n";

Error errno_error(int code) {
  return make_error(error_text(static_cast<std::uint32_t>(code)));
}

// Names compare ignoring the case of ASCII letters. Subkeys are ordered as Windows enumerates
// them: by their upper-case form.
bool same_name(std::string_view a, std::string_view b) {
  return equal_ignoring_ascii_case(a, b);
}

bool name_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ascii_upper(a[i]));
    const auto y = static_cast<unsigned char>(ascii_upper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

struct Value {
  std::string name;
  bool is_dword = false;
  std::string text;
  std::uint32_t dword = 0;
};

struct Key {
  std::string name;
  std::vector<Value> values;  // in the order first written
  std::vector<Key> subkeys;   // in enumeration order
};

Key* find_subkey(Key& key, std::string_view name) {
  for (auto& sub : key.subkeys) {
    if (same_name(sub.name, name)) return &sub;
  }
  return nullptr;
}

Key& add_subkey(Key& key, std::string name) {
  auto at = key.subkeys.begin();
  while (at != key.subkeys.end() && name_before(at->name, name)) ++at;
  return *key.subkeys.insert(at, Key{std::move(name), {}, {}});
}

Key* find_key(Key& root, const std::vector<std::string>& path) {
  Key* key = &root;
  for (const auto& part : path) {
    key = find_subkey(*key, part);
    if (!key) return nullptr;
  }
  return key;
}

Value* find_value(Key& key, std::string_view name) {
  for (auto& value : key.values) {
    if (same_name(value.name, name)) return &value;
  }
  return nullptr;
}

std::string_view root_name(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::filesystem::path registry_folder() {
  if (auto dir = env_value("DESKFORGE_REGISTRY_DIR"); dir && !dir->empty()) {
    return path_from_utf8(*dir);
  }
  return program_folder() / "registry";
}

std::filesystem::path hive_file(const std::filesystem::path& folder, RegistryRoot root,
                                std::string_view suffix) {
  return folder / (std::string(root_name(root)) + std::string(suffix));
}

// Splits "A\B\C" into its key names; empty names (doubled or outer backslashes) are dropped.
Result<std::vector<std::string>> split_path(const std::string& path) {
  if (!is_valid_utf8(path)) return errno_error(EILSEQ);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& part : parts) {
    // A section header holds the name on one line and cannot escape a line break.
    if (part.find_first_of("\r\n") != std::string::npos) return errno_error(EINVAL);
  }
  return parts;
}

// --- The file format ---

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

void append_key(std::string& out, const Key& key, const std::string& full_name) {
  out += '[';
  out += full_name;
  out += ']';
  out += line_end;
  for (const auto& value : key.values) {
    if (value.name.empty()) {
      out += '@';
    } else {
      append_quoted(out, value.name);
    }
    out += '=';
    if (value.is_dword) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "dword:";
      for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value.dword >> shift) & 0xF];
    } else {
      append_quoted(out, value.text);
    }
    out += line_end;
  }
  out += line_end;
  for (const auto& sub : key.subkeys) append_key(out, sub, full_name + "\\" + sub.name);
}

std::string hive_text(const Key& root) {
  std::string out(first_line);
  out += line_end;
  out += line_end;
  append_key(out, root, root.name);
  return out;
}

// Reads a quoted text starting at line[pos] == '"'; leaves pos after the closing quote.
bool parse_quoted(std::string_view line, std::size_t& pos, std::string& out) {
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos == line.size()) return false;
      switch (line[pos]) {
        case '\\':
          c = '\\';
          break;
        case '"':
          c = '"';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        default:
          return false;
      }
    }
    out += c;
  }
  return false;
}

bool parse_dword(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  out = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    out = out << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool parse_value(std::string_view line, Value& value) {
  std::size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;
  } else if (!parse_quoted(line, pos, value.name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  if (pos < line.size() && line[pos] == '"') {
    return parse_quoted(line, pos, value.text) && pos == line.size();
  }
  constexpr std::string_view dword = "dword:";
  if (line.substr(pos, dword.size()) != dword) return false;
  value.is_dword = true;
  return parse_dword(line.substr(pos + dword.size()), value.dword);
}

// The key named by a section header "[ROOT\A\B]", created as needed; null when the header is
// malformed or names another root.
Key* section_key(std::string_view line, Key& root) {
  if (line.size() < 2 || line.back() != ']' || line[1] == '-') return nullptr;
  const std::string inner(line.substr(1, line.size() - 2));
  std::size_t end = inner.find('\\');
  if (!same_name(std::string_view(inner).substr(0, end), root.name)) return nullptr;
  Key* key = &root;
  while (end != std::string::npos) {
    const std::size_t start = end + 1;
    end = inner.find('\\', start);
    const std::string name = inner.substr(start, end == std::string::npos ? end : end - start);
    if (name.empty()) continue;
    Key* sub = find_subkey(*key, name);
    key = sub ? sub : &add_subkey(*key, name);
  }
  return key;
}

Result<Key> parse_hive(std::string_view text, RegistryRoot root,
                       const std::filesystem::path& file) {
  Key hive{std::string(root_name(root)), {}, {}};
  const auto damaged = [&](std::size_t line_number) {
    return make_error("The registry file " + path_to_utf8(file) + " is damaged at line " +
                      std::to_string(line_number) + ".");
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Key* section = nullptr;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_number == 1) {
      if (line != first_line) return damaged(line_number);
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = section_key(line, hive);
      if (!section) return damaged(line_number);
      continue;
    }
    Value value;
    if (!section || !parse_value(line, value)) return damaged(line_number);
    if (Value* old = find_value(*section, value.name)) {
      value.name = std::move(old->name);
      *old = std::move(value);
    } else {
      section->values.push_back(std::move(value));
    }
  }
  if (line_number == 0) return damaged(1);
  return hive;
}

// --- Files ---

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The hive as stored; an empty hive when its file does not exist yet.
Result<Key> load_hive(const std::filesystem::path& folder, RegistryRoot root) {
  const auto file = hive_file(folder, root, ".reg");
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    if (errno == ENOENT) return Key{std::string(root_name(root)), {}, {}};
    return errno_error(errno);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_hive(text, root, file);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces the hive file as a whole: a temporary file next to it, flushed, renamed over it.
Result<void> store_hive(const std::filesystem::path& folder, RegistryRoot root, const Key& hive) {
  const auto file = hive_file(folder, root, ".reg");
  const auto temporary = hive_file(folder, root, ".reg.tmp");
  {
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0) return errno_error(errno);
    if (auto written = write_all(out.fd, hive_text(hive)); !written) return written;
    if (::fsync(out.fd) != 0) return errno_error(errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return errno_error(errno);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) return errno_error(errno);
  // Make the rename itself durable.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

std::mutex writer_mutex;

// Reads the hive, lets `change` modify it and stores it when `change` says it changed
// (Result<bool>), all under the writers' locks.
template <typename Change>
Result<void> update_hive(const std::filesystem::path& folder, RegistryRoot root, Change change) {
  std::lock_guard lock(writer_mutex);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(ec.message());
  const auto lock_file = hive_file(folder, root, ".lock");
  Fd lock_fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock_fd.fd < 0) return errno_error(errno);
  while (::flock(lock_fd.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  auto hive = load_hive(folder, root);
  if (!hive) return make_error(hive.error());
  Result<bool> changed = change(hive.value());
  if (!changed) return make_error(changed.error());
  if (!changed.value()) return {};
  return store_hive(folder, root, hive.value());
}

}  // namespace

struct RegistryKey::Impl {
  std::filesystem::path folder;
  RegistryRoot root;
  std::vector<std::string> path;
  std::uint32_t access;
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

Result<std::optional<RegistryKey>> RegistryKey::open_if_present(RegistryRoot root,
                                                                const std::string& path,
                                                                std::uint32_t access) {
  auto parts = split_path(path);
  if (!parts) return make_error(parts.error());
  auto folder = registry_folder();
  auto hive = load_hive(folder, root);
  if (!hive) return make_error(hive.error());
  if (!find_key(hive.value(), parts.value())) return std::optional<RegistryKey>();
  return std::optional<RegistryKey>(RegistryKey(
      std::make_unique<Impl>(Impl{std::move(folder), root, std::move(parts).value(), access})));
}

Result<RegistryKey> RegistryKey::create(RegistryRoot root, const std::string& path,
                                        std::uint32_t access) {
  auto parts = split_path(path);
  if (!parts) return make_error(parts.error());
  auto folder = registry_folder();
  auto created = update_hive(folder, root, [&](Key& hive) -> Result<bool> {
    bool changed = false;
    Key* key = &hive;
    for (const auto& part : parts.value()) {
      Key* sub = find_subkey(*key, part);
      if (!sub) {
        sub = &add_subkey(*key, part);
        changed = true;
      }
      key = sub;
    }
    return changed;
  });
  if (!created) return make_error(created.error());
  return RegistryKey(
      std::make_unique<Impl>(Impl{std::move(folder), root, std::move(parts).value(), access}));
}

namespace {

Result<void> set_value(const RegistryKey::Impl* impl, const std::string& name, Value value) {
  if (!impl) return errno_error(EBADF);
  if (!(impl->access & key_set_value)) return errno_error(EACCES);
  if (!is_valid_utf8(name) || !is_valid_utf8(value.text)) return errno_error(EILSEQ);
  return update_hive(impl->folder, impl->root, [&](Key& hive) -> Result<bool> {
    Key* key = find_key(hive, impl->path);
    if (!key) return errno_error(ENOENT);  // removed by someone else since it was opened
    Value* old = find_value(*key, name);
    if (!old) {
      value.name = name;
      key->values.push_back(std::move(value));
      return true;
    }
    if (old->is_dword == value.is_dword && old->text == value.text && old->dword == value.dword) {
      return false;
    }
    value.name = std::move(old->name);  // the case first written stays
    *old = std::move(value);
    return true;
  });
}

// The stored value of `name`, or the reason it cannot be read.
Result<Value> get_value(const RegistryKey::Impl* impl, const std::string& name) {
  if (!impl) return errno_error(EBADF);
  if (!(impl->access & key_query_value)) return errno_error(EACCES);
  auto hive = load_hive(impl->folder, impl->root);
  if (!hive) return make_error(hive.error());
  Key* key = find_key(hive.value(), impl->path);
  if (!key) return errno_error(ENOENT);
  Value* value = find_value(*key, name);
  if (!value) return errno_error(ENOENT);
  return std::move(*value);
}

}  // namespace

Result<void> RegistryKey::set_string(const std::string& name, const std::string& value) {
  return set_value(impl_.get(), name, Value{{}, false, value, 0});
}

Result<void> RegistryKey::set_dword(const std::string& name, std::uint32_t value) {
  return set_value(impl_.get(), name, Value{{}, true, {}, value});
}

Result<std::string> RegistryKey::get_string(const std::string& name) const {
  auto value = get_value(impl_.get(), name);
  if (!value) return make_error(value.error());
  if (value.value().is_dword) return errno_error(EINVAL);
  return std::move(value.value().text);
}

Result<std::uint32_t> RegistryKey::get_dword(const std::string& name) const {
  auto value = get_value(impl_.get(), name);
  if (!value) return make_error(value.error());
  if (!value.value().is_dword) return errno_error(EINVAL);
  return value.value().dword;
}

std::vector<std::string> RegistryKey::subkeys() const {
  std::vector<std::string> names;
  if (!impl_ || !(impl_->access & key_enumerate_sub_keys)) return names;
  auto hive = load_hive(impl_->folder, impl_->root);
  if (!hive) return names;
  if (Key* key = find_key(hive.value(), impl_->path)) {
    for (const auto& sub : key->subkeys) names.push_back(sub.name);
  }
  return names;
}

std::vector<std::string> RegistryKey::value_names() const {
  std::vector<std::string> names;
  if (!impl_ || !(impl_->access & key_query_value)) return names;
  auto hive = load_hive(impl_->folder, impl_->root);
  if (!hive) return names;
  if (Key* key = find_key(hive.value(), impl_->path)) {
    for (const auto& value : key->values) names.push_back(value.name);
  }
  return names;
}

Result<bool> RegistryKey::has_value(const std::string& name) const {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_query_value)) return errno_error(EACCES);
  auto hive = load_hive(impl_->folder, impl_->root);
  if (!hive) return make_error(hive.error());
  Key* key = find_key(hive.value(), impl_->path);
  return key && find_value(*key, name);  // a key removed since has no values
}

Result<void> RegistryKey::delete_value(const std::string& name) {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_set_value)) return errno_error(EACCES);
  return update_hive(impl_->folder, impl_->root, [&](Key& hive) -> Result<bool> {
    Key* key = find_key(hive, impl_->path);
    if (!key) return errno_error(ENOENT);
    Value* value = find_value(*key, name);
    if (!value) return errno_error(ENOENT);
    key->values.erase(key->values.begin() + (value - key->values.data()));
    return true;
  });
}

}  // namespace deskforge::platform
