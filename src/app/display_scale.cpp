#include "app/display_scale.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cmath>

namespace deskforge::ui {

float window_content_scale(GLFWwindow* window) {
  float x = 1.0f, y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  // Windows reports whole percentages (1.25, 1.5, ...); anything odd counts as unscaled.
  return std::isfinite(x) && x >= 0.5f && x <= 8.0f ? x : 1.0f;
}

void use_logical_points(ImGuiIO& io, float scale) {
  if (scale == 1.0f) return;
  io.DisplaySize.x /= scale;
  io.DisplaySize.y /= scale;
  io.DisplayFramebufferScale.x *= scale;
  io.DisplayFramebufferScale.y *= scale;
  if (ImGui::IsMousePosValid(&io.MousePos)) {
    io.MousePos.x /= scale;
    io.MousePos.y /= scale;
  }
}

}  // namespace deskforge::ui
