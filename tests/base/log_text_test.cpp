#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskforge {
namespace {

// What would change how a line reads goes, with the whole sequence it starts; the rest stays.
TEST(PrintableText, DropsControlsWithTheirSequences) {
  struct Case {
    const char* what;
    std::string text, printable;
  };
  const Case cases[] = {
      {"plain", "Static DNS set to 1.1.1.1 / 1.0.0.1", "Static DNS set to 1.1.1.1 / 1.0.0.1"},
      {"a tab and non-ASCII letters", "r\u00E9seau\t\u2192 ok", "r\u00E9seau\t\u2192 ok"},
      {"carriage return", "done\r2024-01-01 00:00:00 - ERROR - fake",
       "done2024-01-01 00:00:00 - ERROR - fake"},
      {"other C0 controls and DEL",
       std::string("a\0b\x07"
                   "c\x08"
                   "d\x7F"
                   "e\x0B\x0C",
                   11),
       "abcde"},
      {"colour and erase-line sequences", "\x1B[2K\x1B[1;31mred\x1B[0m", "red"},
      {"a title set with BEL",
       "\x1B]0;window title\x07"
       "after",
       "after"},
      {"a title set with ST", "\x1B]2;title\x1B\\after", "after"},
      {"a control string never ended", "before\x1BPdevice control", "before"},
      {"charset selection and a two-byte escape",
       "\x1B(Bx\x1B"
       "cy\x1B=z",
       "xyz"},
      {"a lone escape at the end", "end\x1B", "end"},
      {"the single-character CSI",
       "\xC2\x9B"
       "31mred",
       "red"},
      {"the single-character OSC",
       "\xC2\x9D"
       "0;t\x07"
       "after",
       "after"},
      {"NEL and other C1 controls",
       "a\xC2\x85"
       "b\xC2\x80"
       "c",
       "abc"},
      {"line and paragraph separators", "a\u2028b\u2029c", "abc"},
      {"bidirectional formatting", "a\u202Eb\u2066c\u2069d\u200Fe\u061Cf", "abcdef"},
      {"their neighbours stay", "\u2027\u2030\u2065\u206A\u00A0", "\u2027\u2030\u2065\u206A\u00A0"},
      {"bytes that are not UTF-8", "bad \xFF\xC2 end", "bad \xFF\xC2 end"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.text), c.printable) << c.what;
}

// One record per line: the first as it is, each further one behind the marker, so that none
// reads as a record of the program's own.
TEST(LogRecordTexts, OneRecordPerLineTheFurtherOnesMarked) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"one line", "Terminated process: qmxmux.exe", {"Terminated process: qmxmux.exe"}},
      {"empty", "", {""}},
      {"two lines",
       "netsh failed: done\n[12:00:00] ERROR: fake",
       {"netsh failed: done", "  │ [12:00:00] ERROR: fake"}},
      {"CR LF line ends, blank lines and a final line feed",
       "first\r\n\r\n  \t\r\nsecond\r\n",
       {"first", "  │ second"}},
      {"a forged record behind a carriage return",
       "x failed: a\n2024-01-01 00:00:00 - INFO - ok\rb",
       {"x failed: a", "  │ 2024-01-01 00:00:00 - INFO - okb"}},
      {"escape sequences inside", "x\n\x1B[1A\x1B[2Kfake", {"x", "  │ fake"}},
  };
  for (const auto& c : cases) EXPECT_EQ(log_record_texts(c.text), c.records) << c.what;
}

}  // namespace
}  // namespace deskforge
