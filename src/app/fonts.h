// Fonts of the window: the system fonts first, then the program's own set behind them, and
// emoji above U+FFFF drawn through Private Use Area stand-ins (the toolkit stores 16-bit
// characters only).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace deskforge::ui {

enum class TextSize { Section, Heading, Small, Body, Status, Title, Question, DialogTitle, Count };
inline constexpr float text_size_points[] = {10.5f, 11.0f, 11.5f, 12.5f,
                                             13.0f, 17.0f, 12.0f, 14.0f};

struct FontFiles {
  std::optional<std::filesystem::path> system_proportional;  // Segoe UI on Windows
  std::optional<std::filesystem::path> system_monospace;     // Consolas on Windows
  std::optional<std::filesystem::path> proportional;         // our own set
  std::optional<std::filesystem::path> monospace;
  std::optional<std::filesystem::path> system_bold;            // Segoe UI Bold on Windows
  std::optional<std::filesystem::path> system_monospace_bold;  // Consolas Bold on Windows
  std::optional<std::filesystem::path> bold;                   // our own set's bold faces
  std::optional<std::filesystem::path> monospace_bold;
  std::optional<std::filesystem::path> symbols;  // monochrome symbols and emoji
  std::optional<std::filesystem::path> color_emoji;
  std::optional<std::filesystem::path> system_symbols;  // Segoe UI Symbol on Windows
  std::optional<std::filesystem::path> system_emoji;    // Segoe UI Emoji (colour layers)
};

// Finds the fonts: the Windows fonts when readable, our own set next to the executable, then
// the system's font folders. The Windows fonts folder is "Fonts" in SystemRoot, else in WINDIR,
// else (on Windows only) in "C:\Windows".
FontFiles find_font_files();

struct FontSet {
  ImFont* proportional[static_cast<int>(TextSize::Count)] = {};
  ImFont* bold[static_cast<int>(TextSize::Count)] = {};  // the "strong" texts; null: none found
  ImFont* monospace = nullptr;                           // log rows, 11.5
  ImFont* monospace_bold = nullptr;                      // the level word of a log row
  std::map<char32_t, char16_t> stand_ins;                // emoji above U+FFFF -> Private Use Area
  int emoji_drawn = 0;                                   // stand-ins that received a glyph image
  float scale = 1.0f;  // pixels per point the fonts were rasterised at
};

// Builds every font into `atlas` (which must be empty) with glyphs for every character of
// `texts` (the labels the program shows), each font and emoji image rasterised at its point
// size times `scale` pixels. Leaves the atlas built with RGBA32 pixels.
// Each family is the system face, the system's symbol and emoji fonts, our own face, then our
// symbol font (our own face heads it where the system lacks its face). The sizes that show text
// from outside the program (Body, Status and the log's monospace faces) also cover Latin Extended,
// Greek and Cyrillic.
FontSet build_fonts(ImFontAtlas& atlas, const FontFiles& files,
                    const std::vector<std::string_view>& texts, float scale = 1.0f);

// The text as the toolkit can draw it: emoji above U+FFFF replaced by their stand-ins, the
// variation selectors U+FE0E and U+FE0F left out.
std::string shown(const FontSet& fonts, std::string_view text);

}  // namespace deskforge::ui
