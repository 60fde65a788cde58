// Per-frame layout: header, operation menu, central panel with status, log and transfer.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "app/fonts.h"
#include "app/setup_app.h"

struct ImGuiIO;
struct ImVec4;

namespace deskforge::ui {

// Installs the light theme with our colours, roundings and spacing.
void apply_theme();

// How the toolkit takes input and what it keeps: keyboard navigation on (arrows move between
// the items of the focused panel or dialog, Space presses), no settings or log files.
void configure_io(ImGuiIO& io);

// Row positions of the log list, kept between frames so a frame lays out only the rows in
// view. Rebuilt when the width changes or the list was cleared.
struct LogLayout {
  float width = -1.0f;
  std::vector<float> row_bottoms;  // cumulative
};

// The order of Tab and Shift+Tab. The toolkit's own Tab visits text fields only, so the window
// keeps a ring of the enabled buttons and fields in drawing order; while a dialog is open the
// ring holds only the dialog's. Ids are the toolkit's item ids.
struct TabOrder {
  std::vector<unsigned> ring;     // as drawn in the last frame
  std::vector<unsigned> drawing;  // this frame's, so far
  unsigned target = 0;            // the item to focus when it is drawn in this frame
};

struct WindowState {
  const FontSet* fonts = nullptr;
  LogLayout log_layout;
  bool close_requested = false;  // "Close & Launch App" asked the window to close
  TabOrder tab_order;
  bool list_was_open = false;  // a drop-down list was open in the last frame
  // Screen rectangles (x0, y0, x1, y1) of the menu entries as last drawn.
  std::array<std::array<float, 4>, operation_count> menu_entry_rects{};
  // Screen rectangles of the other buttons drawn in the last frame, by their text as drawn.
  std::map<std::string, std::array<float, 4>> item_rects;
};

// Drains the events, then draws the frame. Returns whether an operation runs.
bool update(SetupApp& app, WindowState& state);

// Label of a menu entry with its result mark.
std::string menu_label(Operation operation, OperationResult result);

}  // namespace deskforge::ui
