/*
 * Exercises the validators and log formatters in saved_value_checks by giving each one texts it
 * must accept and texts it must reject. Addresses, driver texts and keywords are matched as whole
 * strings, so a single extra space, separator or appended command makes the check fail. The TCP
 * case ties the accepted name and value pairs to tcp_global_settings, so any entry added there
 * must also pass is_tcp_global_word.
 */
#include "tuning/saved_value_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tuning/network_optimization.h"

namespace deskforge {
namespace {

// Accepted forms include dotted quads with every part from 0 to 255, IPv6 with one "::" standing
// for any run of zero groups, and IPv6 ending in a dotted quad.
TEST(SavedValueChecks, IpAddresses) {
  for (const char* address :
       {"8.8.8.8", "0.0.0.0", "255.255.255.255", "10.20.0.53", "::", "::1", "1::", "fe80::1",
        "2001:db8:0:0:1:0:0:1", "2001:DB8::8:800:200C:417A", "1:2:3:4:5:6:7::", "::ffff:1.2.3.4",
        "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4"}) {
    EXPECT_TRUE(is_ip_address(address)) << address;
  }
  // Rejected forms include octets over 255, leading zeros, signs, surrounding whitespace, a zone
  // suffix, a prefix length, brackets, a second "::", a group of five hex digits, and an embedded
  // quad after a full seven groups.
  for (const char* text : {"",
                           "8.8.8.8; calc.exe",
                           "999.1.1.1",
                           "256.0.0.1",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1..2.3",
                           "01.2.3.4",
                           "1.2.3.4 ",
                           " 1.2.3.4",
                           "1.2.3.-4",
                           "+1.2.3.4",
                           "1.2.3.4\n",
                           "dns.example",
                           ":::",
                           ":1",
                           "1:",
                           "1::2::3",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7",
                           "1::2:3:4:5:6:7:8",
                           "12345::1",
                           "fe80::1%12",
                           "::1/128",
                           "g::1",
                           "1:2:3:4:5:6:7:1.2.3.4",
                           "::1.2.3",
                           "::1.2.3.4:5",
                           "[::1]"}) {
    EXPECT_FALSE(is_ip_address(text)) << text;
  }
}

TEST(SavedValueChecks, DriverTextsAndKeywords) {
  // A driver text is one to 64 characters long. The 64 sevens pass and the 65 sevens below fail.
  for (const std::string& text : {std::string("0"), std::string("9014"), std::string("Auto"),
                                  std::string("1.5"), std::string("a-b_c"), std::string(64, '7')}) {
    EXPECT_TRUE(is_driver_value_text(text)) << text;
  }
  // Quotes, whitespace, a semicolon, an asterisk, an embedded NUL and any byte outside ASCII all
  // fail, as does the empty string. Each string is built with an explicit length so that the NUL
  // stays in.
  for (const std::string& text :
       {std::string(), std::string(65, '7'), std::string("4088'"), std::string("40\"88"),
        std::string("4088\n"), std::string(" 1"), std::string("1 "), std::string("1 2"),
        std::string("1;2"), std::string("*1"), std::string("1\0", 2), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_driver_value_text(text)) << text;
  }
  // A keyword may start with a single asterisk, but a bare asterisk, two asterisks, a trailing
  // asterisk or a space inside is rejected.
  for (const char* keyword : {"*JumboPacket", "EnablePME", "RoamAggressiveness", "*EEE"}) {
    EXPECT_TRUE(is_property_keyword(keyword)) << keyword;
  }
  for (const char* keyword : {"", "*", "**EEE", "Jumbo*", "*Jumbo Packet", "*EEE'; x"}) {
    EXPECT_FALSE(is_property_keyword(keyword)) << keyword;
  }
}

// The words the optimisation writes are among those a restore takes back.
TEST(SavedValueChecks, TcpWordsIncludeWhatTheOptimisationWrites) {
  for (const std::string_view setting : tcp_global_settings) {
    // Each entry is expected to read name=value. The name is the part before the first '=', and
    // the value is everything after it.
    const auto equals = setting.find('=');
    EXPECT_TRUE(is_tcp_global_word(setting.substr(0, equals), setting.substr(equals + 1)))
        << setting;
  }
  // Besides the values the optimisation writes, other known values for a name are accepted. The
  // match is exact and case-sensitive, so "Normal" and a trailing space fail, and a value cannot
  // carry a second setting.
  EXPECT_TRUE(is_tcp_global_word("autotuninglevel", "highlyrestricted"));
  EXPECT_TRUE(is_tcp_global_word("chimney", "automatic"));
  EXPECT_FALSE(is_tcp_global_word("rss", "automatic"));
  EXPECT_FALSE(is_tcp_global_word("autotuninglevel", "Normal"));
  EXPECT_FALSE(is_tcp_global_word("autotuninglevel", "normal "));
  EXPECT_FALSE(is_tcp_global_word("ecncapability", "enabled rss=disabled"));
  EXPECT_FALSE(is_tcp_global_word("timestamps", "enabled"));
}

TEST(SavedValueChecks, TextsForTheLog) {
  EXPECT_TRUE(is_plain_text("~ RUNASADMIN HIGHDPIAWARE"));
  EXPECT_TRUE(is_plain_text("Rx & Tx Enabled"));
  EXPECT_FALSE(is_plain_text("~ RUNASADMIN\r\nINFO forged"));
  EXPECT_FALSE(is_plain_text("\x7F"));
  // Anything longer than max_plain_text fails even if every character in it is allowed.
  EXPECT_FALSE(is_plain_text(std::string(max_plain_text + 1, 'x')));
  EXPECT_EQ(quoted_for_log("8.8.8.8; calc.exe"), "\"8.8.8.8; calc.exe\"");
  EXPECT_EQ(quoted_for_log("a\"b\nc"), "\"a\\\"b\\nc\"");
  // quoted_for_log keeps only the first 80 characters and then appends an ellipsis inside the
  // quotes, so 100 x's come out as 80 x's followed by the ellipsis.
  EXPECT_EQ(quoted_for_log(std::string(100, 'x')), "\"" + std::string(80, 'x') + "…\"");
  EXPECT_EQ(name_for_log("C:\\other.exe"), "C:\\other.exe");
  // name_for_log leaves a plain name as it is. A name that is not plain text gets the quoted and
  // escaped form, so an embedded newline cannot start a forged log line.
  EXPECT_EQ(name_for_log("Planted\nINFO forged"), "\"Planted\\nINFO forged\"");
}

}  // namespace
}  // namespace deskforge
