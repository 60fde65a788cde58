/*
 * Clamps the platform's content scale to a usable value, caps the font raster scale at 3, and
 * rescales each frame's pixel display size and mouse position into points.
 */
#include "app/display_scale.h"

#include <imgui.h>

#include <cmath>

namespace deskforge::ui {

float usable_scale(float reported) {
  // Windows reports whole percentages (1.25, 1.5, ...); anything odd counts as unscaled.
  return std::isfinite(reported) && reported >= 0.5f && reported <= 8.0f ? reported : 1.0f;
}

float font_raster_scale(float scale) {
  return scale < 3.0f ? scale : 3.0f;
}

void use_logical_points(ImGuiIO& io, float scale) {
  if (scale == 1.0f) return;
  io.DisplaySize.x /= scale;
  io.DisplaySize.y /= scale;
  io.DisplayFramebufferScale.x *= scale;
  io.DisplayFramebufferScale.y *= scale;
  // An invalid mouse position is left unscaled.
  if (ImGui::IsMousePosValid(&io.MousePos)) {
    io.MousePos.x /= scale;
    io.MousePos.y /= scale;
  }
}

}  // namespace deskforge::ui
