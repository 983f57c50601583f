#include "records/version_status.hpp"

namespace quorvel::records {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json text_map(const std::map<std::string, std::string>& map) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [key, text] : map) v[key] = text;
  return v;
}

}  // namespace

nlohmann::json update_type_to_value(UpdateType type) {
  switch (type) {
    case UpdateType::optional: return "optional";
    case UpdateType::mandatory: return "mandatory";
    case UpdateType::none: break;
  }
  return "none";
}

nlohmann::json version_status_to_value(const VersionStatus& s) {
  nlohmann::json v = nlohmann::json::object();
  v["currentVersion"] = s.currentVersion;
  v["latestVersion"] = s.latestVersion;
  v["minVersion"] = s.minVersion;
  v["updateType"] = update_type_to_value(s.updateType);
  v["countdown"] = s.countdown;
  v["timerActive"] = s.timerActive;
  v["updateInProgress"] = s.updateInProgress;
  v["updateResult"] = optional_text(s.updateResult);
  v["expectedSha256"] = optional_text(s.expectedSha256);
  v["sha256Map"] = text_map(s.sha256Map);
  v["expectedSig"] = optional_text(s.expectedSig);
  v["sigMap"] = text_map(s.sigMap);
  return v;
}

}  // namespace quorvel::records
