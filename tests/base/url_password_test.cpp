#include "base/url_password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskforge {
namespace {

// A URL's password is hidden wherever it stands, also one that holds an "@" of its own; a URL
// without one is shown whole. An "@" later in the URL hides a little too much, never too little.
TEST(UrlPassword, AUrlIsShownWithoutItsPassword) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"http://user:s3cret@proxy.example:3128", "http://user:********@proxy.example:3128"},
      {"http://user:pa@ss@proxy.example:3128", "http://user:********@proxy.example:3128"},
      {"https://svc:s3cret@mirror.example/packages/SSL.zip",
       "https://svc:********@mirror.example/packages/SSL.zip"},
      {"ftp://svc:s3cret@mirror.example", "ftp://svc:********@mirror.example"},
      {"http://:s3cret@host", "http://:********@host"},
      {"svc:s3cret@host:1", "svc:********@host:1"},
      {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
      {"http://mirror.example:8080/packages/SSL.zip",
       "http://mirror.example:8080/packages/SSL.zip"},
      {"http://mirror.example:8080/v@2/SSL.zip", "http://mirror.example:********@2/SSL.zip"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_without_password(c.url), c.shown) << c.url;
    EXPECT_EQ(url_has_password(c.url), c.shown != c.url) << c.url;
  }
}

// A client library's messages about a URL quote it whole, or its "{password}@" part.
TEST(UrlPassword, MessagesNeverShowThePassword) {
  const std::string setting = "http://user:s3cret@127.0.0.1:99999";
  struct Case {
    std::string text, url, shown;
  };
  const std::vector<Case> cases = {
      {"Unsupported proxy syntax in '" + setting + "'", setting,
       "Unsupported proxy syntax in 'http://user:********@127.0.0.1:99999'"},
      {"Could not resolve proxy: 127.0.0.1", setting, "Could not resolve proxy: 127.0.0.1"},
      {"bad 'htp://u:pa@ss@h:1' and pa@ss@h", "htp://u:pa@ss@h:1",
       "bad 'htp://u:********@h:1' and ********@h"},
      {"no password in 'http://user@h:1'", "http://user@h:1", "no password in 'http://user@h:1'"},
      {"twice: " + setting + " and " + setting, setting,
       "twice: http://user:********@127.0.0.1:99999 and http://user:********@127.0.0.1:99999"},
      {"no URL given: s3cret@", "", "no URL given: s3cret@"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_password(c.text, c.url), c.shown) << c.text;
}

}  // namespace
}  // namespace deskforge
