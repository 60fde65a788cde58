// The window is laid out in logical points (920 × 515 at any scale): the monitor's content scale
// turns them into pixels. Fonts are rasterised at the scaled size and drawn at 1/scale, so the
// text stays sharp; the renderer's framebuffer scale enlarges everything else.
#pragma once

struct GLFWwindow;
struct ImGuiIO;

namespace deskforge::ui {

// The content scale of the monitor the window is on (1 when unknown).
float window_content_scale(GLFWwindow* window);

// After the platform back end has filled in a frame's display size and mouse position in
// pixels: the same in logical points, with `scale` moved into the framebuffer scale.
void use_logical_points(ImGuiIO& io, float scale);

}  // namespace deskforge::ui
