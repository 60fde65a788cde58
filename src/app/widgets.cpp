/*
 * Drawing helpers for the window's text, buttons and framed areas on top of Dear ImGui, plus a
 * keyboard tab order kept in the window state. Fonts come from `state.fonts` when it is loaded;
 * otherwise the toolkit's current font is used. At the start of a frame, `begin_tab_order` turns
 * the stops drawn last frame into the ring and, on Tab, picks the next target. Each enabled
 * `tab_stop` of the current frame, including the one in every `themed_button`, is recorded and
 * takes focus when it matches that target.
 */
#include "app/widgets.h"

#include <imgui_internal.h>

#include <algorithm>

namespace deskforge::ui {

float font_size(const WindowState& state, TextSize size) {
  // Fonts are rasterised at the display scale and drawn at its inverse.
  return font(state, size)->FontSize * ImGui::GetIO().FontGlobalScale;
}

// The size selects an index into the loaded font arrays; asking for bold when no bold font is
// loaded gives the proportional one.
ImFont* font(const WindowState& state, TextSize size, bool strong) {
  if (!state.fonts) return ImGui::GetFont();
  const int i = static_cast<int>(size);
  ImFont* bold = state.fonts->bold[i];
  return strong && bold ? bold : state.fonts->proportional[i];
}

ImFont* mono(const WindowState& state, bool strong) {
  if (!state.fonts) return ImGui::GetFont();
  return strong && state.fonts->monospace_bold ? state.fonts->monospace_bold
                                               : state.fonts->monospace;
}

// Without loaded fonts the text is returned unchanged.
std::string show(const WindowState& state, std::string_view text) {
  return state.fonts ? shown(*state.fonts, text) : std::string(text);
}

void label(const WindowState& state, std::string_view text, TextSize size, ImVec4 colour,
           bool strong) {
  ImGui::PushFont(font(state, size, strong));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(show(state, text).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The button is at least `min_size` and at least the text plus padding on both sides; for example,
// text 80 wide with padding 6 and a minimum of 60 gives a width of 92.
bool themed_button(WindowState& state, const std::string& text, ImVec2 min_size,
                   const ButtonLook& look, bool enabled) {
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(std::max(min_size.x, text_size.x + style.FramePadding.x * 2),
                    std::max(min_size.y, text_size.y + style.FramePadding.y * 2));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The toolkit keeps one text and border colour for all states, so the state is read from
  // the mouse before drawing.
  const bool hovered = enabled && ImGui::IsWindowHovered() &&
                       ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  const bool pressed = hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left);

  // Only colours the look leaves unset follow the mouse: pressed gives white text, hovered gives
  // accent. A set fill is also used for hover and press, so it never changes.
  ImVec4 text_colour = look.text.value_or(colour::text_dark);
  if (!look.text && pressed) text_colour = colour::white;
  if (!look.text && hovered && !pressed) text_colour = colour::accent;
  const ImVec4 fill = look.fill.value_or(colour::button_fill);
  const ImVec4 hovered_fill = look.fill ? fill : colour::hover_fill;
  const ImVec4 pressed_fill = look.fill ? fill : colour::accent;
  ImVec4 border = look.border.value_or(colour::border_grey);
  if (!look.border && pressed) border = colour::black;
  if (!look.border && hovered && !pressed) border = colour::accent;

  ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered_fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, pressed_fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, look.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look.borderless ? 0.0f : 1.0f);
  // The stop is registered before the button so that `SetKeyboardFocusHere` applies to the button,
  // whose ID comes from the same label.
  tab_stop(state, text.c_str(), enabled);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(text.c_str(), size);
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Buttons with the same text share one entry, and the last one drawn wins.
  state.item_rects[text] = {min.x, min.y, max.x, max.y};
  // A click on a disabled button never counts.
  return clicked && enabled;
}

bool begin_frame(const char* id, ImVec2 size, ImVec4 fill, ImVec4 border, float rounding,
                 ImVec2 margin, float border_width) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, border_width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  // The pushed styles are popped right after creation because the child takes its look when it
  // begins.
  const bool open = ImGui::BeginChild(id, size, true, ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  return open;
}

bool key_pressed(ImGuiKey key) {
  // Repeats are off, so a held key counts once.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

void begin_tab_order(WindowState& state) {
  TabOrder& order = state.tab_order;
  order.ring.swap(order.drawing);
  order.drawing.clear();
  order.target = 0;
  const ImGuiIO& io = ImGui::GetIO();
  // Tab is ignored when keyboard navigation is off, while Ctrl or Alt is held, or when no stops
  // were drawn last frame.
  if (!(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) || io.KeyCtrl || io.KeyAlt) return;
  if (order.ring.empty() || !ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) return;
  // A focus the user cannot see (the mouse was used last) counts as none.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const unsigned focused = g.NavDisableHighlight && g.ActiveId == 0 ? 0 : ImGui::GetFocusID();
  const auto at = std::find(order.ring.begin(), order.ring.end(), focused);
  const std::size_t n = order.ring.size();
  // With no visible focus, or a focus outside the ring, Tab goes to the first stop and Shift+Tab
  // goes to the last. With four stops and focus on the first, Shift+Tab gives (0+4-1)%4 = 3.
  std::size_t next = io.KeyShift ? n - 1 : 0;
  if (at != order.ring.end()) {
    const auto i = static_cast<std::size_t>(at - order.ring.begin());
    next = io.KeyShift ? (i + n - 1) % n : (i + 1) % n;
  }
  // The ring holds last frame's IDs, so the target is matched against this frame's `tab_stop`
  // calls.
  order.target = order.ring[next];
}

void restart_tab_order(WindowState& state) {
  // Stops recorded so far this frame are dropped, so only those drawn afterwards form the next
  // ring.
  state.tab_order.drawing.clear();
}

void tab_stop(WindowState& state, const char* label, bool enabled) {
  // Disabled items are left out of the ring, so Tab never lands on them.
  if (!enabled) return;
  TabOrder& order = state.tab_order;
  const ImGuiID id = ImGui::GetID(label);
  order.drawing.push_back(id);
  if (id == order.target) {
    ImGui::SetKeyboardFocusHere();
    // The target is cleared so focus is moved only once.
    order.target = 0;
  }
}

void space(float y) {
  ImGui::Dummy(ImVec2(0, y));
}

}  // namespace deskforge::ui
