// The Secret Service store where no usable session bus exists (as in CI):
// every operation answers noStorageAccess promptly and nothing is written.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/secret_credential_store.h"

using quillora::account::StoreErrorKind;

namespace {

// Points the process environment at a place without a session bus for the object's lifetime and
// puts the old values back afterwards. The environment is shared by the whole process, so two of
// these must not overlap out of order.
class NoBusEnvironment {
 public:
  explicit NoBusEnvironment(const char* bus_address) {
    save("DBUS_SESSION_BUS_ADDRESS", saved_bus_);
    save("XDG_RUNTIME_DIR", saved_runtime_);
    folder_ = std::filesystem::temp_directory_path() / ("ql-nobus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // The runtime folder is fresh and empty, so a fallback to a bus socket under XDG_RUNTIME_DIR
    // finds nothing.
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    if (bus_address) {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus_address, 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  ~NoBusEnvironment() {
    restore("DBUS_SESSION_BUS_ADDRESS", saved_bus_);
    restore("XDG_RUNTIME_DIR", saved_runtime_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  // An unset variable leaves out empty, which restore turns back into unset; a variable set to an
  // empty string is kept as such.
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> saved_bus_, saved_runtime_;
  std::filesystem::path folder_;
};

TEST(SecretCredentialStore, WithoutASessionBusEveryOperationIsNoStorageAccess) {
  // Two different failures: no address at all, and an address whose socket does not exist.
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/ql-bus"}) {
    SCOPED_TRACE(address ? address : "no address");
    // Must come before the store is made, and is destroyed after it, so the store never sees the
    // real bus address.
    NoBusEnvironment env(address);
    auto store = quillora::platform::make_secret_credential_store("com.tessiva.quillora.test",
                                                                  std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    const auto loaded = store->load("auth:refresh-token");
    EXPECT_FALSE(loaded.text);
    EXPECT_EQ(loaded.error, StoreErrorKind::NoStorageAccess);
    EXPECT_EQ(store->save("auth:refresh-token", R"({"sub":"u","token":"t"})"), StoreErrorKind::NoStorageAccess);
    EXPECT_EQ(store->remove("auth:refresh-token"), StoreErrorKind::NoStorageAccess);
    // All three operations together must finish within the timeout given to the store, so none of
    // them may sit waiting for it to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(SecretCredentialStore, RefusesNamesAndTextsTheServiceCannotHold) {
  auto store = quillora::platform::make_secret_credential_store("com.tessiva.quillora.test");
  EXPECT_EQ(store->load("").error, StoreErrorKind::Invalid);
  // The explicit length 3 keeps the zero byte inside the view; without it the text would end after
  // "a".
  EXPECT_EQ(store->save("auth:refresh-token", std::string_view("a\0b", 3)), StoreErrorKind::Invalid);
}

}  // namespace
