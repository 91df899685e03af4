#include "platform/linux/secret_service_keychain.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamberlyn {

namespace {

constexpr const char* schemaName = "com.vellacourt.tamberlyn.KeychainItem";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* keychainAttribute = "keychain";
constexpr const char* accessGroupAttribute = "access-group";
// Which keychain an item lives in: the two never see each other's items, as on the platform
// whose keychains these mirror.
constexpr const char* dataProtectionKeychain = "data-protection";
constexpr const char* fileKeychain = "file";
constexpr const char* contentType = "application/octet-stream";

const Log& log() {
  static const Log instance("keychain");
  return instance;
}

const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = schemaName;
    s.flags = SECRET_SCHEMA_NONE;
    const char* names[] = {serviceAttribute, accountAttribute, keychainAttribute,
                           accessGroupAttribute};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      s.attributes[i].name = names[i];
      s.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    }
    return s;
  }();
  return &instance;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A status for a failed call: the service's "locked" answer stays distinguishable from a
// vanished bus, and neither ever reads as "not found".
KeychainStatus statusFor(const GError* error, const char* what) {
  if (error == nullptr)
    return keychain_status::io;
  log().error("{} failed: {}", logPublic(std::string_view(what)), std::string_view(error->message));
  if (error->domain == secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
    return keychain_status::interactionNotAllowed;
  }
  if (error->domain == g_dbus_error_quark() || error->domain == g_io_error_quark()) {
    return keychain_status::notAvailable;
  }
  return keychain_status::io;
}

AttributesPtr attributesFor(const KeychainDictionary& query) {
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  auto put = [&](const char* name, const std::string& value) {
    g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.c_str()));
  };
  if (query.service)
    put(serviceAttribute, *query.service);
  if (query.account)
    put(accountAttribute, *query.account);
  put(keychainAttribute,
      query.useDataProtectionKeychain.value_or(false) ? dataProtectionKeychain : fileKeychain);
  if (query.accessGroup)
    put(accessGroupAttribute, *query.accessGroup);
  return table;
}

// A connection to the service plus the items a query matches.
struct Lookup {
  KeychainStatus status = keychain_status::success;
  SecretService* service = nullptr; // owned by libsecret's shared instance
  ObjectPtr<SecretService> serviceRef;
  std::vector<ObjectPtr<SecretItem>> items;
};

ObjectPtr<SecretService> connect(KeychainStatus& status) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) {
    if (error)
      log().error("no Secret Service: {}", std::string_view(error->message));
    status = keychain_status::notAvailable;
  }
  return ObjectPtr<SecretService>(service);
}

// The collection new items go to; nothing when there is none.
ObjectPtr<SecretCollection> defaultCollection(SecretService* service, KeychainStatus& status) {
  GError* raw = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  if (error)
    status = statusFor(error.get(), "default collection lookup");
  return ObjectPtr<SecretCollection>(collection);
}

// Unlocks `objects` when the query allows asking the user. Returns success once none is locked,
// else why they stay locked.
KeychainStatus unlockIfAllowed(SecretService* service, const std::vector<void*>& objects,
                               const KeychainDictionary& query) {
  if (objects.empty())
    return keychain_status::success;
  if (query.forbidsInteraction())
    return keychain_status::interactionNotAllowed;
  GList* list = nullptr;
  for (auto* object : objects)
    list = g_list_append(list, object);
  GError* raw = nullptr;
  GList* unlocked = nullptr;
  const int count = secret_service_unlock_sync(service, list, nullptr, &unlocked, &raw);
  ErrorPtr error(raw);
  g_list_free(list);
  g_list_free_full(unlocked, g_object_unref);
  if (error)
    return statusFor(error.get(), "unlock");
  // A dismissed prompt (or no way to show one) unlocks nothing and reports no error.
  return count == static_cast<int>(objects.size()) ? keychain_status::success
                                                   : keychain_status::userCanceled;
}

// Finds every item matching the query; locked ones are unlocked when the query allows it, else
// the lookup fails. A missing item while the default collection is locked is no answer either:
// the item may sit where it cannot be seen.
Lookup find(const KeychainDictionary& query, bool afterUnlock = false) {
  Lookup lookup;
  lookup.serviceRef = connect(lookup.status);
  if (!lookup.serviceRef)
    return lookup;
  lookup.service = lookup.serviceRef.get();

  auto attributes = attributesFor(query);
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(lookup.service, schema(), attributes.get(),
                                            SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) {
    lookup.status = statusFor(error.get(), "search");
    g_list_free_full(found, g_object_unref);
    return lookup;
  }
  std::vector<void*> locked;
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    lookup.items.emplace_back(item); // takes the list's reference
    if (secret_item_get_locked(item))
      locked.push_back(item);
  }
  g_list_free(found);

  if (lookup.items.empty()) {
    KeychainStatus status = keychain_status::success;
    auto collection = defaultCollection(lookup.service, status);
    if (status != keychain_status::success) {
      lookup.status = status;
    } else if (collection && secret_collection_get_locked(collection.get())) {
      if (afterUnlock) {
        lookup.status = keychain_status::userCanceled;
        return lookup;
      }
      lookup.status = unlockIfAllowed(lookup.service, {collection.get()}, query);
      if (lookup.status == keychain_status::success)
        return find(query, true);
    } else {
      lookup.status = keychain_status::itemNotFound;
    }
    return lookup;
  }
  lookup.status = unlockIfAllowed(lookup.service, locked, query);
  return lookup;
}

std::string objectPath(SecretItem* item) {
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  return path != nullptr ? path : "";
}

// Oldest first: by creation time, then by object path, which the service numbers upwards for new
// items (so a shorter path is an older one).
void oldestFirst(std::vector<ObjectPtr<SecretItem>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto createdA = secret_item_get_created(a.get());
    const auto createdB = secret_item_get_created(b.get());
    if (createdA != createdB)
      return createdA < createdB;
    const auto pathA = objectPath(a.get());
    const auto pathB = objectPath(b.get());
    if (pathA.size() != pathB.size())
      return pathA.size() < pathB.size();
    return pathA < pathB;
  });
}

ValuePtr valueFrom(const SecretBytes& bytes) {
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                   static_cast<gssize>(bytes.size()), contentType));
}

KeychainCopyResult copyItem(const KeychainDictionary& query) {
  auto lookup = find(query);
  if (lookup.status != keychain_status::success)
    return {lookup.status, std::nullopt};
  // Two items of one key exist only for a moment, while racing creators settle: read the one
  // that stays.
  oldestFirst(lookup.items);
  SecretItem* item = lookup.items.front().get();
  GError* raw = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
    ErrorPtr error(raw);
    return {statusFor(error.get(), "secret load"), std::nullopt};
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value || !query.returnData.value_or(false))
    return {keychain_status::success, std::nullopt};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return {keychain_status::success,
          SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(data), length))};
}

KeychainStatus updateItems(const KeychainDictionary& query, const KeychainDictionary& changes) {
  auto lookup = find(query);
  if (lookup.status != keychain_status::success)
    return lookup.status;
  // The Secret Service has no accessibility classes: items are readable while their collection
  // is unlocked, so `accessible` changes nothing here.
  if (!changes.valueData)
    return keychain_status::success;
  auto value = valueFrom(*changes.valueData);
  for (auto& item : lookup.items) {
    GError* raw = nullptr;
    if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw)) {
      ErrorPtr error(raw);
      return statusFor(error.get(), "update");
    }
  }
  return keychain_status::success;
}

// Creators in this process take turns, so one of them always sees the other's item.
std::mutex addMutex;

KeychainStatus addItem(const KeychainDictionary& attributes) {
  std::lock_guard turn(addMutex);
  auto lookup = find(attributes);
  if (lookup.status == keychain_status::success)
    return keychain_status::duplicateItem;
  if (lookup.status != keychain_status::itemNotFound)
    return lookup.status;

  KeychainStatus status = keychain_status::success;
  auto collection = defaultCollection(lookup.service, status);
  if (status != keychain_status::success)
    return status;
  if (!collection)
    return keychain_status::noDefaultKeychain;
  if (secret_collection_get_locked(collection.get())) {
    status = unlockIfAllowed(lookup.service, {collection.get()}, attributes);
    if (status != keychain_status::success)
      return status;
  }
  const SecretBytes empty;
  auto value = valueFrom(attributes.valueData ? *attributes.valueData : empty);
  const std::string label =
      attributes.service.value_or("") + " (" + attributes.account.value_or("") + ")";
  auto table = attributesFor(attributes);
  GError* raw = nullptr;
  ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), table.get(),
                                                     label.c_str(), value.get(),
                                                     SECRET_ITEM_CREATE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!item)
    return statusFor(error.get(), "add");
  // The service has no atomic create-unless-present: creators racing each get an item. They all
  // settle the same way: the oldest item stays, a newer one removes itself and reports a
  // duplicate, so the loser goes on with the winner's value.
  auto settled = find(attributes);
  if (settled.status == keychain_status::success && settled.items.size() > 1) {
    oldestFirst(settled.items);
    if (objectPath(settled.items.front().get()) != objectPath(item.get())) {
      GError* removeRaw = nullptr;
      secret_item_delete_sync(item.get(), nullptr, &removeRaw);
      ErrorPtr removeError(removeRaw);
      return keychain_status::duplicateItem;
    }
  }
  return keychain_status::success;
}

KeychainStatus removeItems(const KeychainDictionary& query) {
  auto lookup = find(query);
  if (lookup.status != keychain_status::success)
    return lookup.status;
  for (auto& item : lookup.items) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &raw)) {
      ErrorPtr error(raw);
      return statusFor(error.get(), "delete");
    }
  }
  return keychain_status::success;
}

} // namespace

KeychainOperations secretServiceKeychainOperations() {
  return KeychainOperations{
      .copy = copyItem,
      .update = updateItems,
      .add = addItem,
      .remove = removeItems,
  };
}

} // namespace tamberlyn
