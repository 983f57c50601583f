#include "core_client/key_handover.hpp"

#include "credential_manager.hpp"
#include "runtime/blocking.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool placeholder(const std::string& secret) {
  return secret.empty() || secret == kKeepExistingSecret || secret == kMaskedSecret;
}

}  // namespace

runtime::Task<Result<std::string>> save_user_api_credentials(CoreLink link,
                                                             std::shared_ptr<runtime::AsyncMutex> credentials_lock,
                                                             std::optional<std::string> user_code_arg,
                                                             std::optional<std::string> api_key_arg,
                                                             std::optional<std::string> secret_key_arg,
                                                             std::optional<std::string> device_id_arg) {
  using Out = Result<std::string>;
  const std::string user_code = trimmed(user_code_arg.value_or(""));
  std::string api_key = trimmed(api_key_arg.value_or(""));
  std::string secret_key = trimmed(secret_key_arg.value_or(""));
  if (user_code.empty()) co_return Out(fail("userCode cannot be empty"));
  {
    runtime::AsyncMutex::Guard guard = co_await credentials_lock->lock();
    if (api_key.empty() || placeholder(secret_key)) {
      auto load = [&user_code] { return credential_manager::load_user_credentials(user_code); };
      Result<std::optional<credential_manager::UserKeyPair>> stored = co_await runtime::spawn_blocking(load);
      if (stored && *stored) {
        if (api_key.empty()) api_key = trimmed((*stored)->api_key);
        if (placeholder(secret_key)) secret_key = trimmed((*stored)->secret_key);
      }
    }
    if (api_key.empty() || placeholder(secret_key)) co_return Out(fail("API Key and Secret Key cannot be empty"));
    auto save = [&] { return credential_manager::save_user_credentials(user_code, api_key, secret_key); };
    Status saved = co_await runtime::spawn_blocking(save);
    if (!saved) co_return Out(fail("Failed to save user api credentials: " + saved.error()));
  }
  // The keys go only to this user's core (on this device, when named); its answer is not read.
  std::optional<std::string> device_id;
  if (device_id_arg && !trimmed(*device_id_arg).empty()) device_id = trimmed(*device_id_arg);
  if (co_await core_serves_user(link, user_code, 1500ms, device_id)) {
    if (auto client = create_http_client_with_timeout(1500ms)) {
      Json body = Json::object();
      body["apiKey"] = api_key;
      body["secretKey"] = secret_key;
      body["switchToReal"] = true;
      Result<net::HttpResponse> answer =
          co_await send_to_core(link, *client, "POST", "/api/credentials", 1500ms, json_text(body));
      (void)answer;
    }
  }
  co_return std::string("User API credentials saved");
}

}  // namespace quorvel::core_client
