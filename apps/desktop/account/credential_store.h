#pragma once
// The credential store: one secret text per entry name, kept by the
// platform's secret service for the program's application identifier.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::account {

enum class StoreErrorKind : uint8_t {
  PlatformFailure,
  NoStorageAccess,
  NoEntry,      // never given by load or remove: they answer "none" or success
  BadEncoding,
  TooLong,
  Invalid,
  Ambiguous,
  Encode,       // the record could not be written as JSON (the session's own check)
};

// The names the log uses ("platformFailure", "noStorageAccess", ...).
std::string_view store_error_name(StoreErrorKind kind);

struct StoreLoad {
  std::optional<std::string> text;       // the stored text, when an entry exists
  std::optional<StoreErrorKind> error;   // set when the store failed
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual StoreLoad load(std::string_view name) = 0;
  // Nothing on success.
  virtual std::optional<StoreErrorKind> save(std::string_view name, std::string_view text) = 0;
  // Nothing on success, also when no entry exists.
  virtual std::optional<StoreErrorKind> remove(std::string_view name) = 0;
};

// A store in memory for tests, with failures that can be set per operation.
class FakeCredentialStore final : public CredentialStore {
 public:
  StoreLoad load(std::string_view name) override;
  std::optional<StoreErrorKind> save(std::string_view name, std::string_view text) override;
  std::optional<StoreErrorKind> remove(std::string_view name) override;

  void put(std::string name, std::string text);
  std::optional<std::string> get(std::string_view name) const;
  void fail_load(std::optional<StoreErrorKind> kind);
  void fail_save(std::optional<StoreErrorKind> kind);
  void fail_remove(std::optional<StoreErrorKind> kind);
  int saves() const;
  int removes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<StoreErrorKind> load_error_, save_error_, remove_error_;
  int saves_ = 0;
  int removes_ = 0;
};

}  // namespace quillora::account
