// The dialog layer: the dimming overlay and the one dialog `SetupApp::dialog` names.
#pragma once

#include "app/main_window.h"
#include "app/setup_app.h"

namespace deskforge::ui {

// Draws the overlay and the current dialog; does nothing when no dialog is open.
void draw_dialogs(SetupApp& app, WindowState& state);

}  // namespace deskforge::ui
