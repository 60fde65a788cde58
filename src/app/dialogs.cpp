#include "app/dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <array>
#include <cfloat>
#include <optional>
#include <utility>

#include "app/labels.h"
#include "app/widgets.h"

namespace deskforge::ui {

namespace {

struct DialogForm {
  const char* id;  // each dialog its own window: a dialog that replaces another appears anew
  std::string_view title;
  float width;
  float border_width;
  ImVec4 border;
  ImVec4 title_colour;
};

// Keeps the current window in front of the panels; an open drop-down list stays above it.
void bring_to_front() {
  if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
    return;
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

// Paints the whole window black at 110/255 between the panels and the dialog. It takes no
// input and allocates no space: the panels beneath stay usable.
void draw_overlay() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##dim", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  // The window's own clip rectangle stops short of its left and right edges.
  const ImVec2 max(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(viewport->Pos, max, false);
  draw->AddRectFilled(viewport->Pos, max, IM_COL32(0, 0, 0, 110));
  draw->PopClipRect();
  bring_to_front();
  ImGui::End();
  ImGui::PopStyleVar();
}

// The common window form: centred, fixed, in front, white with rounding 10 and margin 16,
// its title at size 14, strong. Tab stays within the dialog. Pair with end_dialog().
void begin_dialog(WindowState& state, const DialogForm& form) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(form.width, 0), ImVec2(form.width, FLT_MAX));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::white);
  ImGui::PushStyleColor(ImGuiCol_Border, form.border);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, form.border_width);
  ImGui::Begin(form.id, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollbar);
  bring_to_front();
  restart_tab_order(state);
  label(state, form.title, TextSize::DialogTitle, form.title_colour, /*strong=*/true);
}

void end_dialog() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

ButtonLook coloured(ImVec4 fill) {
  return ButtonLook{colour::white, fill, std::nullopt};
}

// A framed block as wide as the window whose height follows its content: the content is laid
// out first and the frame is painted beneath it.
template <typename Body>
void framed_block(ImVec4 fill, std::optional<ImVec4> border, float margin, Body body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + margin);
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, end, ImGui::GetColorU32(fill), 6.0f);
  if (border) draw->AddRect(start, end, ImGui::GetColorU32(*border), 6.0f);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  ImGui::Dummy(ImVec2(width, 0));
}

// The toolkit's group frame: light fill, thin border, rounding 6, margin 6.
template <typename Body>
void group(Body body) {
  framed_block(colour::button_fill, colour::border_grey, 6.0f, body);
}

void draw_step_failed(SetupApp& app, WindowState& state, const StepFailed& failed) {
  // Enter answers nothing here: neither answer is safe to give by accident. Tab and Space work
  // on the two buttons.
  begin_dialog(state, {"##step_failed", labels::step_failed_title, 400, 1.5f, colour::error_red,
                       colour::error_red});
  label(state, "Component: " + failed.step, TextSize::Status, colour::text_dark, /*strong=*/true);
  space(6 - ImGui::GetStyle().ItemSpacing.y);
  // The error box: fill, rounding 6, margin 10, as high as its text.
  framed_block(colour::error_fill, std::nullopt, 10.0f,
               [&] { label(state, failed.error, TextSize::Small, colour::error_red); });
  space(10 - ImGui::GetStyle().ItemSpacing.y);

  ImGui::PushTextWrapPos(0.0f);
  label(state,
        "Do you want to skip this package and continue with the remaining steps, or terminate the "
        "installation?",
        TextSize::Question, colour::section_grey);
  ImGui::PopTextWrapPos();
  space(12 - ImGui::GetStyle().ItemSpacing.y);

  std::optional<FailureDecision> answer;
  if (themed_button(state, show(state, labels::continue_next_step), ImVec2(175, 32),
                    coloured(colour::accent)))
    answer = FailureDecision::Continue;
  ImGui::SameLine();
  if (themed_button(state, show(state, labels::stop_installation), ImVec2(165, 32),
                    coloured(colour::error_red)))
    answer = FailureDecision::Stop;
  end_dialog();
  // The answer goes back once the window is drawn; the dialog is gone from the next frame.
  if (answer) app.answer_step_failure(*answer);
}

void draw_connection_setup(SetupApp& app, WindowState& state) {
  begin_dialog(state, {"##connection", labels::connection_title, 340, 1.0f, colour::border_grey,
                       colour::text_dark});
  label(state, "Pseudo City Code (PCC):", TextSize::Body, colour::text_dark, /*strong=*/true);
  // The codes can be typed at once: the first field takes the keys when the dialog opens.
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(-FLT_MIN);
  tab_stop(state, "##pcc");
  ImGui::InputTextWithHint("##pcc", "e.g. 38XX", &app.pcc_input);
  space(6 - ImGui::GetStyle().ItemSpacing.y);
  label(state, "Client Identifier (CID):", TextSize::Body, colour::text_dark, /*strong=*/true);
  ImGui::SetNextItemWidth(-FLT_MIN);
  tab_stop(state, "##cid");
  ImGui::InputTextWithHint("##cid", "e.g. 123456", &app.cid_input);
  space(12 - ImGui::GetStyle().ItemSpacing.y);

  const bool confirm = themed_button(state, show(state, labels::confirm_and_start), ImVec2(140, 30),
                                     coloured(colour::accent), app.can_start_from_dialog());
  ImGui::SameLine();
  const bool cancel = themed_button(state, std::string(labels::cancel), ImVec2(80, 30), {});
  end_dialog();
  // Enter confirms as the button does.
  if (confirm || key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) {
    app.confirm_connection();
  } else if (cancel) {
    app.dialog = dialog::None{};
  }
}

template <typename Choice, std::size_t N>
void radio_choices(const WindowState& state,
                   const std::array<std::pair<Choice, std::string_view>, N>& choices,
                   Choice& bound) {
  for (const auto& [value, text] : choices) {
    if (ImGui::RadioButton(show(state, text).c_str(), bound == value)) bound = value;
  }
}

// The adapter drop-down box. Labels of the toolkit end at "##" (the start of an id), and an
// adapter name may hold one: the names are drawn as plain text beside hidden labels.
void adapter_box(SetupApp& app, WindowState& state) {
  ImGui::SetNextItemWidth(270);
  tab_stop(state, "##adapter");
  if (ImGui::BeginCombo("##adapter", "", ImGuiComboFlags_CustomPreview)) {
    for (std::size_t i = 0; i < app.adapters.size(); ++i) {
      const bool selected = i == app.selected_adapter;
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable("##name", selected)) app.selected_adapter = static_cast<unsigned>(i);
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::SameLine(0, 0);
      ImGui::TextUnformatted(show(state, app.adapters[i]).c_str());
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  if (ImGui::BeginComboPreview()) {
    const bool valid = app.selected_adapter < app.adapters.size();
    ImGui::TextUnformatted(
        show(state, valid ? app.adapters[app.selected_adapter] : "No NIC found!").c_str());
    ImGui::EndComboPreview();
  }
}

void draw_network_optimizer(SetupApp& app, WindowState& state) {
  begin_dialog(state, {"##network", labels::network_title, 480, 1.0f, colour::border_grey,
                       colour::text_dark});
  const float gap = ImGui::GetStyle().ItemSpacing.y;

  group([&] {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Network Adapter (NIC):");
    ImGui::SameLine();
    adapter_box(app, state);
  });
  space(6 - gap);
  group([&] {
    label(state, "NIC Performance Profile", TextSize::Body, colour::accent);
    space(2 - gap);
    radio_choices(state, labels::nic_profiles, app.nic_profile);
  });
  space(6 - gap);
  group([&] {
    label(state, "DNS Resolver Preset", TextSize::Body, colour::accent);
    space(2 - gap);
    radio_choices(state, labels::dns_presets, app.dns_preset);
  });
  space(12 - gap);

  const bool apply = themed_button(state, show(state, labels::apply_optimization), ImVec2(165, 32),
                                   coloured(colour::accent), app.can_start_from_dialog());
  ImGui::SameLine();
  const bool restore = themed_button(state, show(state, labels::restore_saved_settings),
                                     ImVec2(180, 32), {}, app.can_restore_network());
  ImGui::SameLine();
  const bool cancel = themed_button(state, std::string(labels::cancel), ImVec2(85, 32), {});
  end_dialog();
  if (apply) {
    app.apply_network_optimization();
  } else if (restore) {
    app.restore_network_settings();
  } else if (cancel) {
    app.dialog = dialog::None{};
  }
}

}  // namespace

void draw_dialogs(SetupApp& app, WindowState& state) {
  const bool list_was_open = std::exchange(state.list_was_open, false);
  if (std::holds_alternative<dialog::None>(app.dialog)) return;
  // Escape cancels the connection and network dialogs, before they are drawn: a text field
  // drawn active would take the key and undo its edit. An open drop-down list takes it first.
  if (!std::holds_alternative<StepFailed>(app.dialog) && !list_was_open &&
      key_pressed(ImGuiKey_Escape)) {
    app.dialog = dialog::None{};
    return;
  }
  draw_overlay();
  ImGui::PushFont(font(state, TextSize::Body));
  if (const auto* failed = std::get_if<StepFailed>(&app.dialog)) {
    draw_step_failed(app, state, *failed);
  } else if (std::holds_alternative<dialog::ConnectionSetup>(app.dialog)) {
    draw_connection_setup(app, state);
  } else {
    draw_network_optimizer(app, state);
  }
  ImGui::PopFont();
  state.list_was_open =
      ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
}

}  // namespace deskforge::ui
