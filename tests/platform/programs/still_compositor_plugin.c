/* A compositor plugin for the private headless GNOME compositor of the tests: windows appear,
 * go and change size at once, without the default plugin's animations. Its map animation zooms
 * a new window about the screen's centre for about 0.2 s, and the compositor delivers pointer
 * events in that time in the animated window's coordinates, so a test that placed a window and
 * then pointed at it measured the animation instead of the host. The default plugin does not
 * follow the desktop's "enable-animations" setting, so it cannot be switched off there.
 *
 * Every effect hook is left out: the compositor then shows each change as it happens. The stage
 * shows a plain dark background of its own, where the default plugin draws one per monitor. As a
 * session's shell does, the plugin gives the keyboard the layout the system's locale service
 * names (the tests serve one on the compositor's system bus); without one it keeps the default. */
#include <gio/gio.h>
#include <meta/compositor-mutter.h>
#include <meta/display.h>
#include <meta/meta-backend.h>
#include <meta/meta-context.h>
#include <meta/meta-plugin.h>

#define TAMBERLYN_TYPE_STILL_PLUGIN (tamberlyn_still_plugin_get_type())

typedef struct {
  MetaPlugin parent;
} TamberlynStillPlugin;

typedef struct {
  MetaPluginClass parent_class;
} TamberlynStillPluginClass;

META_PLUGIN_DECLARE(TamberlynStillPlugin, tamberlyn_still_plugin)

static void set_keymap_from_locale(MetaBackend *backend) {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
  if (!bus)
    return;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.locale1", "/org/freedesktop/locale1",
      "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.freedesktop.locale1"),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, NULL, NULL);
  if (reply) {
    GVariant *properties = g_variant_get_child_value(reply, 0);
    const char *layout = NULL, *variant = NULL, *options = NULL;
    if (g_variant_lookup(properties, "X11Layout", "&s", &layout) && layout && *layout) {
      if (!g_variant_lookup(properties, "X11Variant", "&s", &variant))
        variant = "";
      if (!g_variant_lookup(properties, "X11Options", "&s", &options))
        options = "";
      meta_backend_set_keymap(backend, layout, variant, options);
    }
    g_variant_unref(properties);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
}

static void start(MetaPlugin *plugin) {
  MetaDisplay *display = meta_plugin_get_display(plugin);
  set_keymap_from_locale(meta_context_get_backend(meta_display_get_context(display)));
  ClutterActor *stage = meta_get_stage_for_display(display);
  /* Dark, as a desktop's background, so a pointer drawn over it stands out; under the windows
   * and as large as the stage. */
  const ClutterColor colour = {0x2e, 0x34, 0x40, 0xff};
  ClutterActor *background = clutter_actor_new();
  clutter_actor_set_background_color(background, &colour);
  clutter_actor_add_constraint(background, clutter_bind_constraint_new(stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_insert_child_below(stage, background, meta_get_window_group_for_display(display));
  clutter_actor_show(background);
  clutter_actor_show(stage);
}

static void tamberlyn_still_plugin_class_init(TamberlynStillPluginClass *klass) {
  META_PLUGIN_CLASS(klass)->start = start;
}

static void tamberlyn_still_plugin_init(TamberlynStillPlugin *self) { (void)self; }
