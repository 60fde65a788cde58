// Stand-ins for Windows' "powershell" and "netsh" in a Wine test prefix, whose own print nothing
// and report success, and for the native tests, where they answer far faster than the demo's
// Python ones: built as powershell(.exe) and netsh(.exe) (NETWORK_STAND_IN_NETSH), they
// answer the program's commands from the demo workstation's network-state.json (the format of
// demo/network_state.py) in %DESKFORGE_DEMO_ROOT%, as the demo's POSIX stand-ins do: the
// adapter list, the reading script, properties set by display value or by keyword (a -Name
// pattern read with PowerShell's wildcards; a keyword left without a value), the adapters'
// identities (GUID, description), the DNS servers and their registration, and the TCP globals. The
// state file must exist; the test makes it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Lower-cases ASCII letters only. The cast to unsigned char keeps bytes above 127 valid arguments
// for tolower.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

std::string demo_root() {
  const char* root = std::getenv("DESKFORGE_DEMO_ROOT");
  // Without the variable the current folder is used. The trailing separator lets callers append a
  // file name directly.
  return std::string(root ? root : ".") + separator;
}

std::string state_path() {
  return demo_root() + "network-state.json";
}

// Each call as one line of calls.log, as the demo's stand-ins write it.
void record_call(const char* program, const std::vector<std::string>& args) {
  // Opened in binary append mode, so each invocation adds exactly one line ending in "\n", even on
  // Windows.
  std::ofstream log(demo_root() + "calls.log", std::ios::binary | std::ios::app);
  log << program;
  for (const auto& arg : args) log << ' ' << arg;
  log << '\n';
}

Json load() {
  std::ifstream in(state_path(), std::ios::binary);
  // The state file must already exist; without it the process exits with code 1 rather than
  // starting from an empty state.
  if (!in) {
    std::fprintf(stderr, "no demo network state at %s\r\n", state_path().c_str());
    std::exit(1);
  }
  return Json::parse(in);
}

void save(const Json& state) {
  // The whole state is rewritten on each save, indented by one space. Every command reloads the
  // file first, so each call sees the previous call's changes.
  std::ofstream(state_path(), std::ios::binary | std::ios::trunc) << state.dump(1) << "\n";
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\r\n", text.c_str());
  std::exit(1);
}

// Matches a single-quoted PowerShell string in which '' stands for one quote. Group 1 holds the
// content with the doubled quotes still in it.
const std::string quoted = "'((?:[^']|'')*)'";

std::string unquote(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Collapses each doubled quote to one: "it''s" becomes "it's".
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

std::optional<std::string> ps_string(const std::string& script, const std::string& option) {
  std::smatch m;
  // Searches anywhere in the script, ignoring case. The first occurrence wins, and an option not
  // followed by white space and quoted text counts as absent.
  if (!std::regex_search(script, m, std::regex(option + "\\s+" + quoted, std::regex::icase))) {
    return std::nullopt;
  }
  return unquote(m[1].str());
}

// Whether `name` matches the -Name pattern, ignoring case: * ? [...] are wildcards, a backtick
// makes the next character literal.
bool matches(const std::string& pattern, const std::string& name) {
  // Translates the wildcard pattern into a regex. "Wi-*" becomes "Wi\-.*": every character that is
  // not alphanumeric is escaped. A "[" without a later "]" stays literal, while bracket contents
  // are copied raw as a character class.
  std::string regex;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '`' && i + 1 < pattern.size()) {
      regex += std::string("\\") + pattern[++i];
    } else if (c == '*') {
      regex += ".*";
    } else if (c == '?') {
      regex += ".";
    } else if (c == '[' && pattern.find(']', i + 1) != std::string::npos) {
      const auto end = pattern.find(']', i + 1);
      regex += "[" + pattern.substr(i + 1, end - i - 1) + "]";
      i = end;
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      regex += c;
    } else {
      regex += std::string("\\") + c;
    }
  }
  // regex_match requires the whole name to match, not just part of it.
  return std::regex_match(name, std::regex(regex, std::regex::icase));
}

std::vector<std::string> adapters_named(const Json& state, const std::string& pattern) {
  std::vector<std::string> found;
  // Adapters are visited in the JSON object's key order.
  for (const auto& [name, entry] : state["adapters"].items()) {
    if (matches(pattern, name)) found.push_back(name);
  }
  // As with the real cmdlet, a pattern that matches nothing is an error; here it ends the process
  // with exit code 1.
  if (found.empty()) {
    fail("Get-NetAdapter : No MSFT_NetAdapter objects found with property 'Name' equal to '" +
         pattern + "'.");
  }
  return found;
}

// Returns the first property whose field equals wanted, ignoring ASCII case, or nullptr when none
// does.
Json* property_where(Json& entry, const std::string& field, const std::string& wanted) {
  for (auto& p : entry["properties"]) {
    if (lower(p[field].get<std::string>()) == lower(wanted)) return &p;
  }
  return nullptr;
}

// Maps netsh's lower-case words to the spelling PowerShell shows. An unknown word gives an empty
// string, which netsh() treats as an invalid value.
const char* tcp_word(const std::string& value) {
  static const char* const words[][2] = {
      {"disabled", "Disabled"},        {"enabled", "Enabled"},
      {"automatic", "Automatic"},      {"normal", "Normal"},
      {"restricted", "Restricted"},    {"highlyrestricted", "HighlyRestricted"},
      {"experimental", "Experimental"}};
  for (const auto& word : words) {
    if (value == word[0]) return word[1];
  }
  return "";
}

// Commands are recognised by fixed substrings in this order: the name list, the identities, and
// then the commands that need -Name.
[[maybe_unused]] int powershell(const std::string& script) {
  Json state = load();
  if (script.find("Get-NetAdapter | Sort-Object Name | Select-Object -ExpandProperty Name") !=
      std::string::npos) {
    for (const auto& [name, entry] : state["adapters"].items()) std::printf("%s\r\n", name.c_str());
    return 0;
  }
  if (script.find("Select-Object Name, InterfaceGuid, InterfaceDescription") != std::string::npos) {
    Json list = Json::array();
    for (const auto& [name, entry] : state["adapters"].items()) {
      list.push_back({{"Name", name},
                      {"InterfaceGuid", entry.value("guid", "")},
                      {"InterfaceDescription", entry.value("description", "")}});
    }
    std::printf("%s\r\n", list.dump().c_str());
    return 0;
  }
  const auto pattern = ps_string(script, "-Name");
  if (!pattern) fail("no -Name in: " + script);
  const auto names = adapters_named(state, *pattern);
  if (script.find("Get-NetAdapterAdvancedProperty") != std::string::npos) {
    // Only the first matching adapter is reported, even when the pattern matches several.
    Json& entry = state["adapters"][names.front()];
    Json result;
    result["Name"] = names.front();
    result["InterfaceGuid"] = entry.value("guid", "");
    result["InterfaceDescription"] = entry.value("description", "");
    result["Register"] = entry.value("register", "primary");
    result["Properties"] = Json::array();
    for (const auto& p : entry["properties"]) {
      // A removed keyword has a null value. It reads as raw "", its display value falls back to
      // the raw text, and its RegistryValue becomes null instead of a one-item array.
      const std::string raw = p["value"].is_string() ? p["value"].get<std::string>() : "";
      result["Properties"].push_back(
          {{"DisplayName", p["display_name"]},
           {"DisplayValue", p["values"].value(raw, raw)},
           {"RegistryKeyword", p["keyword"]},
           {"RegistryValue", p["value"].is_string() ? Json::array({raw}) : Json()},
           {"RegistryDataType", p["type"]}});
    }
    std::string servers;
    // A null DNS entry means DHCP, as set by netsh's source=dhcp, and gives an empty NameServer. A
    // list such as ["a", "b"] gives "a,b".
    if (entry["dns"].is_array()) {
      for (const auto& s : entry["dns"])
        servers += (servers.empty() ? "" : ",") + s.get<std::string>();
    }
    result["NameServer"] = servers;
    result["AutoTuningLevelLocal"] = tcp_word(state["tcp"]["autotuninglevel"]);
    result["EcnCapability"] = tcp_word(state["tcp"]["ecncapability"]);
    result["ReceiveSideScaling"] = tcp_word(state["tcp"]["rss"]);
    result["Chimney"] = tcp_word(state["tcp"]["chimney"]);
    std::printf("%s\r\n", result.dump().c_str());
    return 0;
  }
  // Clears the keyword's value on every matching adapter. A missing keyword fails before saving,
  // so no change at all is written.
  if (script.rfind("Remove-NetAdapterAdvancedProperty ", 0) == 0) {
    const auto keyword = ps_string(script, "-RegistryKeyword").value_or("");
    for (const auto& name : names) {
      Json* p = property_where(state["adapters"][name], "keyword", keyword);
      if (!p) fail("No matching keyword found for " + keyword);
      (*p)["value"] = nullptr;
    }
    save(state);
    return 0;
  }
  if (script.rfind("Set-NetAdapterAdvancedProperty ", 0) != 0) fail("unknown script: " + script);
  std::string errors;
  // Errors are collected across adapters. The valid changes are still saved before the failure at
  // the end, so a partly successful call keeps its changes and exits with code 1.
  for (const auto& name : names) {
    Json& entry = state["adapters"][name];
    // The keyword form takes precedence over the display form. Its raw value must be one of the
    // property's "values" keys.
    if (const auto keyword = ps_string(script, "-RegistryKeyword")) {
      Json* p = property_where(entry, "keyword", *keyword);
      const auto raw = ps_string(script, "-RegistryValue").value_or("");
      if (!p) {
        errors += "No matching keyword found for " + *keyword + "\r\n";
      } else if (!(*p)["values"].contains(raw)) {
        errors += "The value '" + raw + "' is not valid for " +
                  (*p)["display_name"].get<std::string>() + ".\r\n";
      } else {
        (*p)["value"] = raw;
      }
      continue;
    }
    const auto display = ps_string(script, "-DisplayName").value_or("");
    const auto value = ps_string(script, "-DisplayValue").value_or("");
    Json* p = property_where(entry, "display_name", display);
    std::optional<std::string> raw;
    if (p) {
      // Finds the raw key whose shown text matches the requested value, ignoring case. If several
      // match, the last one wins.
      for (const auto& [r, shown] : (*p)["values"].items()) {
        if (lower(shown.get<std::string>()) == lower(value)) raw = r;
      }
    }
    if (!raw) {
      errors += "No matching keyword value found for " + display + "\r\n";
      continue;
    }
    (*p)["value"] = *raw;
  }
  save(state);
  if (!errors.empty()) fail(errors);
  return 0;
}

[[maybe_unused]] int netsh(const std::vector<std::string>& args) {
  // Expected layout: two words, the verb's two words, then key=value tags from args[4]. For
  // example, "int tcp set global rss=enabled" gives setting "rss" and value "enabled".
  if (args.size() < 5) fail("The following command was not found.");
  Json state = load();
  const std::string verb = lower(args[2] + " " + args[3]);
  if (lower(args[1]) == "tcp" && verb == "set global") {
    const auto eq = args[4].find('=');
    const std::string setting = lower(args[4].substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : lower(args[4].substr(eq + 1));
    // A tag without "=" yields an empty value, which tcp_word rejects. A setting not already in
    // the state is rejected too.
    if (!state["tcp"].contains(setting) || !*tcp_word(value)) {
      fail("Set global command failed on IPv4 The parameter is incorrect.");
    }
    state["tcp"][setting] = value;
    save(state);
    std::printf("Ok.\r\n\r\n");
    return 0;
  }
  Json tags = Json::object();
  for (std::size_t i = 4; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) fail("The following command was not found.");
    // Tag names are lower-cased but their values are kept as given. A repeated tag overwrites the
    // earlier one.
    tags[lower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
  }
  const std::string name = tags.value("name", "");
  if (!state["adapters"].contains(name)) {
    fail("The filename, directory name, or volume label syntax is incorrect.");
  }
  Json& entry = state["adapters"][name];
  if (tags.contains("register")) entry["register"] = lower(tags["register"].get<std::string>());
  // "set dns" replaces the list with one address, or nulls it for DHCP. Any other verb inserts an
  // address into the list.
  if (verb == "set dns") {
    if (lower(tags.value("source", "")) == "dhcp") {
      entry["dns"] = nullptr;
    } else {
      entry["dns"] = Json::array({tags.value("addr", "")});
    }
  } else {
    Json servers = entry["dns"].is_array() ? entry["dns"] : Json::array();
    // index is 1-based and defaults to appending. With two servers, index=1 inserts at the front
    // and index=9 appends. Index 0 wraps to the largest size_t, so min() clamps it and it also
    // appends.
    const auto index = std::stoul(tags.value("index", std::to_string(servers.size() + 1)));
    servers.insert(
        servers.begin() + static_cast<long>(std::min<std::size_t>(index - 1, servers.size())),
        tags.value("addr", ""));
    entry["dns"] = servers;
  }
  save(state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef NETWORK_STAND_IN_NETSH
  record_call("netsh", args);
  return netsh(args);
#else
  // The script is every argument after -Command, joined with single spaces. Without -Command the
  // script is empty and powershell() fails for lack of -Name.
  const auto command = std::find_if(args.begin(), args.end(),
                                    [](const std::string& a) { return lower(a) == "-command"; });
  std::string script;
  for (auto it = command == args.end() ? args.end() : command + 1; it != args.end(); ++it) {
    script += (script.empty() ? "" : " ") + *it;
  }
  // The program's scripts start by asking for UTF-8 output, which this stand-in always writes.
  const std::string utf8_output = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
  // The prefix is removed only when the script starts with it, so the fixed substrings above match
  // the rest.
  if (script.rfind(utf8_output, 0) == 0) script.erase(0, utf8_output.size());
  // The log records the arguments as received, not the stripped script.
  record_call("powershell", args);
  return powershell(script);
#endif
}
