/*
 * Asks EGL which renderer it gives when no window system is involved, by briefly opening Mesa's
 * surfaceless platform display. The entry point checks the client extensions, initialises the
 * display and hands it to a helper, which makes a bare GLES context and reads one string from it.
 * A step that fails ends in nullopt, and a display that was initialised is terminated whether or
 * not a string was found.
 */
#include "desktop/gtk/software_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string_view>

namespace zuvo::desktop {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;

// Compares whole space-separated words, so "EGL_KHR_image" is not found in a list that holds only
// "EGL_KHR_image_base". A null list, which eglQueryString gives on failure, counts as holding
// nothing.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  for (std::string_view rest(list); !rest.empty();) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// The renderer of a GLES context made current without a surface.
std::optional<std::string> renderer_on(EGLDisplay display) {
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_no_config_context") ||
      !has_extension(extensions, "EGL_KHR_surfaceless_context") || !eglBindAPI(EGL_OPENGL_ES_API))
    return std::nullopt;
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // Passing no config is what EGL_KHR_no_config_context permits; binding without surfaces below
  // rests on EGL_KHR_surfaceless_context.
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  std::optional<std::string> renderer;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    using GetString = const unsigned char* (*)(unsigned);
    if (auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString")))
      if (const unsigned char* text = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(text);
    // Unbound first, since EGL puts off destroying a context that is still current.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

std::optional<std::string> default_gl_renderer() {
  // Core functions through eglGetProcAddress need the client extension
  // that allows it; then no GL library is linked for one string.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_MESA_platform_surfaceless") || !has_extension(client, "EGL_EXT_platform_base") ||
      !has_extension(client, "EGL_KHR_client_get_all_proc_addresses"))
    return std::nullopt;
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_display) return std::nullopt;
  EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
    eglReleaseThread();
    return std::nullopt;
  }
  std::optional<std::string> renderer = renderer_on(display);
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace zuvo::desktop
