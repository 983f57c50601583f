// The user-bound seal on Linux: a per-user AES-256 key kept in the desktop's Secret
// Service (GNOME Keyring, KWallet's bridge, KeePassXC), read with libsecret.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_seal.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::platform {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quorvel.LocalSealKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* kPurpose = "local-seal-key";

std::string take_error(GError*& err, const char* context) {
  std::string text = context;
  if (err) {
    text += ": ";
    text += err->message ? err->message : "unknown error";
    g_clear_error(&err);
  }
  return text;
}

// GDBus would otherwise try to autolaunch a bus (dbus-launch), which on a server either
// fails slowly or starts a stray daemon; without a known session bus there is no service.
bool session_bus_known() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st{};
    const std::string bus = std::string(run) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Finds the key. When several processes created one at the same moment there are several
// items; every process picks the oldest (then the lowest object path), so all agree.
Result<std::optional<std::string>> find_key(SecretService* service) {
  GError* err = nullptr;
  GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
  GList* items = secret_service_search_sync(
      service, key_schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  g_hash_table_unref(attrs);
  if (err) return fail(take_error(err, "Secret Service search failed"));

  SecretItem* winner = nullptr;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!winner) {
      winner = item;
      continue;
    }
    const guint64 a = secret_item_get_created(item), b = secret_item_get_created(winner);
    const std::string pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    const std::string pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(winner));
    if (a < b || (a == b && pa < pb)) winner = item;
  }

  Result<std::optional<std::string>> out = std::optional<std::string>{};
  if (winner) {
    if (secret_item_get_locked(winner)) {
      out = fail("Secret Service keyring is locked");
    } else if (SecretValue* value = secret_item_get_secret(winner)) {
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      auto key = security::hex_decode(security::trim(std::string_view(data, len)));
      if (key && key->size() == security::kAesKeySize) out = std::optional<std::string>(*key);
      else out = fail("Secret Service holds an invalid sealing key");
      secret_value_unref(value);
    } else {
      out = fail("Secret Service returned no secret");
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

Status create_key(SecretService* service) {
  GError* err = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  if (!collection) {
    if (err) return fail(take_error(err, "Secret Service has no default collection"));
    return fail("Secret Service has no default collection");
  }
  // Creating an item in a locked collection would ask the user through a prompt; a
  // background program must not wait on one.
  if (secret_collection_get_locked(collection.get()))
    return fail("Secret Service keyring is locked");

  auto key = security::random_bytes(security::kAesKeySize);
  if (!key) return key.take_error();
  std::string hex = security::hex_encode(*key);
  security::wipe(*key);
  SecretValue* value = secret_value_new(hex.c_str(), static_cast<gssize>(hex.size()), "text/plain");
  security::wipe(hex);
  GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
  const std::string label = settings::secret_service_label();
  // No replace: a concurrent creator's item survives and find_key chooses between them.
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attrs,
                                                label.c_str(), value, SECRET_ITEM_CREATE_NONE,
                                                nullptr, &err));
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  if (!item) return fail(take_error(err, "Secret Service could not store the sealing key"));
  return {};
}

class SecretServiceSeal : public UserSeal {
 public:
  Result<std::string> protect(std::string_view secret, std::string_view entropy) override {
    auto key = key_for(true);
    if (!key) return key.take_error();
    return seal_blob(*key, secret, entropy);
  }

  Result<std::string> unprotect(std::string_view blob, std::string_view entropy) override {
    auto key = key_for(false);
    if (!key) return key.take_error();
    return open_blob(*key, blob, entropy);
  }

 private:
  Result<std::string> key_for(bool create) {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    if (security::ascii_lower(security::trim(settings::secret_service())) == "off")
      return fail("Secret Service disabled");
    if (!session_bus_known()) return fail("Secret Service unavailable: no session bus");

    GError* err = nullptr;
    GPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
    if (!service) return fail(take_error(err, "Secret Service unavailable"));

    auto found = find_key(service.get());
    if (!found) return found.take_error();
    if (!*found) {
      if (!create) return fail("Secret Service holds no sealing key");
      if (auto made = create_key(service.get()); !made) return made.take_error();
      found = find_key(service.get());
      if (!found) return found.take_error();
      if (!*found) return fail("Secret Service lost the sealing key");
    }
    cached_ = std::move(**found);
    return *cached_;
  }

  std::mutex mutex_;
  std::optional<std::string> cached_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<UserSeal> make_secret_service_seal() {
  return std::make_shared<SecretServiceSeal>();
}

}  // namespace quorvel::platform
