// POSIX stand-in for the Windows registry. Each root key is one file in the registry folder
// (DESKFORGE_REGISTRY_DIR, else the "registry" folder in the work folder): HKEY_LOCAL_MACHINE.reg
// and HKEY_CURRENT_USER.reg. When DESKFORGE_USER_SID names the user and the process does not run
// as SYSTEM, HKEY_CURRENT_USER is HKEY_CURRENT_USER.{SID}.reg instead (as
// HKEY_CURRENT_USER.S-1-5-21-1-2-3-1001.reg), so each user has a hive of their own while the
// machine's is shared; a key keeps the file it was opened in. The files have the layout regedit
// exports:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Example]
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000000a
//   "Path"=hex(2):25,00,41,00,25,00,00,00
//   "List"=hex(7):61,00,00,00,62,00,00,00,00,00
//   "Big"=hex(b):00,00,00,00,01,00,00,00
//   "Bytes"=hex:de,ad
//   @="the default value"
//
// A REG_SZ value whose data is exactly a null-terminated UTF-16 text, and a REG_DWORD of four
// bytes, are written in the quoted and dword: forms; every other value as "hex:" (REG_BINARY) or
// "hex(N):" with the type number N in hex, followed by the data bytes as Windows stores them
// (texts in UTF-16LE with their nulls), two hex digits each, separated by commas.
//
// Lines end in CR LF as regedit's do, but the file is UTF-8 where regedit writes UTF-16. Every
// key is a section of its own, the root first, each key followed by its subkeys in enumeration
// order; a line break inside a name or a text is written as \n or \r so every entry stays on
// one line. Reading also takes LF line ends, ";" comment lines, upper-case hex digits and the
// continuation lines regedit wraps long hex data into: a line ending in "\" goes on in the next
// line, whose leading blanks are dropped.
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
  RegistryValue value;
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

// Where a root's hive is kept: the folder, and the name its files share ("HKEY_CURRENT_USER" or
// "HKEY_CURRENT_USER.{SID}", with ".reg", ".reg.tmp" and ".lock" after it).
struct HiveFiles {
  std::filesystem::path folder;
  RegistryRoot root;
  std::string name;

  std::filesystem::path file(std::string_view suffix) const {
    return folder / (name + std::string(suffix));
  }
};

std::filesystem::path registry_folder() {
  if (auto dir = env_value("DESKFORGE_REGISTRY_DIR"); dir && !dir->empty()) {
    return path_from_utf8(*dir);
  }
  return program_folder() / "registry";
}

// A SID names a file only when it has the form of one: "S-" and digits in groups.
bool is_sid_text(std::string_view sid) {
  if (sid.size() < 3 || sid.substr(0, 2) != "S-" || sid.back() == '-') return false;
  for (std::size_t i = 2; i < sid.size(); ++i) {
    const bool digit = sid[i] >= '0' && sid[i] <= '9';
    if (!digit && !(sid[i] == '-' && sid[i - 1] != '-')) return false;
  }
  return true;
}

Result<HiveFiles> hive_files(RegistryRoot root) {
  HiveFiles hive{registry_folder(), root, std::string(root_name(root))};
  if (root == RegistryRoot::CurrentUser && !runs_as_system()) {
    if (auto sid = env_value("DESKFORGE_USER_SID"); sid && !sid->empty()) {
      if (!is_sid_text(*sid)) return errno_error(EINVAL);
      hive.name += "." + *sid;
    }
  }
  return hive;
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

constexpr char hex_digits[] = "0123456789abcdef";

// The data after "=": quoted text, dword: or hex bytes.
void append_data(std::string& out, const RegistryValue& value) {
  if (value.type == reg_sz) {
    if (auto text = registry_text(value)) {
      append_quoted(out, *text);
      return;
    }
  }
  if (value.type == reg_dword) {
    if (auto number = registry_number(value)) {
      out += "dword:";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex_digits[(*number >> shift) & 0xF];
      return;
    }
  }
  if (value.type == reg_binary) {
    out += "hex:";
  } else {
    out += "hex(";
    bool digits = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      const std::uint32_t digit = (value.type >> shift) & 0xF;
      if (digit != 0 || digits || shift == 0) {
        out += hex_digits[digit];
        digits = true;
      }
    }
    out += "):";
  }
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(value.data[i]);
    if (i > 0) out += ',';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
  }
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
    append_data(out, value.value);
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

// A number of 1 to `max_digits` hex digits.
bool parse_hex(std::string_view text, std::size_t max_digits, std::uint32_t& out) {
  if (text.empty() || text.size() > max_digits) return false;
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

// Bytes written as two hex digits each, separated by commas ("de,ad,01"); none at all is empty.
bool parse_hex_bytes(std::string_view text, std::string& out) {
  if (text.empty()) return true;
  for (;;) {
    std::uint32_t byte = 0;
    if (text.size() < 2 || !parse_hex(text.substr(0, 2), 2, byte)) return false;
    out += static_cast<char>(byte);
    text.remove_prefix(2);
    if (text.empty()) return true;
    if (text[0] != ',') return false;
    text.remove_prefix(1);
  }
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
  const std::string_view data = line.substr(pos);
  if (!data.empty() && data[0] == '"') {
    std::string text;
    std::size_t end = 0;
    if (!parse_quoted(data, end, text) || end != data.size() || !is_valid_utf8(text)) return false;
    value.value = registry_string(text);
    return true;
  }
  constexpr std::string_view dword = "dword:", hex = "hex:", typed_hex = "hex(";
  if (data.substr(0, dword.size()) == dword) {
    std::uint32_t number = 0;
    if (!parse_hex(data.substr(dword.size()), 8, number)) return false;
    value.value = registry_dword(number);
    return true;
  }
  if (data.substr(0, hex.size()) == hex) {
    value.value.type = reg_binary;
    return parse_hex_bytes(data.substr(hex.size()), value.value.data);
  }
  if (data.substr(0, typed_hex.size()) != typed_hex) return false;
  const std::size_t close = data.find("):");
  if (close == std::string_view::npos ||
      !parse_hex(data.substr(typed_hex.size(), close - typed_hex.size()), 8, value.value.type)) {
    return false;
  }
  return parse_hex_bytes(data.substr(close + 2), value.value.data);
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
  std::size_t next_line = 0;
  const auto take_line = [&] {
    ++next_line;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  while (!text.empty()) {
    line_number = next_line + 1;
    std::string joined(take_line());
    // A line ending in a backslash goes on in the next one, without its leading blanks.
    while (line_number > 1 && !joined.empty() && joined.back() == '\\' && !text.empty()) {
      joined.pop_back();
      std::string_view more = take_line();
      while (!more.empty() && (more[0] == ' ' || more[0] == '\t')) more.remove_prefix(1);
      joined += more;
    }
    const std::string_view line = joined;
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
  if (next_line == 0) return damaged(1);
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
Result<Key> load_hive(const HiveFiles& files) {
  const RegistryRoot root = files.root;
  const auto file = files.file(".reg");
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
Result<void> store_hive(const HiveFiles& files, const Key& hive) {
  const auto file = files.file(".reg");
  const auto temporary = files.file(".reg.tmp");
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
  Fd dir(::open(files.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

std::mutex writer_mutex;

// Reads the hive, lets `change` modify it and stores it when `change` says it changed
// (Result<bool>), all under the writers' locks.
template <typename Change>
Result<void> update_hive(const HiveFiles& files, Change change) {
  std::lock_guard lock(writer_mutex);
  std::error_code ec;
  std::filesystem::create_directories(files.folder, ec);
  if (ec) return make_error(ec.message());
  const auto lock_file = files.file(".lock");
  Fd lock_fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock_fd.fd < 0) return errno_error(errno);
  while (::flock(lock_fd.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  auto hive = load_hive(files);
  if (!hive) return make_error(hive.error());
  Result<bool> changed = change(hive.value());
  if (!changed) return make_error(changed.error());
  if (!changed.value()) return {};
  return store_hive(files, hive.value());
}

}  // namespace

struct RegistryKey::Impl {
  HiveFiles files;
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
  auto files = hive_files(root);
  if (!files) return make_error(files.error());
  auto hive = load_hive(files.value());
  if (!hive) return make_error(hive.error());
  if (!find_key(hive.value(), parts.value())) return std::optional<RegistryKey>();
  return std::optional<RegistryKey>(RegistryKey(
      std::make_unique<Impl>(Impl{std::move(files).value(), std::move(parts).value(), access})));
}

Result<RegistryKey> RegistryKey::create(RegistryRoot root, const std::string& path,
                                        std::uint32_t access) {
  auto parts = split_path(path);
  if (!parts) return make_error(parts.error());
  auto files = hive_files(root);
  if (!files) return make_error(files.error());
  auto created = update_hive(files.value(), [&](Key& hive) -> Result<bool> {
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
      std::make_unique<Impl>(Impl{std::move(files).value(), std::move(parts).value(), access}));
}

Result<bool> RegistryKey::remove_tree(RegistryRoot root, const std::string& path) {
  auto parts = split_path(path);
  if (!parts) return make_error(parts.error());
  if (parts.value().empty()) return errno_error(EINVAL);  // never the hive's root
  auto files = hive_files(root);
  if (!files) return make_error(files.error());
  bool removed = false;
  std::vector<std::string> parent_path = parts.value();
  const std::string name = parent_path.back();
  parent_path.pop_back();
  auto updated = update_hive(files.value(), [&](Key& hive) -> Result<bool> {
    Key* parent = find_key(hive, parent_path);
    Key* key = parent ? find_subkey(*parent, name) : nullptr;
    if (!key) return false;
    parent->subkeys.erase(parent->subkeys.begin() + (key - parent->subkeys.data()));
    removed = true;
    return true;
  });
  if (!updated) return make_error(updated.error());
  return removed;
}

Result<void> RegistryKey::set_value(const std::string& name, const RegistryValue& value) {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_set_value)) return errno_error(EACCES);
  if (!is_valid_utf8(name)) return errno_error(EILSEQ);
  return update_hive(impl_->files, [&](Key& hive) -> Result<bool> {
    Key* key = find_key(hive, impl_->path);
    if (!key) return errno_error(ENOENT);  // removed by someone else since it was opened
    Value* old = find_value(*key, name);
    if (!old) {
      key->values.push_back(Value{name, value});
      return true;
    }
    if (old->value == value) return false;
    old->value = value;  // the case first written stays
    return true;
  });
}

Result<std::optional<RegistryValue>> RegistryKey::get_value(const std::string& name) const {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_query_value)) return errno_error(EACCES);
  auto hive = load_hive(impl_->files);
  if (!hive) return make_error(hive.error());
  Key* key = find_key(hive.value(), impl_->path);
  if (!key) return errno_error(ENOENT);  // removed since it was opened
  Value* value = find_value(*key, name);
  if (!value) return std::optional<RegistryValue>();
  return std::optional<RegistryValue>(std::move(value->value));
}

std::vector<std::string> RegistryKey::subkeys() const {
  std::vector<std::string> names;
  if (!impl_ || !(impl_->access & key_enumerate_sub_keys)) return names;
  auto hive = load_hive(impl_->files);
  if (!hive) return names;
  if (Key* key = find_key(hive.value(), impl_->path)) {
    for (const auto& sub : key->subkeys) names.push_back(sub.name);
  }
  return names;
}

std::vector<std::string> RegistryKey::value_names() const {
  std::vector<std::string> names;
  if (!impl_ || !(impl_->access & key_query_value)) return names;
  auto hive = load_hive(impl_->files);
  if (!hive) return names;
  if (Key* key = find_key(hive.value(), impl_->path)) {
    for (const auto& value : key->values) names.push_back(value.name);
  }
  return names;
}

Result<bool> RegistryKey::has_value(const std::string& name) const {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_query_value)) return errno_error(EACCES);
  auto hive = load_hive(impl_->files);
  if (!hive) return make_error(hive.error());
  Key* key = find_key(hive.value(), impl_->path);
  return key && find_value(*key, name);  // a key removed since has no values
}

Result<void> RegistryKey::delete_value(const std::string& name) {
  if (!impl_) return errno_error(EBADF);
  if (!(impl_->access & key_set_value)) return errno_error(EACCES);
  return update_hive(impl_->files, [&](Key& hive) -> Result<bool> {
    Key* key = find_key(hive, impl_->path);
    if (!key) return errno_error(ENOENT);
    Value* value = find_value(*key, name);
    if (!value) return errno_error(ENOENT);
    key->values.erase(key->values.begin() + (value - key->values.data()));
    return true;
  });
}

}  // namespace deskforge::platform
