// Sanitized builds only. Qt's Wayland client loads the graphics driver through EGL even when the
// windows draw in software, and the driver is unloaded again before the process exits. What the
// driver's own globals still hold at exit then shows to the leak checker as "<unknown module>",
// a report no suppression by library name can match, so a run fails or passes depending on the
// machine's graphics driver. Graphics libraries are kept mapped instead (RTLD_NODELETE), so the
// leak checker still sees them at exit and names them. The host's own behaviour is unchanged:
// the library is closed as before, it just is not taken out of the address space.
#include <dlfcn.h>
#include <link.h>
#include <string_view>

namespace {

bool isGraphicsLibrary(std::string_view path) {
  for (const std::string_view part :
       {"/dri/", "/libEGL", "/libGLX", "/libGL.", "/libGLES", "/libglapi", "/libgallium", "/libgbm",
        "/libwayland-egl", "/libvulkan", "/libqwayland-egl", "/libxcb-glx"})
    if (path.find(part) != std::string_view::npos)
      return true;
  return false;
}

} // namespace

// Every dlclose of the process comes here first (the executable exports it); the sanitizer's own
// interception and the C library's dlclose follow as before.
extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  static const auto next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "dlclose"));
  link_map* library = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &library) == 0 && library && library->l_name &&
      isGraphicsLibrary(library->l_name))
    (void)::dlopen(library->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  return next ? next(handle) : -1;
}
