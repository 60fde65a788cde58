/*
 * Draws each frame of the setup window with Dear ImGui: a full-width header with an administrator
 * badge, a 245-wide menu panel on the left and a central panel filling the rest, with dialogs
 * drawn after them. update drains the app's events first, resets the per-frame item rectangles and
 * tab order, then derives the header height from the font sizes and passes it as the top offset of
 * both panels so they sit just under the header. Clicks are handed to SetupApp (on_menu_click,
 * close_and_launch, use_file_share, logs.clear). WindowState keeps what must outlive a frame: the
 * log row layout, the menu entry rectangles and the close request. Each drawing function in this
 * file pops exactly what it pushed before returning.
 */
#include "app/main_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/activity_log.h"
#include "app/dialogs.h"
#include "app/labels.h"
#include "app/widgets.h"

namespace deskforge::ui {

namespace {

// The panels are tiles placed every frame by SetNextWindowPos and SetNextWindowSize, so they have
// no title bar, cannot be moved, store nothing, and a click on one does not raise it above the
// others.
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;
// The menu panel takes the keyboard focus when the window opens: the others do not ask for it.
constexpr ImGuiWindowFlags unfocused_panel_flags =
    panel_flags | ImGuiWindowFlags_NoFocusOnAppearing;

// The header spans the work area's full width at the height update computed. The badge is painted
// straight onto the draw list rather than submitted as an item, so it takes no layout space and
// does not push the title labels aside.
void draw_header(SetupApp& app, WindowState& state, float height) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::accent);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##header", nullptr, unfocused_panel_flags);
  label(state, labels::title, TextSize::Title, colour::white, /*strong=*/true);
  label(state, labels::subtitle, TextSize::Small, rgb(205, 232, 246));

  // Administrator badge, right-aligned and vertically centred.
  const bool admin = app.is_admin;
  // Both the badge text and its two colours below are chosen by app.is_admin.
  const std::string badge = show(state, admin ? labels::admin_badge : labels::no_admin_badge);
  ImGui::PushFont(font(state, TextSize::Heading, /*strong=*/true));
  const ImVec2 text_size = ImGui::CalcTextSize(badge.c_str());
  const ImVec2 badge_size(text_size.x + 20, text_size.y + 8);
  const ImVec2 win = ImGui::GetWindowPos();
  // Right edge 16 px in from the window's right; vertically centred, so with height 60 and a badge
  // 28 tall its top is 16 px below the window top.
  const ImVec2 min(win.x + ImGui::GetWindowWidth() - 16 - badge_size.x,
                   win.y + (height - badge_size.y) / 2);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, ImVec2(min.x + badge_size.x, min.y + badge_size.y),
                      admin ? rgb32(22, 101, 52) : rgb32(153, 27, 27), 12.0f);
  draw->AddText(ImVec2(min.x + 10, min.y + 4), admin ? rgb32(187, 247, 208) : rgb32(254, 202, 202),
                badge.c_str());
  ImGui::PopFont();
  ImGui::End();
  // Pops the padding, rounding and border size pushed before Begin.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

void section_heading(const WindowState& state, std::string_view text) {
  label(state, text, TextSize::Section, colour::section_grey, /*strong=*/true);
}

void separator_with_space(float before, float after) {
  space(before);
  ImGui::Separator();
  space(after);
}

// Two selectables on one row, disabled while app.busy so the download source cannot change during
// an operation. Clicking the choice that is already selected changes nothing; only clicking the
// other one flips app.use_file_share.
void draw_source_selector(SetupApp& app, WindowState& state) {
  ImGui::BeginDisabled(app.busy);
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleColor(ImGuiCol_Header, colour::accent);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, rgb(232, 244, 253));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, colour::accent);
  const struct {
    std::string_view text;
    bool file_share;
  } choices[] = {{labels::source_mirror, false}, {labels::source_file_share, true}};
  for (int i = 0; i < 2; ++i) {
    if (i > 0) ImGui::SameLine();
    const bool selected = app.use_file_share == choices[i].file_share;
    const std::string text = show(state, choices[i].text);
    // The text colour is pushed per choice because the selected one sits on the accent fill.
    ImGui::PushStyleColor(ImGuiCol_Text, selected ? colour::white : colour::text_dark);
    // Sizing the selectable to its text keeps it as wide as its label instead of the whole row.
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    if (ImGui::Selectable(text.c_str(), selected, 0, size) && !selected)
      app.use_file_share = choices[i].file_share;
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  ImGui::EndDisabled();
}

// The entry's colours follow its last result: default fill with no border, green with a border
// after success, red with a border after failure.
void draw_menu_entry(SetupApp& app, WindowState& state, Operation operation) {
  const std::size_t index = operation_index(operation);
  const OperationResult result = app.results[index];
  // Every entry carries its own text and fill; only the two result forms have their own border.
  ButtonLook look{colour::text_dark, colour::button_fill, std::nullopt};
  if (result == OperationResult::Succeeded) {
    look = {rgb(21, 128, 61), rgb(220, 252, 231), rgb(21, 128, 61)};
  } else if (result == OperationResult::Failed) {
    look = {colour::error_red, colour::error_fill, colour::error_red};
  }
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.5f, 0.5f));
  // The operation index makes each button's id distinct even if two labels were identical.
  ImGui::PushID(static_cast<int>(index));
  // The enabled flag comes from app.entry_enabled; on_menu_click checks it again before acting.
  if (themed_button(state, show(state, menu_label(operation, result)), ImVec2(220, 28), look,
                    app.entry_enabled(operation))) {
    app.on_menu_click(operation);
  }
  // GetItemRectMin and GetItemRectMax describe the last submitted item, so they must be read right
  // after the button and before anything else is drawn.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  state.menu_entry_rects[index] = {min.x, min.y, max.x, max.y};
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

// The section's entries in the table's order.
void draw_menu_section(SetupApp& app, WindowState& state, MenuSection section) {
  for (const OperationFacts& facts : operation_table) {
    if (facts.section == section) draw_menu_entry(app, state, facts.operation);
  }
}

void draw_menu_panel(SetupApp& app, WindowState& state, float top) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + top));
  ImGui::SetNextWindowSize(ImVec2(245, viewport->WorkSize.y - top));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::white);
  ImGui::PushStyleColor(ImGuiCol_Border, colour::border_grey);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::Begin("##menu", nullptr, panel_flags);

  section_heading(state, labels::download_server);
  space(2);
  draw_source_selector(app, state);
  separator_with_space(4, 4);
  section_heading(state, labels::installation_packages);
  space(2);
  draw_menu_section(app, state, MenuSection::Installation);
  separator_with_space(6, 4);
  section_heading(state, labels::system_tuning);
  space(2);
  draw_menu_section(app, state, MenuSection::Tuning);

  // Close & Launch at the bottom of the panel; always enabled.
  ImGui::SetCursorPosY(ImGui::GetWindowHeight() - 10 - 32);
  ImGui::PushFont(font(state, TextSize::Body));
  const ButtonLook launch{colour::white, rgb(16, 185, 129), std::nullopt, 7.0f, true};
  if (themed_button(state, show(state, labels::close_and_launch), ImVec2(220, 32), launch)) {
    // Clean-up and launch run as a job; the window closes once it has ended.
    app.close_and_launch();
    // close_and_launch ignores calls once a launch has been started, so a second click starts no
    // second job.
    state.close_requested = true;
  }
  ImGui::PopFont();

  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// The text wraps in the width left after the time and level prefix, never narrower than 40 px. The
// row is at least one line tall plus 2 px: with a 470 px wrap width and text that wraps to three
// 13 px lines, the row is 41 high.
float row_height(const WindowState& state, const LogEntry& entry, float width, float prefix_width) {
  ImGui::PushFont(mono(state));
  const float line = ImGui::GetTextLineHeight();
  const float text_width = std::max(40.0f, width - prefix_width);
  const float h = ImGui::CalcTextSize(entry.text.c_str(), nullptr, false, text_width).y;
  ImGui::PopFont();
  return std::max(line, h) + 2.0f;
}

// Time text, the two 6 px gaps from the SameLine(0, 6) calls in draw_log_rows, and the bold
// "[level]". This must match how rows are drawn, or rows would wrap at a different width than was
// measured.
float prefix_width(const WindowState& state, const LogEntry& entry) {
  ImGui::PushFont(mono(state));
  float w = ImGui::CalcTextSize(entry.time.c_str()).x + 6 + 6;
  ImGui::PopFont();
  ImGui::PushFont(mono(state, /*strong=*/true));
  w += ImGui::CalcTextSize(("[" + entry.level + "]").c_str()).x;
  ImGui::PopFont();
  return w;
}

// Any level other than Warning or Error, Info included, gets the third colour.
ImVec4 level_colour(const std::string& level) {
  if (level == LogLevel::Warning) return rgb(251, 191, 36);
  if (level == LogLevel::Error) return rgb(248, 113, 113);
  return rgb(56, 189, 248);
}

// Draws only the log rows in view. Cumulative row bottoms are cached in state.log_layout and
// measured only for entries added since the last frame. The cache is rebuilt when the width
// changes, because wrapping changes, or when there are fewer logs than cached rows, as after
// Clear.
void draw_log_rows(SetupApp& app, WindowState& state) {
  LogLayout& layout = state.log_layout;
  const float width = ImGui::GetContentRegionAvail().x;
  if (width != layout.width || layout.row_bottoms.size() > app.logs.size()) {
    layout.width = width;
    layout.row_bottoms.clear();
  }
  // Lay out only the rows added since the last frame.
  for (std::size_t i = layout.row_bottoms.size(); i < app.logs.size(); ++i) {
    const float top = i == 0 ? 0.0f : layout.row_bottoms[i - 1];
    layout.row_bottoms.push_back(
        top + row_height(state, app.logs[i], width, prefix_width(state, app.logs[i])));
  }
  const float total = layout.row_bottoms.empty() ? 0.0f : layout.row_bottoms.back();
  // Read before anything is drawn, with 1 px of tolerance, so the view follows new rows only if it
  // was already at the end. A view the user scrolled up stays where it is.
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;

  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  // upper_bound finds the first row whose bottom lies below the view top: with bottoms {20, 41,
  // 60} and scroll 30, drawing starts at row 1, whose top is 20.
  auto first = std::upper_bound(layout.row_bottoms.begin(), layout.row_bottoms.end(), view_top);
  const std::size_t begin = static_cast<std::size_t>(first - layout.row_bottoms.begin());
  const ImVec2 origin = ImGui::GetCursorPos();
  ImGui::PushFont(mono(state));
  for (std::size_t i = begin; i < app.logs.size(); ++i) {
    const float top = i == 0 ? 0.0f : layout.row_bottoms[i - 1];
    // Rows are in vertical order, so the first row starting below the view ends the loop.
    if (top > view_bottom) break;
    const LogEntry& entry = app.logs[i];
    // Each row is placed absolutely at its cached top, so the skipped rows above cost nothing.
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + top));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(120, 134, 156));
    ImGui::TextUnformatted(entry.time.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 6);
    ImGui::PushFont(mono(state, /*strong=*/true));
    ImGui::PushStyleColor(ImGuiCol_Text, level_colour(entry.level));
    ImGui::TextUnformatted(("[" + entry.level + "]").c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine(0, 6);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(226, 232, 240));
    ImGui::PushTextWrapPos(origin.x + width);
    ImGui::TextUnformatted(show(state, entry.text).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();
  // Moving the cursor to the full height and submitting a Dummy gives the child its whole content
  // height, so the scrollbar covers every row even though only visible ones were drawn.
  ImGui::SetCursorPos(ImVec2(origin.x, origin.y + total));
  ImGui::Dummy(ImVec2(0, 0));
  // Puts the last row at the bottom of the view: total 900, window height 245 and origin 0 scroll
  // to 655. The result is clamped at 0 for short lists.
  if (at_bottom) ImGui::SetScrollY(std::max(0.0f, total - ImGui::GetWindowHeight() + origin.y));
}

// Card height is one status line plus 18 for the 9 px top and bottom padding plus 2. The dot's
// colour follows busy first, then is_admin.
void draw_status_card(const SetupApp& app, const WindowState& state, float full) {
  const float status_line = font_size(state, TextSize::Status);
  if (begin_frame("##status", ImVec2(full, status_line + 18 + 2), colour::white,
                  colour::border_grey, 8, ImVec2(12, 9))) {
    ImVec4 dot = app.busy ? rgb(0, 140, 204) : app.is_admin ? rgb(16, 185, 129) : rgb(185, 28, 28);
    label(state, labels::status_dot, TextSize::Status, dot);
    ImGui::SameLine();
    label(state, app.status_text, TextSize::Status, colour::text_dark, /*strong=*/true);
  }
  // EndChild is called whatever begin_frame returns.
  ImGui::EndChild();
}

// Heading left, Clear outermost right, Copy to its left.
void draw_log_header(SetupApp& app, WindowState& state) {
  label(state, labels::execution_log, TextSize::Heading, colour::section_grey, /*strong=*/true);
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 0));
  const std::string clear = show(state, labels::clear);
  const std::string copy = show(state, labels::copy);
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  const float clear_w = ImGui::CalcTextSize(clear.c_str()).x + pad;
  const float copy_w = ImGui::CalcTextSize(copy.c_str()).x + pad;
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - clear_w - 8 - copy_w);
  if (themed_button(state, copy, ImVec2(0, 0), ButtonLook{}))
    ImGui::SetClipboardText(log_copy_text(app.logs).c_str());
  ImGui::SameLine();
  // Clearing here, before draw_log_box in the same frame, makes draw_log_rows see fewer logs than
  // cached rows and rebuild its layout.
  if (themed_button(state, clear, ImVec2(0, 0), ButtonLook{})) app.logs.clear();
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

// A dark frame with a scroll area 245 high that sticks to the bottom.
void draw_log_box(SetupApp& app, WindowState& state, float full) {
  // Outer height is the 245 px scroll area plus 16 for the 8 px top and bottom padding plus 2.
  if (begin_frame("##logbox", ImVec2(full, 245 + 16 + 2), rgb(24, 28, 36), rgb(45, 55, 72), 8,
                  ImVec2(10, 8))) {
    // The inner child gets a transparent background so the dark frame fill shows through.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("##logrows", ImVec2(0, 245), false);
    draw_log_rows(app, state);
    ImGui::EndChild();
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
}

void draw_transfer_card(const SetupApp& app, const WindowState& state, float full) {
  const float transfer_h =
      font_size(state, TextSize::Section) + 4 + 14 + 18 + 2 + ImGui::GetStyle().ItemSpacing.y;
  if (begin_frame("##transfer", ImVec2(full, transfer_h + 4), colour::white, colour::border_grey, 8,
                  ImVec2(12, 9))) {
    section_heading(state, labels::transfer_progress);
    ImGui::PushFont(font(state, TextSize::Small));
    const std::string transfer = show(state, app.transfer_text);
    const float w = ImGui::CalcTextSize(transfer.c_str()).x;
    ImGui::PopFont();
    // Right-aligns the transfer text; when the text is wider than the card it starts at 0 instead.
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - w));
    label(state, transfer, TextSize::Small, colour::text_dark);
    // Cancels the item spacing, so the gap above the bar is 4 px in total.
    space(4 - ImGui::GetStyle().ItemSpacing.y);
    const float value = std::clamp(app.progress, 0.0f, 1.0f);
    // Truncated like the percent of the transfer text.
    const std::string percent = std::to_string(static_cast<int>(value * 100.0f)) + "%";
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour::accent);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(226, 232, 240));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushFont(font(state, TextSize::Section));
    ImGui::ProgressBar(value, ImVec2(-1, 14), percent.c_str());
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  ImGui::EndChild();
}

// The status card, the log's header row and box, and the transfer card, one under another.
void draw_central_panel(SetupApp& app, WindowState& state, float top) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + 245, viewport->WorkPos.y + top));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x - 245, viewport->WorkSize.y - top));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(243, 246, 249));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##central", nullptr, unfocused_panel_flags);
  const float full = ImGui::GetContentRegionAvail().x;
  draw_status_card(app, state, full);
  space(8 - ImGui::GetStyle().ItemSpacing.y);
  draw_log_header(app, state);
  draw_log_box(app, state, full);
  space(8 - ImGui::GetStyle().ItemSpacing.y);
  draw_transfer_card(app, state, full);
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace

// Only Succeeded and Failed add a mark; any other result leaves the plain label.
std::string menu_label(Operation operation, OperationResult result) {
  std::string text(facts_of(operation).label);
  if (result == OperationResult::Succeeded) text += labels::succeeded_mark;
  if (result == OperationResult::Failed) text += labels::failed_mark;
  return text;
}

// Starts from the light style and overrides it. The ItemSpacing of (8, 5) set here is what the log
// header's button placement and the space(n - ItemSpacing.y) gaps rely on.
void apply_theme() {
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 10.0f;
  style.ChildRounding = 8.0f;
  style.FrameRounding = 6.0f;
  style.GrabRounding = 6.0f;
  style.PopupRounding = 6.0f;
  style.WindowBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.ItemSpacing = ImVec2(8, 5);
  style.FramePadding = ImVec2(10, 5);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour::text_dark;
  c[ImGuiCol_WindowBg] = rgb(243, 246, 249);
  c[ImGuiCol_PopupBg] = rgb(243, 246, 249);
  c[ImGuiCol_Border] = colour::border_grey;
  c[ImGuiCol_FrameBg] = colour::white;
  c[ImGuiCol_FrameBgHovered] = rgb(232, 244, 253);
  c[ImGuiCol_FrameBgActive] = colour::accent;
  c[ImGuiCol_Button] = rgb(248, 250, 252);
  c[ImGuiCol_ButtonHovered] = rgb(232, 244, 253);
  c[ImGuiCol_ButtonActive] = colour::accent;
  c[ImGuiCol_Header] = colour::accent;
  c[ImGuiCol_HeaderHovered] = rgb(232, 244, 253);
  c[ImGuiCol_HeaderActive] = colour::accent;
  c[ImGuiCol_TextSelectedBg] = colour::accent;
  c[ImGuiCol_Separator] = colour::border_grey;
}

void configure_io(ImGuiIO& io) {
  io.IniFilename = nullptr;  // nothing is stored between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
}

// Order matters: events are applied before drawing so this frame shows their effects. item_rects
// and the tab order are reset before any item is drawn, so both hold this frame's items only.
// Header height is 10 + title + 5 + small + 10, for example 62 with 24 and 13 px fonts. The header
// window is at least 20 tall, while the panels start at the unclamped height.
bool update(SetupApp& app, WindowState& state) {
  const bool again = app.drain_events();
  state.item_rects.clear();
  begin_tab_order(state);
  const float header_height =
      10 + font_size(state, TextSize::Title) + 5 + font_size(state, TextSize::Small) + 10;
  ImGui::PushFont(font(state, TextSize::Body));
  draw_header(app, state, std::max(20.0f, header_height));
  draw_menu_panel(app, state, header_height);
  draw_central_panel(app, state, header_height);
  draw_dialogs(app, state);
  ImGui::PopFont();
  return again;
}

}  // namespace deskforge::ui
