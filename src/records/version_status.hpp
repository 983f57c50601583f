#pragma once
// The updater's status as the local API and the supervisor hand it out (JSON value only).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::records {

enum class UpdateType { none, optional, mandatory };

struct VersionStatus {
  std::string currentVersion;
  std::string latestVersion;
  std::string minVersion;
  UpdateType updateType = UpdateType::none;
  std::uint32_t countdown = 0;
  bool timerActive = false;
  bool updateInProgress = false;
  std::optional<std::string> updateResult;
  std::optional<std::string> expectedSha256;
  std::map<std::string, std::string> sha256Map;  // file name -> expected digest
  std::optional<std::string> expectedSig;
  std::map<std::string, std::string> sigMap;  // file name -> expected signature
  // The version service's last answer: when it was had (ms since 1970; 0 while none has
  // been had yet) and the error of the last check when it failed. Not part of the record's
  // JSON: the local API's version route adds them, so a reader can tell a status that was
  // checked from one still waiting for its first check or kept after a failed one.
  std::int64_t lastCheckAt = 0;
  std::optional<std::string> lastCheckError;
};

// "none", "optional" or "mandatory".
nlohmann::json update_type_to_value(UpdateType type);
nlohmann::json version_status_to_value(const VersionStatus& status);

}  // namespace quorvel::records
