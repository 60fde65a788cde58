#include "platform/system_proxy.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "platform/platform.h"
#include "platform/wide_text_win32.h"

namespace deskforge::platform {

namespace {

// A string WinHTTP allocated, freed with GlobalFree.
class HttpString {
 public:
  HttpString() = default;
  ~HttpString() {
    if (text) GlobalFree(text);
  }
  HttpString(const HttpString&) = delete;
  HttpString& operator=(const HttpString&) = delete;
  std::string utf8() const { return text ? to_utf8(text).value_or(std::string()) : std::string(); }
  bool empty() const { return !text || !*text; }
  LPWSTR text = nullptr;
};

class Session {
 public:
  Session()
      : handle_(WinHttpOpen(L"Norvex-Deskforge/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}
  ~Session() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  HINTERNET handle() const { return handle_; }

 private:
  HINTERNET handle_;
};

// What the script at `script` (or, when it is null, the one discovery finds) answers for `url`:
// a proxy, or an empty one for DIRECT; nothing when the script cannot be found, fetched or run.
// A server that asks who fetches the script gets no answer: logging on automatically would hand
// it this account's NTLM exchange.
std::optional<SystemProxy> scripted_proxy(const std::wstring& url, const wchar_t* script) {
  Session session;
  if (!session.handle()) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.handle(), url.c_str(), &options, &info)) return std::nullopt;
  HttpString proxy, bypass;
  proxy.text = info.lpszProxy;
  bypass.text = info.lpszProxyBypass;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) return SystemProxy{};
  return SystemProxy{proxy.utf8(), bypass.utf8(), "the automatic configuration script"};
}

}  // namespace

std::optional<SystemProxy> system_proxy(const std::string& url) {
  const std::wstring wide_url = to_wide(url);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    HttpString script, proxy, bypass;
    script.text = user.lpszAutoConfigUrl;
    proxy.text = user.lpszProxy;
    bypass.text = user.lpszProxyBypass;
    const ProxyScriptLookup lookup =
        proxy_script_lookup(!script.empty(), user.fAutoDetect != FALSE, runs_as_system());
    if (lookup != ProxyScriptLookup::None) {
      const wchar_t* configured =
          lookup == ProxyScriptLookup::ConfiguredScript ? script.text : nullptr;
      if (auto found = scripted_proxy(wide_url, configured)) {
        if (found->proxy.empty()) return std::nullopt;  // the script says DIRECT
        return found;
      }
    }
    if (!proxy.empty()) return SystemProxy{proxy.utf8(), bypass.utf8(), "the user's settings"};
  }
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    HttpString proxy, bypass;
    proxy.text = machine.lpszProxy;
    bypass.text = machine.lpszProxyBypass;
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty())
      return SystemProxy{proxy.utf8(), bypass.utf8(), "the machine's settings"};
  }
  return std::nullopt;
}

}  // namespace deskforge::platform
