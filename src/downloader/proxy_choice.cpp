#include "downloader/proxy_choice.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/ip/address.hpp>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/runtime.h"
#include "base/url_password.h"
#include "platform/platform.h"

namespace deskforge {

namespace {

struct UrlParts {
  std::string scheme, host, port;
};

UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* handle = curl_url();
  if (!handle) return parts;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
      parts.scheme = text;
      curl_free(text);
    }
    if (curl_url_get(handle, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
      parts.host = text;
      curl_free(text);
    }
    if (curl_url_get(handle, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  for (char& c : parts.scheme) c = ascii_lower(c);
  for (char& c : parts.host) c = ascii_lower(c);
  return parts;
}

// The entries of a list separated by any of `separators`, without empty ones.
std::vector<std::string> split(std::string_view list, std::string_view separators) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) entries.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// A proxy given without a scheme is an HTTP proxy, as curl takes it.
std::string with_scheme(std::string proxy) {
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

// The entry of a WinHTTP proxy list for `scheme`: "scheme=host:port", else one for every
// scheme; empty when there is none.
std::string system_proxy_for(std::string_view list, std::string_view scheme) {
  std::string any;
  for (const auto& entry : split(list, "; \t")) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      if (any.empty()) any = entry;
    } else if (equal_ignoring_ascii_case(std::string_view(entry).substr(0, equals), scheme)) {
      return with_scheme(entry.substr(equals + 1));
    }
  }
  return any.empty() ? std::string() : with_scheme(any);
}

bool dotless_name(std::string_view host) {
  return !host.empty() && host.find_first_of(".:") == std::string_view::npos;
}

// A WinHTTP bypass list ("<local>;*.example.com;10.0.0.1") in curl's form. "<local>", the
// names without a dot, becomes loopback's names and, when it is one, `host` itself; "*." and
// "*" before a domain are dropped (curl matches a domain's subdomains); an entry with a
// wildcard elsewhere cannot be written for curl and is left out.
std::string curl_bypass_list(std::string_view list, std::string_view host) {
  std::vector<std::string> out;
  for (auto entry : split(list, "; \t")) {
    if (const auto scheme_end = entry.find("://"); scheme_end != std::string::npos)
      entry = entry.substr(scheme_end + 3);
    if (entry == "<local>") {
      out.insert(out.end(), {"localhost", "127.0.0.1", "::1"});
      if (dotless_name(host)) out.emplace_back(host);
      continue;
    }
    if (entry.starts_with("*.")) {
      entry = entry.substr(2);
    } else if (entry.starts_with("*") && entry != "*") {
      entry = entry.substr(1);
    }
    if (entry != "*" && entry.find('*') != std::string::npos) continue;
    out.push_back(entry);
  }
  return fmt::format("{}", fmt::join(out, ","));
}

// True when the address `host` lies in the network `address`/`bits` ("10.0.0.0/8",
// "fd00::/8"), as curl reads such an entry: a prefix of 0 or of the whole address compares the
// whole address; a name, a prefix longer than the address or of another kind never matches.
bool in_network(std::string_view host, std::string_view address, std::string_view bits_text) {
  unsigned bits = 0;
  const auto [end, ec] =
      std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size()) return false;
  std::error_code host_ec, network_ec;
  const auto ip = asio::ip::make_address(std::string(host), host_ec);
  const auto network = asio::ip::make_address(std::string(address), network_ec);
  if (host_ec || network_ec || ip.is_v4() != network.is_v4()) return false;
  auto bytes = [](const asio::ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  const auto a = bytes(ip), b = bytes(network);
  const unsigned width = static_cast<unsigned>(a.size()) * 8;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// `text` matched against `pattern`, in which "*" stands for any run of characters; without
// regard to case.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// True when `host` is in a WinHTTP bypass list as WinHTTP reads it: "<local>" takes the names
// without a dot, any other entry is a pattern ("192.168.*", "*.corp.example", "*intra*").
bool system_bypassed(std::string_view host, std::string_view list) {
  for (auto entry : split(list, "; \t")) {
    if (const auto scheme_end = entry.find("://"); scheme_end != std::string::npos)
      entry = entry.substr(scheme_end + 3);
    if (entry == "<local>" ? dotless_name(host) : wildcard_match(entry, host)) return true;
  }
  return false;
}

// The system's answer for `url`, asked once per server (scheme, host and port) and operation.
std::optional<platform::SystemProxy> system_answer(const std::string& url, const UrlParts& parts,
                                                   const ProxyOptions& options) {
  if (!options.memory) return options.sources.system(url);
  std::lock_guard lock(options.memory->mutex);
  auto& answers = options.memory->system_answers;
  const std::string server = parts.scheme + "://" + parts.host + ":" + parts.port;
  if (auto known = answers.find(server); known != answers.end()) return known->second;
  auto answer = options.sources.system(url);
  answers.emplace(server, answer);
  return answer;
}

}  // namespace

ProxySources machine_proxy_sources() {
  return {[](const std::string& name) { return platform::env_value(name); },
          [](const std::string& url) { return platform::system_proxy(url); }};
}

bool host_bypassed(std::string_view host, std::string_view list) {
  for (auto entry : split(list, ", \t")) {
    for (char& c : entry) c = ascii_lower(c);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      if (in_network(host, std::string_view(entry).substr(0, slash),
                     std::string_view(entry).substr(slash + 1)))
        return true;
      continue;
    }
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

ProxyChoice choose_proxy(const std::string& url, const ProxyOptions& options) {
  const UrlParts parts = url_parts(url);
  ProxyChoice choice;
  std::string own_bypass;
  bool own_bypassed = false;
  if (!options.proxy.empty()) {
    choice.proxy = with_scheme(options.proxy);
    choice.source = "the settings file";
  }
  const auto env = [&](const char* name) -> std::optional<std::string> {
    if (!options.sources.env) return std::nullopt;
    auto value = options.sources.env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  if (choice.proxy.empty()) {
    const std::vector<const char*> names =
        parts.scheme == "https"
            ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
            : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
      if (auto value = env(name)) {
        choice.proxy = with_scheme(*value);
        choice.source = name;
        if (auto list = env("no_proxy")) {
          own_bypass = *list;
        } else if (auto upper = env("NO_PROXY")) {
          own_bypass = *upper;
        }
        break;
      }
    }
  }
  if (choice.proxy.empty() && options.sources.system) {
    if (auto system = system_answer(url, parts, options)) {
      choice.proxy = system_proxy_for(system->proxy, parts.scheme);
      if (!choice.proxy.empty()) {
        choice.source = "the system's settings: " + system->origin;
        own_bypass = curl_bypass_list(system->bypass, parts.host);
        // Patterns curl cannot take still decide for this URL's own host.
        own_bypassed = system_bypassed(parts.host, system->bypass);
      }
    }
  }
  if (choice.proxy.empty()) return ProxyChoice{};
  choice.no_proxy = options.no_proxy ? *options.no_proxy : own_bypass;
  if (host_bypassed(parts.host, choice.no_proxy) || (!options.no_proxy && own_bypassed)) {
    choice.bypassed_host = parts.host;
    choice.proxy.clear();
  }
  return choice;
}

std::string proxy_log_line(const ProxyChoice& choice) {
  if (choice.source.empty()) return {};
  if (!choice.bypassed_host.empty())
    return fmt::format("Proxy: none for {}, in the bypass list (from {})", choice.bypassed_host,
                       choice.source);
  return fmt::format("Proxy: {} (from {})", url_without_password(choice.proxy), choice.source);
}

asio::awaitable<Result<ProxyChoice>> decide_proxy(std::string url, ProxyOptions options,
                                                  EventSender events, asio::thread_pool& pool) {
  auto job = [url, options] { return choose_proxy(url, options); };
  auto decided = co_await run_blocking(pool, std::move(job), Panic::Task);
  if (!decided) co_return make_error(decided.error());
  ProxyChoice choice = std::move(decided).value();
  const std::string line = proxy_log_line(choice);
  if (!line.empty() && options.memory) {
    std::lock_guard lock(options.memory->mutex);
    if (options.memory->logged != line) {
      send_log(events, LogLevel::Info, line);
      options.memory->logged = line;
    }
  }
  co_return choice;
}

}  // namespace deskforge
