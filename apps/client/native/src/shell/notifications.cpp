// Desktop notifications over D-Bus (org.freedesktop.Notifications), with GIO's D-Bus client.
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "app/config.h"
#include "app/errors.h"
#include "shell/plugins.h"

namespace lumafern::shell::notifications {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Takes ownership of the error and frees it, so the message is copied out first. A null error or
// message gives a general text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// The session bus, or nullptr with `error` set.
GDBusConnection* session_bus(std::string& error) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) error = take_message(err);
  return bus;
}

// Blocks until the reply or the timeout. The service name is passed twice because the interface
// has the same name. A reply of another type than the one in reply counts as an error. The caller
// must unref the result; a floating params is consumed by the call.
GVariant* call(GDBusConnection* bus, const char* method, GVariant* params, const char* reply,
               int timeout_ms, std::string& error) {
  GError* err = nullptr;
  GVariant* result = g_dbus_connection_call_sync(bus, kService, kPath, kService, method, params,
                                                 G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
                                                 timeout_ms, nullptr, &err);
  if (!result) error = take_message(err);
  return result;
}

}  // namespace

bool service_available() {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return false;
  GVariant* info = call(bus, "GetServerInformation", nullptr, "(ssss)", 2000, error);
  // Drops only the reference that session_bus() obtained; the reply does not depend on it.
  g_object_unref(bus);
  if (!info) return false;
  g_variant_unref(info);
  return true;
}

void show(const std::string& title, const std::string& body) {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) fail("failed to show notification: {}", error);
  // Stays empty, so the notification offers no buttons; the signature of Notify still requires the
  // array.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(config::kAppIdentifier));
  // The values must match the type string one by one. Id 0 asks for a new notification instead of
  // replacing one, and -1 leaves the display time to the service. Both builders are consumed here.
  GVariant* params = g_variant_new("(susssasa{sv}i)", config::kProductName, 0u, "lumafern",
                                   title.c_str(), body.c_str(), &actions, &hints, -1);
  GVariant* result = call(bus, "Notify", params, "(u)", 5000, error);
  g_object_unref(bus);
  if (!result) fail("failed to show notification: {}", error);
  g_variant_unref(result);
}

}  // namespace lumafern::shell::notifications
