#include "app/main_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/activity_log.h"
#include "app/labels.h"

namespace deskforge::ui {

namespace {

ImVec4 rgb(int r, int g, int b) {
  return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
}
ImU32 rgb32(int r, int g, int b) {
  return IM_COL32(r, g, b, 255);
}

const ImVec4 text_dark = rgb(30, 41, 59);
const ImVec4 accent = rgb(0, 115, 168);
const ImVec4 border_grey = rgb(222, 228, 235);
const ImVec4 white = rgb(255, 255, 255);
const ImVec4 section_grey = rgb(100, 116, 139);

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

ImFont* font(const WindowState& state, TextSize size) {
  return state.fonts ? state.fonts->proportional[static_cast<int>(size)] : ImGui::GetFont();
}
ImFont* mono(const WindowState& state) {
  return state.fonts ? state.fonts->monospace : ImGui::GetFont();
}

std::string show(const WindowState& state, std::string_view text) {
  return state.fonts ? shown(*state.fonts, text) : std::string(text);
}

void label(const WindowState& state, std::string_view text, TextSize size, ImVec4 colour) {
  ImGui::PushFont(font(state, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(show(state, text).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

struct ButtonLook {
  ImVec4 text = text_dark;
  ImVec4 fill = rgb(248, 250, 252);
  std::optional<ImVec4> border;
  float rounding = 6.0f;
  bool borderless = false;
};

// A button whose text takes the hovered and pressed colours of the theme: the toolkit keeps
// one text colour for all states, so the state is read from the mouse before drawing.
bool themed_button(const std::string& text, ImVec2 min_size, const ButtonLook& look,
                   bool enabled = true) {
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(std::max(min_size.x, text_size.x + style.FramePadding.x * 2),
                    std::max(min_size.y, text_size.y + style.FramePadding.y * 2));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool hovered = enabled && ImGui::IsWindowHovered() &&
                       ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  const bool pressed = hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  ImVec4 text_colour = look.text;
  if (enabled && pressed) {
    text_colour = white;
  } else if (enabled && hovered) {
    text_colour = accent;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
  ImGui::PushStyleColor(ImGuiCol_Button, look.fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, look.borderless ? look.fill : rgb(232, 244, 253));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, look.borderless ? look.fill : accent);
  ImGui::PushStyleColor(ImGuiCol_Border, look.border.value_or(border_grey));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, look.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look.borderless ? 0.0f : 1.0f);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(text.c_str(), size);
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return clicked && enabled;
}

// A framed block: child window with fill, border, rounding and inner margin.
bool begin_frame(const char* id, ImVec2 size, ImVec4 fill, ImVec4 border, float rounding,
                 ImVec2 margin) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  const bool open = ImGui::BeginChild(id, size, true, ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  return open;
}

void draw_header(SetupApp& app, WindowState& state, float height) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, accent);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##header", nullptr, panel_flags);
  label(state, labels::title, TextSize::Title, white);
  label(state, labels::subtitle, TextSize::Small, rgb(205, 232, 246));

  // Administrator badge, right-aligned and vertically centred.
  const bool admin = app.is_admin;
  const std::string badge = show(state, admin ? labels::admin_badge : labels::no_admin_badge);
  ImGui::PushFont(font(state, TextSize::Heading));
  const ImVec2 text_size = ImGui::CalcTextSize(badge.c_str());
  const ImVec2 badge_size(text_size.x + 20, text_size.y + 8);
  const ImVec2 win = ImGui::GetWindowPos();
  const ImVec2 min(win.x + ImGui::GetWindowWidth() - 16 - badge_size.x,
                   win.y + (height - badge_size.y) / 2);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, ImVec2(min.x + badge_size.x, min.y + badge_size.y),
                      admin ? rgb32(22, 101, 52) : rgb32(153, 27, 27), 12.0f);
  draw->AddText(ImVec2(min.x + 10, min.y + 4), admin ? rgb32(187, 247, 208) : rgb32(254, 202, 202),
                badge.c_str());
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

void section_heading(const WindowState& state, std::string_view text) {
  label(state, text, TextSize::Section, section_grey);
}

void space(float y) {
  ImGui::Dummy(ImVec2(0, y));
}

void separator_with_space(float before, float after) {
  space(before);
  ImGui::Separator();
  space(after);
}

void draw_source_selector(SetupApp& app, WindowState& state) {
  ImGui::BeginDisabled(app.busy);
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleColor(ImGuiCol_Header, accent);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, rgb(232, 244, 253));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, accent);
  const struct {
    std::string_view text;
    bool file_share;
  } choices[] = {{labels::source_mirror, false}, {labels::source_file_share, true}};
  for (int i = 0; i < 2; ++i) {
    if (i > 0) ImGui::SameLine();
    const bool selected = app.use_file_share == choices[i].file_share;
    const std::string text = show(state, choices[i].text);
    ImGui::PushStyleColor(ImGuiCol_Text, selected ? white : text_dark);
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    if (ImGui::Selectable(text.c_str(), selected, 0, size) && !selected)
      app.use_file_share = choices[i].file_share;
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  ImGui::EndDisabled();
}

void draw_menu_entry(SetupApp& app, WindowState& state, Operation operation) {
  const auto index = static_cast<std::size_t>(operation);
  const OperationResult result = app.results[index];
  ButtonLook look;
  if (result == OperationResult::Succeeded) {
    look = {rgb(21, 128, 61), rgb(220, 252, 231), rgb(21, 128, 61)};
  } else if (result == OperationResult::Failed) {
    look = {rgb(185, 28, 28), rgb(254, 226, 226), rgb(185, 28, 28)};
  }
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.5f, 0.5f));
  ImGui::PushID(static_cast<int>(index));
  if (themed_button(show(state, menu_label(operation, result)), ImVec2(220, 28), look,
                    app.menu_enabled())) {
    app.on_menu_click(operation);
  }
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  state.menu_entry_rects[index] = {min.x, min.y, max.x, max.y};
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

void draw_menu_panel(SetupApp& app, WindowState& state, float top) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + top));
  ImGui::SetNextWindowSize(ImVec2(245, viewport->WorkSize.y - top));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, white);
  ImGui::PushStyleColor(ImGuiCol_Border, border_grey);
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
  for (int i = 0; i <= 4; ++i) draw_menu_entry(app, state, static_cast<Operation>(i));
  separator_with_space(6, 4);
  section_heading(state, labels::system_tuning);
  space(2);
  for (int i = 5; i <= 7; ++i) draw_menu_entry(app, state, static_cast<Operation>(i));

  // Close & Launch at the bottom of the panel; always enabled.
  ImGui::SetCursorPosY(ImGui::GetWindowHeight() - 10 - 32);
  ImGui::PushFont(font(state, TextSize::Body));
  ButtonLook launch{white, rgb(16, 185, 129), std::nullopt, 7.0f, true};
  if (themed_button(show(state, labels::close_and_launch), ImVec2(220, 32), launch))
    state.close_requested = true;
  ImGui::PopFont();

  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

float row_height(const WindowState& state, const LogEntry& entry, float width, float prefix_width) {
  ImGui::PushFont(mono(state));
  const float line = ImGui::GetTextLineHeight();
  const float text_width = std::max(40.0f, width - prefix_width);
  const float h = ImGui::CalcTextSize(entry.text.c_str(), nullptr, false, text_width).y;
  ImGui::PopFont();
  return std::max(line, h) + 2.0f;
}

float prefix_width(const WindowState& state, const LogEntry& entry) {
  ImGui::PushFont(mono(state));
  const float w = ImGui::CalcTextSize(entry.time.c_str()).x + 6 +
                  ImGui::CalcTextSize(entry.level.c_str()).x + ImGui::CalcTextSize("[]").x + 6;
  ImGui::PopFont();
  return w;
}

ImVec4 level_colour(const std::string& level) {
  if (level == LogLevel::Warning) return rgb(251, 191, 36);
  if (level == LogLevel::Error) return rgb(248, 113, 113);
  return rgb(56, 189, 248);
}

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
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;

  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  auto first = std::upper_bound(layout.row_bottoms.begin(), layout.row_bottoms.end(), view_top);
  const std::size_t begin = static_cast<std::size_t>(first - layout.row_bottoms.begin());
  const ImVec2 origin = ImGui::GetCursorPos();
  ImGui::PushFont(mono(state));
  for (std::size_t i = begin; i < app.logs.size(); ++i) {
    const float top = i == 0 ? 0.0f : layout.row_bottoms[i - 1];
    if (top > view_bottom) break;
    const LogEntry& entry = app.logs[i];
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + top));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(120, 134, 156));
    ImGui::TextUnformatted(entry.time.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 6);
    ImGui::PushStyleColor(ImGuiCol_Text, level_colour(entry.level));
    ImGui::TextUnformatted(("[" + entry.level + "]").c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 6);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(226, 232, 240));
    ImGui::PushTextWrapPos(origin.x + width);
    ImGui::TextUnformatted(show(state, entry.text).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();
  ImGui::SetCursorPos(ImVec2(origin.x, origin.y + total));
  ImGui::Dummy(ImVec2(0, 0));
  if (at_bottom) ImGui::SetScrollY(std::max(0.0f, total - ImGui::GetWindowHeight() + origin.y));
}

void draw_central_panel(SetupApp& app, WindowState& state, float top) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + 245, viewport->WorkPos.y + top));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x - 245, viewport->WorkSize.y - top));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(243, 246, 249));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##central", nullptr, panel_flags);
  const float full = ImGui::GetContentRegionAvail().x;

  // Status card.
  const float status_line = font(state, TextSize::Status)->FontSize;
  if (begin_frame("##status", ImVec2(full, status_line + 18 + 2), white, border_grey, 8,
                  ImVec2(12, 9))) {
    ImVec4 dot = app.busy ? rgb(0, 140, 204) : app.is_admin ? rgb(16, 185, 129) : rgb(185, 28, 28);
    label(state, labels::status_dot, TextSize::Status, dot);
    ImGui::SameLine();
    label(state, app.status_text, TextSize::Status, text_dark);
  }
  ImGui::EndChild();
  space(8 - ImGui::GetStyle().ItemSpacing.y);

  // Log header row: heading left, Clear outermost right, Copy to its left.
  label(state, labels::execution_log, TextSize::Heading, section_grey);
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 0));
  const std::string clear = show(state, labels::clear);
  const std::string copy = show(state, labels::copy);
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  const float clear_w = ImGui::CalcTextSize(clear.c_str()).x + pad;
  const float copy_w = ImGui::CalcTextSize(copy.c_str()).x + pad;
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - clear_w - 8 - copy_w);
  if (themed_button(copy, ImVec2(0, 0), ButtonLook{}))
    ImGui::SetClipboardText(log_copy_text(app.logs).c_str());
  ImGui::SameLine();
  if (themed_button(clear, ImVec2(0, 0), ButtonLook{})) app.logs.clear();
  ImGui::PopStyleVar();
  ImGui::PopFont();

  // Log box: dark frame with a scroll area 245 high that sticks to the bottom.
  if (begin_frame("##logbox", ImVec2(full, 245 + 16 + 2), rgb(24, 28, 36), rgb(45, 55, 72), 8,
                  ImVec2(10, 8))) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("##logrows", ImVec2(0, 245), false);
    draw_log_rows(app, state);
    ImGui::EndChild();
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
  space(8 - ImGui::GetStyle().ItemSpacing.y);

  // Transfer card.
  const float transfer_h =
      font(state, TextSize::Section)->FontSize + 4 + 14 + 18 + 2 + ImGui::GetStyle().ItemSpacing.y;
  if (begin_frame("##transfer", ImVec2(full, transfer_h + 4), white, border_grey, 8,
                  ImVec2(12, 9))) {
    section_heading(state, labels::transfer_progress);
    ImGui::PushFont(font(state, TextSize::Small));
    const std::string transfer = show(state, app.transfer_text);
    const float w = ImGui::CalcTextSize(transfer.c_str()).x;
    ImGui::PopFont();
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - w));
    label(state, transfer, TextSize::Small, text_dark);
    space(4 - ImGui::GetStyle().ItemSpacing.y);
    const float value = std::clamp(app.progress, 0.0f, 1.0f);
    const std::string percent = std::to_string(static_cast<int>(std::lround(value * 100))) + "%";
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, accent);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(226, 232, 240));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushFont(font(state, TextSize::Section));
    ImGui::ProgressBar(value, ImVec2(-1, 14), percent.c_str());
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  ImGui::EndChild();

  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

// The dialog layer. The connection and network dialogs arrive with their operations.
void draw_dialogs(SetupApp& app, WindowState& state) {
  if (std::holds_alternative<dialog::None>(app.dialog)) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushFont(font(state, TextSize::Body));
  ImGui::Begin("##dialog", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  if (auto* failed = std::get_if<StepFailed>(&app.dialog)) {
    ImGui::TextUnformatted(("Error at '" + failed->step + "'").c_str());
    ImGui::TextUnformatted(failed->error.c_str());
    std::optional<bool> answer;
    if (themed_button(show(state, labels::continue_next_step), ImVec2(0, 0), ButtonLook{}))
      answer = true;
    ImGui::SameLine();
    if (themed_button(show(state, labels::stop_installation), ImVec2(0, 0), ButtonLook{}))
      answer = false;
    if (answer) {
      std::move(failed->reply).send(*answer);
      app.dialog = dialog::None{};
    }
  } else {
    ImGui::TextUnformatted("This operation is not available in this build.");
    if (themed_button(std::string(labels::close), ImVec2(0, 0), ButtonLook{}))
      app.dialog = dialog::None{};
  }
  ImGui::End();
  ImGui::PopFont();
}

}  // namespace

std::string menu_label(Operation operation, OperationResult result) {
  std::string text(operation_labels[static_cast<std::size_t>(operation)]);
  if (result == OperationResult::Succeeded) text += labels::succeeded_mark;
  if (result == OperationResult::Failed) text += labels::failed_mark;
  return text;
}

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
  c[ImGuiCol_Text] = text_dark;
  c[ImGuiCol_WindowBg] = rgb(243, 246, 249);
  c[ImGuiCol_PopupBg] = rgb(243, 246, 249);
  c[ImGuiCol_Border] = border_grey;
  c[ImGuiCol_FrameBg] = white;
  c[ImGuiCol_FrameBgHovered] = rgb(232, 244, 253);
  c[ImGuiCol_FrameBgActive] = accent;
  c[ImGuiCol_Button] = rgb(248, 250, 252);
  c[ImGuiCol_ButtonHovered] = rgb(232, 244, 253);
  c[ImGuiCol_ButtonActive] = accent;
  c[ImGuiCol_Header] = accent;
  c[ImGuiCol_HeaderHovered] = rgb(232, 244, 253);
  c[ImGuiCol_HeaderActive] = accent;
  c[ImGuiCol_TextSelectedBg] = accent;
  c[ImGuiCol_Separator] = border_grey;
}

bool update(SetupApp& app, WindowState& state) {
  const bool again = app.drain_events();
  const float header_height =
      10 + font(state, TextSize::Title)->FontSize + 5 + font(state, TextSize::Small)->FontSize + 10;
  ImGui::PushFont(font(state, TextSize::Body));
  draw_header(app, state, std::max(20.0f, header_height));
  draw_menu_panel(app, state, header_height);
  draw_central_panel(app, state, header_height);
  draw_dialogs(app, state);
  ImGui::PopFont();
  return again;
}

}  // namespace deskforge::ui
