#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::push_mini_state_job(MiniStatePushJob job) { not_built("push_mini_state_job", std::nullopt); }

void CoreCommandJobs::post_setting_to_cloud(CloudPostJob job) { not_built("post_setting_to_cloud", std::nullopt); }

void CoreCommandJobs::persist_settings_to_cloud(CloudPostJob job) { not_built("persist_settings_to_cloud", std::nullopt); }

void CoreCommandJobs::persist_assets_to_cloud(AssetsPersistJob job) { not_built("persist_assets_to_cloud", std::nullopt); }

void CoreCommandJobs::save_settings_to_cloud(SettingsSaveJob job) { not_built("save_settings_to_cloud", std::nullopt); }

}  // namespace quorvel::core::remote
