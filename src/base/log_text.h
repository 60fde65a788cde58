// What the log makes of a text: one record per line, nothing in a line that could make it read
// as another record, and the lines after a text's first marked as someone else's words (a
// child program's output, a system's description) rather than records of the program's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deskforge {

// Put before every line of a text after its first, so that no text can add a line that reads
// as a record of the program's own (a time, a level word) to the log.
inline constexpr std::string_view quoted_line_marker = "  │ ";

// `text` without what would change how a line reads on a screen or in a file: the control
// characters (a tab stays), each with the whole escape or control sequence it starts, the C1
// controls, the line and paragraph separators and the bidirectional formatting characters.
// Bytes that are not UTF-8 stay as they are.
std::string printable_text(std::string_view text);

// The texts of the records `text` is logged as: its first line, then each further line that is
// not blank behind quoted_line_marker, all made printable_text. A line ends at a line feed; the
// carriage return before one goes with the control characters. A text without control
// characters on one line is its own one record.
std::vector<std::string> log_record_texts(std::string_view text);

}  // namespace deskforge
