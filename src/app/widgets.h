// Small drawing helpers the window and its dialogs share: colours, fonts, labels, buttons and
// framed blocks in the program's theme.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/main_window.h"

namespace deskforge::ui {

inline ImVec4 rgb(int r, int g, int b) {
  return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
}
inline ImU32 rgb32(int r, int g, int b) {
  return IM_COL32(r, g, b, 255);
}

namespace colour {
inline const ImVec4 text_dark = rgb(30, 41, 59);
inline const ImVec4 accent = rgb(0, 115, 168);
inline const ImVec4 hover_fill = rgb(232, 244, 253);
inline const ImVec4 border_grey = rgb(222, 228, 235);
inline const ImVec4 white = rgb(255, 255, 255);
inline const ImVec4 black = rgb(0, 0, 0);
inline const ImVec4 section_grey = rgb(100, 116, 139);
inline const ImVec4 error_red = rgb(185, 28, 28);
inline const ImVec4 error_fill = rgb(254, 226, 226);
inline const ImVec4 button_fill = rgb(248, 250, 252);
}  // namespace colour

ImFont* font(const WindowState& state, TextSize size, bool strong = false);
// The height of a text size in logical points.
float font_size(const WindowState& state, TextSize size);
ImFont* mono(const WindowState& state, bool strong = false);

// The text as the fonts can draw it (emoji above U+FFFF replaced by their stand-ins).
std::string show(const WindowState& state, std::string_view text);

void label(const WindowState& state, std::string_view text, TextSize size, ImVec4 colour,
           bool strong = false);

// How a button looks. Without colours of its own it follows the theme in every state (rest,
// hovered, pressed); a button with its own colours keeps them and only its border follows
// the state, unless it has a border of its own too.
struct ButtonLook {
  std::optional<ImVec4> text;
  std::optional<ImVec4> fill;
  std::optional<ImVec4> border;
  float rounding = 6.0f;
  bool borderless = false;
};

// Draws a button of at least `min_size`; returns true when clicked (and enabled). The
// button's screen rectangle is recorded in `state.item_rects` under its text.
bool themed_button(WindowState& state, const std::string& text, ImVec2 min_size,
                   const ButtonLook& look, bool enabled = true);

// A framed block: child window with fill, border, rounding and inner margin. Always pair with
// ImGui::EndChild().
bool begin_frame(const char* id, ImVec2 size, ImVec4 fill, ImVec4 border, float rounding,
                 ImVec2 margin, float border_width = 1.0f);

// True in the frame a key goes down (held keys do not repeat).
bool key_pressed(ImGuiKey key);

// Starts the frame's tab order: on Tab or Shift+Tab, picks the stop after or before the focused
// one in the last frame's ring (the first or last when no stop has a visible focus).
void begin_tab_order(WindowState& state);
// Leaves out the stops drawn so far in this frame: a dialog keeps Tab within itself.
void restart_tab_order(WindowState& state);
// Makes the next item, drawn with this label, a stop of the tab order and focuses it when Tab
// chose it. Call right before drawing the item.
void tab_stop(WindowState& state, const char* label, bool enabled = true);

// A spacer `y` points high (the item spacing follows it as after any item).
void space(float y);

}  // namespace deskforge::ui
