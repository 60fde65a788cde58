// The window is laid out in logical points (920 × 515 at any scale): the monitor's content scale
// turns them into pixels. Fonts are rasterised at the scaled size and drawn at 1/scale, so the
// text stays sharp; the renderer's framebuffer scale enlarges everything else.
#pragma once

struct ImGuiIO;

namespace deskforge::ui {

// The content scale the platform reports for the window's monitor, as used: 1 when it is
// missing or out of all reason.
float usable_scale(float reported);

// The scale the fonts are rasterised at: the display's, up to 300 %. Beyond that the glyph
// atlas would outgrow the texture sizes graphics drivers allow; the text is then enlarged
// from 300 % glyphs.
float font_raster_scale(float scale);

// After the platform back end has filled in a frame's display size and mouse position in
// pixels: the same in logical points, with `scale` moved into the framebuffer scale.
void use_logical_points(ImGuiIO& io, float scale);

}  // namespace deskforge::ui
