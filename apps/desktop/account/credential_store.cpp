/*
 * Gives store failures their log names and keeps a credential store in a map whose operations can
 * be told to fail. The load, save and remove errors are separate settings; each stays in force
 * until it is replaced or cleared with nullopt, and while set it leaves the entries untouched. One
 * mutex guards the entries, the errors and the counters, so one thread can change settings while
 * another uses the store.
 */
#include "account/credential_store.h"

#include <array>

namespace quillora::account {

std::string_view store_error_name(StoreErrorKind kind) {
  // Indexed by the enum's value, so the order must match StoreErrorKind: TooLong is 4 and gives
  // "tooLong". A new kind needs its name at the same position and a larger array.
  static constexpr std::array<std::string_view, 8> names{"platformFailure", "noStorageAccess", "noEntry",
                                                         "badEncoding",     "tooLong",         "invalid",
                                                         "ambiguous",       "encode"};
  return names[static_cast<size_t>(kind)];
}

StoreLoad FakeCredentialStore::load(std::string_view name) {
  std::lock_guard g(mutex_);
  // Checked before the lookup, so a set error hides existing entries as well as missing ones.
  if (load_error_) return {std::nullopt, load_error_};
  auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  return {it->second, std::nullopt};
}

std::optional<StoreErrorKind> FakeCredentialStore::save(std::string_view name, std::string_view text) {
  std::lock_guard g(mutex_);
  // Counted before the error check, so saves() includes refused attempts; remove counts the same
  // way.
  ++saves_;
  if (save_error_) return save_error_;
  entries_.insert_or_assign(std::string(name), std::string(text));
  return std::nullopt;
}

std::optional<StoreErrorKind> FakeCredentialStore::remove(std::string_view name) {
  std::lock_guard g(mutex_);
  ++removes_;
  if (remove_error_) return remove_error_;
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return std::nullopt;
}

// Bypasses save_error_ and the save count, so an entry can be seeded without disturbing either.
void FakeCredentialStore::put(std::string name, std::string text) {
  std::lock_guard g(mutex_);
  entries_.insert_or_assign(std::move(name), std::move(text));
}

std::optional<std::string> FakeCredentialStore::get(std::string_view name) const {
  std::lock_guard g(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::fail_load(std::optional<StoreErrorKind> kind) {
  std::lock_guard g(mutex_);
  load_error_ = kind;
}
void FakeCredentialStore::fail_save(std::optional<StoreErrorKind> kind) {
  std::lock_guard g(mutex_);
  save_error_ = kind;
}
void FakeCredentialStore::fail_remove(std::optional<StoreErrorKind> kind) {
  std::lock_guard g(mutex_);
  remove_error_ = kind;
}
int FakeCredentialStore::saves() const {
  std::lock_guard g(mutex_);
  return saves_;
}
int FakeCredentialStore::removes() const {
  std::lock_guard g(mutex_);
  return removes_;
}

}  // namespace quillora::account
