// Program entry: with arguments, runs one operation unattended and exits; without, opens the
// window, builds the fonts and theme, creates the application object and runs the frame loop
// until the window closes.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/display_scale.h"
#include "app/fonts.h"
#include "app/labels.h"
#include "app/main_window.h"
#include "app/setup_app.h"
#include "app/unattended.h"
#include "platform/platform.h"
#include "window_icon.h"

namespace {

constexpr const char* window_title = "Norvex Marenza - HQR - Norvex Deskforge";
// The most frames a second while an operation runs: enough for the progress line, and little
// of a core where the frames are drawn in software (a frame of the window takes some 8 ms of
// a core under Xvfb).
constexpr double busy_frame_rate = 10.0;

// A key went down or up since the last frame (the toolkit's back end passes its key events on
// to ours). Such a frame is not held back: the toolkit reads a key's state once a frame, and a
// short press released before the next frame would go unseen.
bool key_changed = false;

void note_key(GLFWwindow*, int, int, int, int) {
  key_changed = true;
}

void set_window_icon(GLFWwindow* window) {
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(
      deskforge::window_icon_png, sizeof deskforge::window_icon_png, &width, &height, &channels, 4);
  if (!pixels) return;  // no icon of our own; nothing to report
  GLFWimage image{width, height, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

// The GL calls of the frame loop, reached through GLFW's loader (glfwGetProcAddress; on Windows
// wglGetProcAddress, else the opengl32.dll GLFW loaded at run time), as Dear ImGui's OpenGL3 back
// end loads its own GL functions (1.86: from opengl32.dll, with LoadLibrary). So the program does
// not import the GL library, which Windows would look for in the program's folder before main.
struct FrameGl {
  decltype(&glViewport) viewport = nullptr;
  decltype(&glClearColor) clear_color = nullptr;
  decltype(&glClear) clear = nullptr;
};

// Needs the window's context current; nullopt when a function is missing.
std::optional<FrameGl> load_frame_gl() {
  FrameGl gl;
  gl.viewport = reinterpret_cast<decltype(gl.viewport)>(glfwGetProcAddress("glViewport"));
  gl.clear_color = reinterpret_cast<decltype(gl.clear_color)>(glfwGetProcAddress("glClearColor"));
  gl.clear = reinterpret_cast<decltype(gl.clear)>(glfwGetProcAddress("glClear"));
  if (!gl.viewport || !gl.clear_color || !gl.clear) return std::nullopt;
  return gl;
}

float content_scale(GLFWwindow* window) {
  float x = 1.0f, y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return deskforge::ui::usable_scale(x);
}

// The window, hidden until start-up has finished, with its GL context current; nullptr when
// GLFW or the GL functions are not there.
GLFWwindow* open_window() {
  if (!glfwInit()) return nullptr;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // The size is in logical points: the window opens at the monitor's scale and follows it when
  // moved to a monitor of another scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(920, 515, window_title, nullptr, nullptr);
  if (!window) return nullptr;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  set_window_icon(window);
  return window;
}

// The fonts rasterised for the display scale `scale`, drawn back at logical size.
deskforge::ui::FontSet rasterise_fonts(ImGuiIO& io, const deskforge::ui::FontFiles& files,
                                       float scale) {
  using namespace deskforge;
  const float raster_scale = ui::font_raster_scale(scale);
  ui::FontSet fonts = ui::build_fonts(*io.Fonts, files, labels::all(), raster_scale);
  io.FontGlobalScale = 1.0f / raster_scale;
  return fonts;
}

// One frame: fonts anew when the window has moved to a monitor of another scale, then the
// window's contents. Returns whether an operation runs.
bool draw_frame(GLFWwindow* window, const FrameGl& gl, deskforge::SetupApp& app,
                deskforge::ui::WindowState& state, const deskforge::ui::FontFiles& font_files,
                deskforge::ui::FontSet& fonts, float& scale) {
  using namespace deskforge;
  ImGuiIO& io = ImGui::GetIO();
  if (const float now = content_scale(window); now != scale) {
    scale = now;
    io.Fonts->Clear();
    fonts = rasterise_fonts(io, font_files, scale);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ui::use_logical_points(io, scale);
  ImGui::NewFrame();
  const bool continuous = ui::update(app, state);
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  gl.viewport(0, 0, width, height);
  gl.clear_color(243 / 255.0f, 246 / 255.0f, 249 / 255.0f, 1.0f);
  gl.clear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  return continuous;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace deskforge;
  // Before anything can load a library: later loads come from the system folder only.
  platform::restrict_library_search();
  if (argc > 1) {
    // No window at all: deployment tools start the program this way.
    const int code = run_unattended(argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  GLFWwindow* window = open_window();
  const std::optional<FrameGl> gl = window ? load_frame_gl() : std::nullopt;
  if (!gl) {
    glfwTerminate();
    return 1;
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  ui::configure_io(io);

  // 1-2: fonts, theme and spacing.
  const ui::FontFiles font_files = ui::find_font_files();
  float scale = content_scale(window);
  ui::FontSet fonts = rasterise_fonts(io, font_files, scale);
  ui::apply_theme();
  glfwSetKeyCallback(window, note_key);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  // 3-12: channel, runtime, administrator check, texts, adapters, start-up log lines and job.
  std::unique_ptr<SetupApp> app;
  try {
    app = std::make_unique<SetupApp>(AppEnvironment{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: the async runtime cannot be created: %s\n", e.what());
    return 1;
  }

  // Every event sent wakes the frame loop: a line from a background job shows at once.
  app->events_rx.set_wake([] { glfwPostEmptyEvent(); });
  glfwShowWindow(window);

  ui::WindowState state;
  state.fonts = &fonts;
  bool busy = false;
  int settle_frames = 3;  // a few frames after input so hover and press states catch up
  double last_frame = 0.0;
  while (!glfwWindowShouldClose(window)) {
    if (settle_frames > 0) {
      glfwPollEvents();
      --settle_frames;
    } else if (state.close_requested) {
      glfwWaitEventsTimeout(0.05);  // Close & Launch's job is still cleaning up and starting
    } else {
      glfwWaitEvents();
      settle_frames = 3;
    }
    // While an operation runs its events come in bursts: at most `busy_frame_rate` frames a
    // second, the rest of a frame's time spent waiting, unless a key is pressed or released.
    if (busy) {
      for (double left;
           !key_changed && (left = last_frame + 1.0 / busy_frame_rate - glfwGetTime()) > 0;) {
        glfwWaitEventsTimeout(left);
      }
    }
    key_changed = false;
    last_frame = glfwGetTime();
    busy = draw_frame(window, *gl, *app, state, font_files, fonts, scale);
    // The window closes once the clean-up is done and the agent desktop started.
    if (state.close_requested && app->launch_finished()) {
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
  }
  app->events_rx.set_wake({});

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  // Running jobs are not waited for: the process ends without joining the runtime's threads.
  // Close & Launch's job and the log lines still on their way are finished first.
  app->finish();
  std::fflush(nullptr);
  std::_Exit(0);
}
