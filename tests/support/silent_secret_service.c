/* A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus,
 * so clients find it there, and drops every method call addressed to it, so each of their
 * calls waits for a reply that never comes. Prints "ready" once it owns the name, then
 * runs until killed.
 *
 * Built by the end-to-end tests: cc silent_secret_service.c $(pkg-config --cflags --libs gio-2.0) */

#include <gio/gio.h>
#include <stdio.h>

static GDBusMessage* drop_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
  (void)connection;
  (void)data;
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    /* The filter runs in GDBus's worker thread; one whole line per call. */
    printf("call %s.%s\n", g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "",
           g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "");
    fflush(stdout);
    g_object_unref(message);
    return NULL; /* no reply, not even an error */
  }
  return message;
}

int main(void) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, NULL, NULL);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
  if (reply == NULL) {
    fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* PRIMARY_OWNER */) {
    fprintf(stderr, "the name has another owner\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
