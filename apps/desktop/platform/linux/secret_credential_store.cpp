/*
 * Keeps named text secrets in the desktop's Secret Service through libsecret's blocking calls.
 * Each operation checks its input, looks for a session bus, takes the store's mutex and then
 * starts a CallGuard, whose thread cancels the call once the limit passes. Entries are found by
 * their service and account attributes, so load, save and remove all build these through
 * attributes(). A GError goes through fail(), which turns it into a StoreErrorKind and frees it.
 */
#include "platform/linux/secret_credential_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quillora::platform {

namespace {

using account::StoreErrorKind;
using account::StoreLoad;

// Because of the DONT_MATCH_NAME flag, lookups compare the attributes alone, so an item stored
// under another schema name with the same attributes also matches. The entry with a null name ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tessiva.quillora.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// True when GIO could find a session bus without starting one: an explicit
// address, or the user bus socket in the runtime folder. Autolaunching a bus
// (dbus-launch) is never wanted here.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address that is set but empty counts as unset, and the runtime folder is tried next.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Codes have a meaning only within their domain, so the domain is compared first. The error must
// not be null.
StoreErrorKind kind_of(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return StoreErrorKind::NoStorageAccess;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return StoreErrorKind::NoEntry;
      default:
        return StoreErrorKind::PlatformFailure;
    }
  }
  // No bus, no service, a dismissed prompt or our own time limit.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return StoreErrorKind::NoStorageAccess;
  return StoreErrorKind::PlatformFailure;
}

// Cancels a call that has not finished within the limit.
class CallGuard {
 public:
  // The thread starts in the constructor body, when the mutex, the condition variable and done_
  // already exist, since it uses them at once.
  explicit CallGuard(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate is checked before waiting, so a call that ends before this thread gets here
      // is not missed, and a spurious wake-up does not cancel anything.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The lock is released before the join, or the thread could not take it back to see done_. The
  // cancellable is released last because the thread may use it until it has ended.
  ~CallGuard() {
    {
      std::lock_guard g(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The keys are literals and are not freed; the values are copies that the table frees. The caller
// owns the table and must unref it.
GHashTable* attributes(const std::string& service, const std::string& name) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(name.c_str()));
  return table;
}

class SecretCredentialStore final : public account::CredentialStore {
 public:
  SecretCredentialStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  StoreLoad load(std::string_view name) override {
    if (!valid_name(name)) return {std::nullopt, StoreErrorKind::Invalid};
    if (!session_bus_known()) return {std::nullopt, StoreErrorKind::NoStorageAccess};
    // The limit starts only once the mutex is held, so waiting for another operation does not use
    // it up.
    std::lock_guard serial(mutex_);
    CallGuard guard(limit_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service_, std::string(name));
    // SECRET_SEARCH_ALL brings back each match instead of the first, which is what lets two items
    // for one name be reported as Ambiguous.
    GList* items = secret_password_searchv_sync(
        schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        guard.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return {std::nullopt, fail(error)};
    const guint count = g_list_length(items);
    StoreLoad result;
    if (count > 1) {
      result.error = StoreErrorKind::Ambiguous;
    } else if (count == 1) {
      auto* item = static_cast<SecretRetrievable*>(items->data);
      // The same guard covers the search and this fetch: with a limit of 20 s, a search of 15 s
      // leaves 5 s here.
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, guard.get(), &error);
      if (error) {
        result.error = fail(error);
      } else if (!value) {
        result.error = StoreErrorKind::NoStorageAccess;  // still locked
      } else {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // With a length given, g_utf8_validate also rejects a NUL byte inside the text.
        if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
          result.error = StoreErrorKind::BadEncoding;
        } else {
          result.text = std::string(bytes, length);
        }
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::optional<StoreErrorKind> save(std::string_view name, std::string_view text) override {
    // The secret is handed over as a C string, so text such as "ab", NUL, "cd" would be stored as
    // "ab" without this check.
    if (!valid_name(name) || text.find('\0') != std::string_view::npos) return StoreErrorKind::Invalid;
    if (!session_bus_known()) return StoreErrorKind::NoStorageAccess;
    std::lock_guard serial(mutex_);
    CallGuard guard(limit_);
    GError* error = nullptr;
    const std::string label = service_ + " " + std::string(name);
    const std::string secret(text);
    GHashTable* attrs = attributes(service_, std::string(name));
    // Storing with attributes that already match an item updates that item, so saving a name again
    // does not add a second one.
    secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                guard.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return fail(error);
    return std::nullopt;
  }

  std::optional<StoreErrorKind> remove(std::string_view name) override {
    if (!valid_name(name)) return StoreErrorKind::Invalid;
    if (!session_bus_known()) return StoreErrorKind::NoStorageAccess;
    std::lock_guard serial(mutex_);
    CallGuard guard(limit_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service_, std::string(name));
    // The returned flag is not needed: finding nothing to clear sets no error, and removing an
    // absent entry counts as success.
    secret_password_clearv_sync(schema(), attrs, guard.get(), &error);
    g_hash_table_unref(attrs);
    if (error) {
      const StoreErrorKind kind = fail(error);
      if (kind == StoreErrorKind::NoEntry) return std::nullopt;
      return kind;
    }
    return std::nullopt;
  }

 private:
  // A NUL would cut the name short when it becomes an attribute, so two different names could
  // reach the same entry.
  static bool valid_name(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos;
  }
  // Takes ownership of the error, so callers must not touch it afterwards.
  static StoreErrorKind fail(GError* error) {
    const StoreErrorKind kind = kind_of(error);
    g_error_free(error);
    return kind;
  }

  std::string service_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<account::CredentialStore> make_secret_credential_store(std::string service,
                                                                       std::chrono::milliseconds call_limit) {
  return std::make_unique<SecretCredentialStore>(std::move(service), call_limit);
}

}  // namespace quillora::platform
