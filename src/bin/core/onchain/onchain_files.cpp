#include "bin/core/onchain/onchain_files.hpp"

#include "base/files.hpp"
#include "ipc_auth/folders.hpp"

namespace quorvel::core {

std::optional<records::OnChainData> load_onchain_data(const std::optional<std::filesystem::path>& data_dir,
                                                      const std::optional<std::filesystem::path>& program_dir) {
  for (const auto* dir : {&data_dir, &program_dir}) {
    if (!*dir) continue;
    auto text = files::read_all(**dir / kOnChainDataFile);
    if (!text) continue;
    auto data = records::parse_onchain_data(*text);
    if (data) return std::move(*data);
  }
  return std::nullopt;
}

std::optional<records::OnChainAlarmSettings> load_onchain_alarm_settings(
    const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  auto text = files::read_all(*data_dir / kOnChainSettingsFile);
  if (!text) return std::nullopt;
  auto settings = records::parse_onchain_alarm_settings(*text);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

namespace {

Status write_kept_file(const std::filesystem::path& data_dir, const char* name, const std::string& text) {
  if (Status made = files::ensure_dir(data_dir); !made) return made;
  return files::write_atomic(data_dir / name, text);
}

}  // namespace

Status save_onchain_alarm_settings(const records::OnChainAlarmSettings& settings,
                                   const std::filesystem::path& data_dir) {
  return write_kept_file(data_dir, kOnChainSettingsFile, records::serialize_onchain_alarm_settings(settings));
}

Status save_onchain_alarm_settings(const records::OnChainAlarmSettings& settings) {
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return dir.take_error();
  return save_onchain_alarm_settings(settings, *dir);
}

Status save_onchain_data(const records::OnChainData& data, const std::filesystem::path& data_dir) {
  // A figure that is not finite would be written as null; the file keeps only finite ones.
  return write_kept_file(data_dir, kOnChainDataFile,
                         records::serialize_onchain_data(records::with_finite_figures(data)));
}

Status save_onchain_data(const records::OnChainData& data) {
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return dir.take_error();
  return save_onchain_data(data, *dir);
}

}  // namespace quorvel::core
