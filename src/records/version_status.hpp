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
};

// "none", "optional" or "mandatory".
nlohmann::json update_type_to_value(UpdateType type);
nlohmann::json version_status_to_value(const VersionStatus& status);

}  // namespace quorvel::records
