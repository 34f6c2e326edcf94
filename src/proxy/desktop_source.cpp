#include <gio/gio.h>

#include <memory>

#include "proxy/system_proxy.hpp"

namespace qel::proxy {

namespace {

constexpr const char* schema_id = "org.gnome.system.proxy";

struct Unref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
  void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
  void operator()(GSettings* s) const { g_object_unref(s); }
};

// Reading a key that the schema lacks, or with another type, aborts the process in GSettings,
// so each key is checked against the installed schema first.
bool has_key_of_type(GSettingsSchema* schema, const char* key, const char* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  std::unique_ptr<GSettingsSchemaKey, Unref> k(g_settings_schema_get_key(schema, key));
  return g_variant_type_equal(g_settings_schema_key_get_value_type(k.get()), G_VARIANT_TYPE(type));
}

}  // namespace

void read_desktop_settings(SystemProxy& proxy) {
  // Without the schema (no GNOME settings installed), creating the settings object would abort.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  std::unique_ptr<GSettingsSchema, Unref> schema(g_settings_schema_source_lookup(source, schema_id, TRUE));
  if (!schema) return;
  std::unique_ptr<GSettings, Unref> settings(g_settings_new_full(schema.get(), nullptr, nullptr));

  if (has_key_of_type(schema.get(), "mode", "s")) {
    gchar* mode = g_settings_get_string(settings.get(), "mode");
    std::string_view m(mode);
    if (m == "manual" || m == "auto") proxy.enabled = true;
    g_free(mode);
  }
  if (has_key_of_type(schema.get(), "ignore-hosts", "as")) {
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** h = hosts; *h != nullptr; ++h) {
      if (**h != '\0') proxy.bypass.emplace_back(*h);
    }
    g_strfreev(hosts);
  }
}

}  // namespace qel::proxy
