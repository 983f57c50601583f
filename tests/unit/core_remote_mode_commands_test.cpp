// The mode and switch commands through the dispatcher: paper or real trading, the paper
// account's reset, and the engine's switches, on a real paper account in the temporary data
// folder, with the pushes, heartbeats and acknowledgements arriving at the cloud stand-in
// and the jobs recorded.

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "base/files.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "bin/core/startup/startup.hpp"
#include "core_remote_arms_support.hpp"
#include "paper_trading/orders.hpp"
#include "records/binance_credentials.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::CloudOp;
using testing::eventually;

// A fixture for the mode commands. It gives the tests a paper account, a recording tray and
// helpers that read or set the account and the core's paper flag directly, without a command.
// make_mode_state has to run first in a test, because it creates the account and the state those
// helpers work on. A test then dispatches a command and compares the places it should have
// reached: the core's config, the engine's config, the recorded jobs, the acknowledgement and the
// cloud pushes.
class RemoteModeCommandsTest : public RemoteArmsTest {
 protected:
  // The variable points into the temporary folder before a test body runs, so a credential clear
  // edits a file the test owns. Nothing is created here; the file exists only after
  // write_env_file.
  RemoteModeCommandsTest() { env_.set("QUORVEL_SERVER_ENV_FILE", server_env().string()); }

  std::filesystem::path server_env() const { return dir_ / "server.env"; }

  // The state on a real paper account of U1, the recording tray, and a stored volume limit
  // of a live account (50) unless `adjust` says otherwise.
  void make_mode_state(const std::function<void(CoreStateParts&)>& adjust = {}) {
    // The account is opened before the state is built, because the callback below hands it to the
    // state. The fixture keeps the same handle, so a test can change the balance behind the
    // state's back and read it afterwards.
    account = open_paper_account();
    make_state([&](CoreStateParts& p) {
      p.paper_account = make_paper_account_seam(account);
      p.trading_params = json{{"upperVolumeLimitPerOrder", 50.0}};
      // This runs last, so a test can replace what was set above: the reset test, for instance,
      // turns the stored limit of 50 into 70.
      if (adjust) adjust(p);
    });
    // The tray is a member of the built state and not one of the parts, so it can be attached only
    // once make_state has returned.
    state->tray = tray;
  }



  // Returns a copy of the book's state taken under its lock, so the caller compares a snapshot.
  // The account is passed as a parameter and not captured: a coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object and could be gone after a suspension.
  records::PaperAccountState paper_state() {
    return rt.block_on([](paper_trading::PaperAccount a) -> runtime::Task<records::PaperAccountState> {
      auto book = co_await a->book.lock();
      co_return book->state;
    }(account));
  }
  // Sets the current and the initial balance together. The reset test relies on this: both figures
  // start at 412, so finding both at 1000 afterwards shows that the command restored each of them.
  void set_paper_balance(double balance) {
    rt.block_on([](paper_trading::PaperAccount a, double b) -> runtime::Task<void> {
      auto book = co_await a->book.lock();
      book->state.balance = b;
      book->state.initial_balance = b;
    }(account, balance));
  }
  std::optional<json> paper_tracked_assets() {
    return rt.block_on(paper_trading::get_paper_tracked_assets(account));
  }
  void set_paper_tracked_assets(json value) {
    // The value is wrapped explicitly so that JSON null arrives as a present optional holding
    // null. That is a different state from no value at all, and the assets test tells the two
    // apart.
    std::optional<json> v(std::move(value));
    rt.block_on(paper_trading::set_paper_tracked_assets(account, std::move(v)));
  }

  // Changes the flag in the core's config alone. The engine's config and its list of mode switches
  // are left as they were, so a test can pick a starting mode without adding an entry that it
  // would later mistake for the command's.
  void set_paper_flag(bool paper) {
    rt.block_on([](std::shared_ptr<CoreState> s, bool p) -> runtime::Task<void> {
      auto config = co_await s->config->lock();
      config->paper = p;
    }(state, paper));
  }

  // The pushed documents (not acknowledgements) that hold the key at the top level; waits
  // for the first.
  std::vector<json> pushes_with(const std::string& key) {
    std::vector<json> found;
    eventually([&] {
      // Each poll reads the whole list of pushes again, so the result starts empty every time;
      // otherwise a document seen in two polls would count twice. If the wait runs out, the
      // function returns an empty list, which is why callers assert the size before they index it.
      found.clear();
      for (const json& doc : cloud.pushes(kArmsDevice))
        if (doc.is_object() && doc.contains(key)) found.push_back(doc);
      return !found.empty();
    });
    return found;
  }

  std::vector<remote::CloudPostJob> settings_posts() {
    return jobs->jobs<remote::CloudPostJob>("post_setting_to_cloud");
  }

  // The exact address a settings post must carry, with the user code and the device in the query.
  // It is compared as a whole string, so the order of the parameters matters too.
  std::string settings_address() const {
    return cloud.base_url() + "/api/user?op=quorvel-settings&userCode=U1&deviceId=" + kArmsDevice;
  }

  // Both secret fields are filled so that a clear has to empty each of them, and testnet has a
  // definite value so that a test can see it survive the clear.
  static records::BinanceCredentials keys() {
    records::BinanceCredentials c;
    c.apiKey = "live-key";
    c.secretKey = "live-secret";
    c.apiSecret = "live-secret";
    c.testnet = false;
    return c;
  }

  // Leaves the file readable by group and others (0644) on purpose. The clear test expects 0600
  // afterwards, and starting from the wider mode proves that the command narrowed it.
  void write_env_file(const std::string& text) {
    {
      // The inner scope closes the stream, and so flushes the text, before the mode is changed and
      // before a command reads the file.
      std::ofstream out(server_env());
      out << text;
    }
    ::chmod(server_env().c_str(), 0644);
  }

  // Not set until make_mode_state runs; the helpers above dereference it without a check.
  paper_trading::PaperAccount account;
  // Shared with the state, so a test can read through this pointer what the commands told the
  // tray.
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
};

// ---- SET_PAPER_TRADING -------------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, SetPaperTradingReadsOnlyTrueOrFalseAsTheMode) {
  make_mode_state();
  // In the accepted cases the starting mode is the opposite of the requested one, so the flag has
  // to move for the case to pass. In the refused cases the starting mode is also the expected
  // result.
  struct Case {
    const char* name;
    bool start_paper;
    json payload;
    std::optional<bool> mode;  // none: the mode stays and the command is refused
  };
  const std::vector<Case> cases = {
      {"boolean true", false, json{{"isPaperTrading", true}}, true},
      {"text true (the frame and the command agree)", false, json{{"isPaperTrading", "true"}}, true},
      {"text TRUE", false, json{{"isPaperTrading", "TRUE"}}, true},
      {"boolean false", true, json{{"isPaperTrading", false}}, false},
      {"text False", true, json{{"isPaperTrading", "False"}}, false},
      {"text yes", true, json{{"isPaperTrading", "yes"}}, std::nullopt},
      {"number 1", false, json{{"isPaperTrading", 1}}, std::nullopt},
      {"null", true, json{{"isPaperTrading", nullptr}}, std::nullopt},
      {"no key", true, json{{"clearCredentials", true}}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_paper_flag(c.start_paper);
    jobs->clear();
    // Earlier cases have already added switches to the engine's list, so a refusal is checked by
    // an unchanged count and not by an empty list.
    const auto switches_before = engine->mode_switches().size();
    // A new id for each case is necessary: a command that repeats a known id is answered from its
    // record and not carried out again, as the ba-on test below shows.
    const std::string id = "sp-" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    dispatch("SET_PAPER_TRADING", c.payload, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    if (c.mode) {
      EXPECT_EQ(paper_flag(), *c.mode);
      // An accepted mode must land in three places that could drift apart: the core's flag, the
      // engine's config and the switch reported to the engine.
      EXPECT_EQ(engine_config().is_paper_trading, *c.mode);
      ASSERT_FALSE(engine->mode_switches().empty());
      EXPECT_EQ(engine->mode_switches().back().paper, *c.mode);
      EXPECT_EQ(engine->mode_switches().back().user_code, "U1");
      EXPECT_EQ((*ack)["ok"], true);
      EXPECT_EQ((*ack)["success"], true);
      EXPECT_EQ((*ack)["isPaperTrading"], *c.mode);
      EXPECT_TRUE((*ack)["at"].is_number_integer());
      EXPECT_FALSE(ack->contains("action"));
    } else {
      EXPECT_EQ(paper_flag(), c.start_paper);
      EXPECT_EQ(engine->mode_switches().size(), switches_before);
      EXPECT_EQ((*ack)["ok"], false);
      EXPECT_EQ((*ack)["success"], false);
      EXPECT_EQ((*ack)["error"], "isPaperTrading must be true or false");
      // A refusal starts no engine cycle either. The case without the key also carries
      // clearCredentials, so a request that names no mode is refused whatever else it asks for.
      EXPECT_TRUE(jobs->names().empty());
      EXPECT_NE(err.find("⚠️ [Core] SET_PAPER_TRADING ignored: isPaperTrading is not true or false; trading mode "
                         "stays " +
                         std::string(c.start_paper ? "PAPER" : "REAL")),
                std::string::npos);
    }
    // The acknowledgement's own document carries the mode in force under "miniState".
    bool seen = false;
    for (const json& doc : cloud.pushes(kArmsDevice)) {
      // The pushes of earlier cases are still in the list, so documents without this case's id are
      // skipped. The seen flag keeps the loop from passing when no document matched.
      if (!doc.contains("commandAcks") || !doc["commandAcks"].contains(id)) continue;
      seen = true;
      // Compared with the flag as it stands now and not with the request, so the check holds for
      // refusals too: the panel is told the mode that stayed.
      EXPECT_EQ(doc["miniState"]["isPaperTrading"], paper_flag());
      EXPECT_TRUE(doc["miniState"]["commandAcks"].contains(id));
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(RemoteModeCommandsTest, SetPaperTradingWritesPaperVolumeDefaultsOnlyOverALiveLimit) {
  make_mode_state();
  struct Case {
    const char* name;
    json stored;  // upperVolumeLimitPerOrder; null: none stored
    bool defaults;
  };
  // The rule read from these rows: the defaults replace a stored limit that is a number of at most
  // 50. So 50 and 12.5 become 80, while 50.01 counts as the user's own paper limit and stays. The
  // text 40 is not converted to a number, and a missing limit is not treated as low.
  const std::vector<Case> cases = {
      {"exactly 50", 50, true},
      {"below 50", 12.5, true},
      {"50.01", 50.01, false},
      {"text 40", "40", false},
      {"missing", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to real first, so that each case goes through a switch from real to paper and not a
    // repeat of the mode the previous case left.
    set_paper_flag(false);
    // An unrelated setting travels along to show that the defaults are merged into the document
    // and do not replace it.
    json settings = json{{"hybridPriceMargin", 10.0}};
    if (!c.stored.is_null()) settings["upperVolumeLimitPerOrder"] = c.stored;
    write(state->trading_params, settings);
    records::TradingEngineConfig config = engine_config();
    // The two sides differ on purpose. When no defaults apply, 50 and 45 must both come back,
    // which would fail if one side were copied over the other.
    config.upper_volume_limit_buy = 50;
    config.upper_volume_limit_sell = 45;
    set_engine_config(config);

    dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}});

    const json after = read(state->trading_params);
    const records::TradingEngineConfig engine_after = engine_config();
    if (c.defaults) {
      // The expectation starts from the stored document and adds the eight volume keys, so the
      // comparison also fails on a lost setting or an extra key.
      json expected = settings;
      expected["upperVolumeLimitPerOrder"] = 80.0;
      expected["upperVolumeLimitPerBuyOrder"] = 80.0;
      expected["volumeBaseSell"] = 80.0;
      expected["volumeBaseBuy"] = 80.0;
      expected["volumeBaseTier"] = 0;
      expected["volumeBaseMax"] = 100.0;
      expected["volumeRefBalance"] = 1000.0;
      expected["volumeStepTier"] = 0;
      EXPECT_EQ(after, expected);
      // The JSON library compares 0 and 0.0 as equal, so the comparison above would accept a
      // floating-point tier. This line pins the type.
      EXPECT_TRUE(after["volumeBaseTier"].is_number_integer());
      EXPECT_EQ(engine_after.upper_volume_limit_buy, 80.0);
      EXPECT_EQ(engine_after.upper_volume_limit_sell, 80.0);
      // Within the engine's own ranges: its merge takes the written configuration whole.
      EXPECT_TRUE(trading_engine::merge_trading_engine_config(config, engine_after).refused.empty());
    } else {
      // The whole document is compared: without the trigger none of the eight keys may be written,
      // not just the limit.
      EXPECT_EQ(after, settings);
      EXPECT_EQ(engine_after.upper_volume_limit_buy, 50.0);
      EXPECT_EQ(engine_after.upper_volume_limit_sell, 45.0);
    }
  }
}

TEST_F(RemoteModeCommandsTest, SetPaperTradingToPaperShowsThePaperBalanceAndToRealDoesNot) {
  make_mode_state();
  // A figure unlike the account's reset value of 1000, so its appearance in the summary can only
  // come from this account's balance.
  set_paper_balance(1234.5);
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}});
  EXPECT_EQ(read(state->balance_summary).total_wallet_balance, 1234.5);
  EXPECT_EQ(jobs->names(), std::vector<std::string>{"run_engine_cycle_job"});

  // To real: the paper balance is not put in again, nor is it left standing as the
  // exchange's; the figures wait for the exchange's read, and no engine cycle is started.
  jobs->clear();
  // The paper balance is changed before the switch back so that two errors can be told apart:
  // 4321.5 in the summary would mean the paper balance was put in again, 1234.5 that the old
  // figure was left standing. Zero rules out both.
  set_paper_balance(4321.5);
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", false}});
  EXPECT_FALSE(paper_flag());
  EXPECT_EQ(read(state->balance_summary).total_wallet_balance, 0);
  EXPECT_TRUE(jobs->names().empty());
}

TEST_F(RemoteModeCommandsTest, SetPaperTradingWithoutAPayloadDoesNothing) {
  make_mode_state();
  // A missing payload differs from one with an unusable mode: the latter is refused with an
  // acknowledgement, while here nothing is recorded even though an id was given.
  dispatch("SET_PAPER_TRADING", std::nullopt, "sp-none");
  EXPECT_FALSE(paper_flag());
  EXPECT_TRUE(engine->mode_switches().empty());
  EXPECT_FALSE(cached_ack("sp-none"));
  EXPECT_TRUE(jobs->names().empty());
}

TEST_F(RemoteModeCommandsTest, SetPaperTradingAssetsStepKeepsTheTrackedListInStep) {
  make_mode_state();
  // The state and the engine hold separate copies of the tracked list. Both start with the same
  // other symbol, so each has to be replaced for the checks below to pass.
  write(state->tracked_symbols, std::vector<std::string>{"BTCUSDT"});
  engine->set_tracked({"BTCUSDT"});

  // Eight texts and a number: the first six texts, in order.
  const json document = {{"checked", {{"futures", {"AAA", "BBB", 7, "CCC", "DDD", "EEE", "FFF", "GGG", "HHH"}},
                                      {"spot", json::array()}}},
                         {"nonchecked", json::object()}};
  // The document is kept whole, with the 7 and the two surplus texts in it. Only the list derived
  // from it is filtered and cut: the 7 is passed over without using up a place, FFF is the sixth
  // text, and GGG and HHH fall away.
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}, {"assets", document}});
  const std::vector<std::string> six = {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF"};
  EXPECT_EQ(read(state->assets), document);
  EXPECT_EQ(read(state->tracked_symbols), six);
  EXPECT_EQ(engine->tracked(), six);
  EXPECT_EQ(paper_tracked_assets(), std::optional<json>(document));

  // null: the lists become null, the paper account keeps null, the tracked symbols stay.
  const auto sets = engine->tracked_sets();
  // The key is present but null, which is not the same as leaving it out: leaving it out can bring
  // kept lists back, as the next test shows, while null overwrites them.
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}, {"assets", nullptr}});
  EXPECT_TRUE(read(state->assets).is_null());
  // The expected value is a present optional holding null. An absent one would mean that the
  // account had no record of the lists.
  EXPECT_EQ(paper_tracked_assets(), std::optional<json>(json(nullptr)));
  EXPECT_EQ(read(state->tracked_symbols), six);
  // Unchanged since before the command: the engine was not handed the same six symbols a second
  // time.
  EXPECT_EQ(engine->tracked_sets(), sets);
}

TEST_F(RemoteModeCommandsTest, WithoutAssetsTheListsThePaperAccountKeptComeBackWhenNothingIsTracked) {
  make_mode_state();
  const json kept = {{"checked", {{"futures", {"SOLUSDT", "XRPUSDT"}}}}};
  set_paper_tracked_assets(kept);

  // Something tracked: nothing is restored.
  write(state->tracked_symbols, std::vector<std::string>{"BTCUSDT"});
  // This switch carries no assets and must leave the lists kept in the paper account alone,
  // because the second half of the test still restores them from there.
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}});
  EXPECT_EQ(read(state->tracked_symbols), std::vector<std::string>{"BTCUSDT"});
  EXPECT_NE(read(state->assets), kept);

  // Nothing tracked: the kept lists and their symbols.
  write(state->tracked_symbols, std::vector<std::string>{});
  // The restore does not depend on the target mode: it happens here on a switch to real. The empty
  // tracked list is what allows it.
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", false}});
  EXPECT_EQ(read(state->assets), kept);
  const std::vector<std::string> expected = {"SOLUSDT", "XRPUSDT"};
  EXPECT_EQ(read(state->tracked_symbols), expected);
  EXPECT_EQ(engine->tracked(), expected);
}

// ---- The credential clear ----------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, ClearCredentialsEmptiesTheKeysAndTheServerFileKeepingTheRest) {
  make_mode_state();
  binance::set_credentials(state->client, keys());
  // The two key lines stand apart, with another setting between them and a comment above, so the
  // check on the text shows that lines are removed by name while the order and the remaining lines
  // stay.
  write_env_file(
      "DEVICE_SECRET=dev-secret\n# keys below\nBINANCE_API_KEY=live-key\nAPI_URL=https://api.example\n"
      "BINANCE_SECRET_KEY=live-secret\n");

  ::testing::internal::CaptureStdout();
  // The clear flag is read like the mode: the text TRUE counts as true, whatever its case.
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}, {"clearCredentials", "TRUE"}});
  const std::string out = ::testing::internal::GetCapturedStdout();

  // The client still holds a credential record after the clear. The key fields are blanked within
  // it and testnet keeps its value, so code that reads the record must not take its presence as
  // proof of usable keys.
  auto creds = binance::get_credentials(state->client);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->apiKey, "");
  EXPECT_EQ(creds->secretKey, "");
  EXPECT_EQ(creds->apiSecret, "");
  EXPECT_EQ(creds->testnet, std::optional<bool>(false));
  auto text = files::read_all(server_env());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "DEVICE_SECRET=dev-secret\n# keys below\nAPI_URL=https://api.example\n");
  struct stat st {};
  ASSERT_EQ(::stat(server_env().c_str(), &st), 0);
  // The rewritten file is open to its owner alone, although it started at 0644: it still holds the
  // device secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(out.find("✅ [Core] Cleared BINANCE_API_KEY/BINANCE_SECRET_KEY from " + server_env().string() +
                     " (preserved DEVICE_SECRET)."),
            std::string::npos);
  EXPECT_NE(out.find("🔄 Trading mode switched to: PAPER"), std::string::npos);
}

TEST_F(RemoteModeCommandsTest, ClearCredentialsRunsOnlyForPaperAndWithoutAFileCreatesNone) {
  make_mode_state();
  const std::string env_text = "DEVICE_SECRET=dev-secret\nBINANCE_API_KEY=live-key\nBINANCE_SECRET_KEY=live-secret\n";
  struct Case {
    const char* name;
    json payload;
  };
  // The clear needs both halves, a switch to paper and a flag that reads as true. Each row breaks
  // one of them, and the text yes shows that an unclear flag counts as not asked for.
  const std::vector<Case> kept = {
      {"to real", json{{"isPaperTrading", false}, {"clearCredentials", true}}},
      {"clear not asked", json{{"isPaperTrading", true}, {"clearCredentials", false}}},
      {"clear neither true nor false", json{{"isPaperTrading", true}, {"clearCredentials", "yes"}}},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    // Keys and file are written again for each case, so a clear done wrongly in one row cannot
    // make the next one fail as well.
    binance::set_credentials(state->client, keys());
    write_env_file(env_text);
    dispatch("SET_PAPER_TRADING", c.payload);
    EXPECT_EQ(binance::get_credentials(state->client), std::optional<records::BinanceCredentials>(keys()));
    EXPECT_EQ(files::read_all(server_env()).value_or(""), env_text);
  }

  // A desktop host (no server file): the keys go, no file appears.
  std::filesystem::remove(server_env());
  // The keys are put in again so that the clear has something to remove; with the file gone, the
  // check below shows that the rewrite does not create a new one.
  binance::set_credentials(state->client, keys());
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}, {"clearCredentials", true}});
  EXPECT_EQ(binance::get_credentials(state->client)->apiKey, "");
  EXPECT_FALSE(std::filesystem::exists(server_env()));
}

// ---- RESET_PAPER_TRADING -----------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, ResetPaperTradingRestartsTheAccountAtOneThousandInPaperMode) {
  // The limit of 70 lies above the bound of 50 at which SET_PAPER_TRADING writes the paper
  // defaults. Finding 80 afterwards proves that the reset writes them without that condition.
  make_mode_state([](CoreStateParts& p) { p.trading_params = json{{"upperVolumeLimitPerOrder", 70.0}}; });
  set_paper_balance(412.0);
  const json kept = {{"checked", {{"futures", {"ETHUSDT"}}}}};
  // The lists are stored in the account that is about to be reset, with nothing tracked, which is
  // the condition under which they are restored at the end.
  set_paper_tracked_assets(kept);

  ::testing::internal::CaptureStdout();
  dispatch("RESET_PAPER_TRADING", std::nullopt, "rp-1");
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(paper_state().balance, 1000.0);
  EXPECT_EQ(paper_state().initial_balance, 1000.0);
  EXPECT_EQ(read(state->balance_summary).total_wallet_balance, 1000.0);
  // The core starts this test in real mode, so the reset is also a switch to paper: flag, engine
  // config and reported switch must all follow, as they do for SET_PAPER_TRADING.
  EXPECT_TRUE(paper_flag());
  const records::TradingEngineConfig config = engine_config();
  EXPECT_TRUE(config.is_paper_trading);
  EXPECT_EQ(config.upper_volume_limit_buy, 80.0);
  EXPECT_EQ(config.upper_volume_limit_sell, 80.0);
  ASSERT_FALSE(engine->mode_switches().empty());
  EXPECT_TRUE(engine->mode_switches().back().paper);
  // The defaults are written whatever limit was stored.
  EXPECT_EQ(read(state->trading_params)["upperVolumeLimitPerOrder"], 80.0);
  EXPECT_EQ(read(state->trading_params)["volumeRefBalance"], 1000.0);
  // The kept lists survive the reset and come back.
  EXPECT_EQ(read(state->tracked_symbols), std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(jobs->names(), std::vector<std::string>{"run_engine_cycle_job"});
  EXPECT_NE(out.find("🔄 [Paper Trading] Virtual account reset to 1000 USDT and mode enabled"), std::string::npos);
  // No acknowledgement, even with an id.
  EXPECT_FALSE(cached_ack("rp-1"));
}

// ---- The paper mode toggle ---------------------------------------------------------------

// A named mode is set; no flag, or one that is neither a boolean nor a text (it counts as not
// given), flips the mode; a text that names neither mode keeps it and is refused. The first
// present of the flag's keys decides.
TEST_F(RemoteModeCommandsTest, PaperModeToggleSetsANamedModeFlipsWithoutOneAndRefusesAnUnclearText) {
  make_mode_state();
  // The field expected is the mode after the command. The field switched says whether the engine
  // was told of a switch, which also happens when the named mode is already in force; ok is what
  // the acknowledgement reports.
  struct Case {
    const char* name;
    const char* cmd;
    bool start_paper;
    std::optional<json> payload;
    bool expected;
    bool switched;
    bool ok;
  };
  // Note the difference from SET_PAPER_TRADING: there null, a number or a missing key is refused,
  // here the same values flip the mode. A text that is neither true nor false is refused by both.
  const std::vector<Case> cases = {
      {"no payload flips", "togglePaperMode", false, std::nullopt, true, true, true},
      {"empty object flips", "SET_PAPER_MODE", true, json::object(), false, true, true},
      {"boolean true", "setPaperMode", false, json{{"isPaperTrading", true}}, true, true, true},
      {"boolean false", "setPaperMode", true, json{{"isPaperTrading", false}}, false, true, true},
      {"text true", "SET_PAPER_MODE", false, json{{"isPaper", "true"}}, true, true, true},
      {"text false", "togglePaperMode", true, json{{"paperTradingMode", "false"}}, false, true, true},
      {"named state already in force", "togglePaperMode", true, json{{"isPaper", true}}, true, true, true},
      {"null flips", "togglePaperMode", true, json{{"isPaperTrading", nullptr}}, false, true, true},
      {"number flips", "setPaperMode", false, json{{"isPaperTrading", 1}}, true, true, true},
      {"object flips", "togglePaperMode", true, json{{"paperTradingMode", json::object()}}, false, true, true},
      {"list flips", "togglePaperMode", false, json{{"isPaper", json::array({true})}}, true, true, true},
      {"first present key is a number: flips", "togglePaperMode", false,
       json{{"isPaperTrading", 1}, {"isPaper", true}}, true, true, true},
      {"text yes keeps and is refused", "SET_PAPER_MODE", true, json{{"isPaperTrading", "yes"}}, true, false, false},
      {"empty text keeps and is refused", "togglePaperMode", false, json{{"isPaper", ""}}, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_paper_flag(c.start_paper);
    // Cleared for each case, so that exactly one push job can be demanded below.
    jobs->clear();
    const auto switches_before = engine->mode_switches().size();
    const std::string id = "pm-" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    dispatch(c.cmd, c.payload, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(paper_flag(), c.expected);
    if (c.switched) {
      EXPECT_EQ(engine_config().is_paper_trading, c.expected);
      // The count is compared and not just the last entry, since an earlier case may have left an
      // entry with the same mode at the end.
      ASSERT_GT(engine->mode_switches().size(), switches_before);
      EXPECT_EQ(engine->mode_switches().back().paper, c.expected);
    } else {
      EXPECT_EQ(engine->mode_switches().size(), switches_before);
      EXPECT_NE(err.find(std::string("⚠️ [Core Command] Paper mode flag is not true or false; trading mode stays ") +
                         (c.start_paper ? "PAPER" : "REAL")),
                std::string::npos)
          << err;
    }
    // The panel learns the mode in force either way.
    auto pushed = jobs->jobs<remote::MiniStatePushJob>("push_mini_state_job");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].device_id, kArmsDevice);
    EXPECT_EQ(pushed[0].document["isPaperTrading"], c.expected);
    EXPECT_EQ(pushed[0].document["miniState"], json({{"isPaperTrading", c.expected}}));
    EXPECT_TRUE(pushed[0].document["timestamp"].is_number_integer());
    // Read from the core's own record. This command does not send its acknowledgement to the
    // cloud, unlike SET_PAPER_TRADING, where the tests wait for it there.
    auto ack = cached_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["action"], "set_paper_mode");
    EXPECT_EQ((*ack)["isPaperTrading"], c.expected);
    EXPECT_EQ((*ack)["ok"], c.ok);
    EXPECT_EQ((*ack)["success"], c.ok);
    if (c.ok) {
      EXPECT_FALSE(ack->contains("error"));
    } else {
      EXPECT_EQ((*ack)["error"], "Paper mode flag must be true or false");
    }
  }
  // Recorded only: nothing of them went to the cloud.
  EXPECT_EQ(cloud.request_count(CloudOp::push), 0u);
}

// ---- Aging check and counter orders ------------------------------------------------------

TEST_F(RemoteModeCommandsTest, AgingCheckOffTakesCounterOrdersWithItAndTheyCannotComeBackAlone) {
  make_mode_state();
  // The counter-order switch exists twice, as this atomic and in the engine's config. Both start
  // on, so the test fails if the aging command turns off just one of them.
  state->auto_order_enabled->store(true);
  records::TradingEngineConfig config = engine_config();
  config.is_aging_enabled = true;
  config.is_auto_order_enabled = true;
  set_engine_config(config);

  ::testing::internal::CaptureStdout();
  // The order matters: the aging check goes off first and takes counter orders with it, and the
  // second command then asks for them while aging is off. That request is answered by forcing the
  // switch to false, not by turning aging back on.
  dispatch("toggleAgingCheck", json{{"enabled", false}}, "ag-1");
  dispatch("toggleAutoOrder", json{{"enabled", true}}, "ao-1");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const records::TradingEngineConfig after = engine_config();
  EXPECT_FALSE(after.is_aging_enabled);
  EXPECT_EQ(after.manual_aging_override, std::optional<bool>(false));
  EXPECT_FALSE(after.is_auto_order_enabled);
  EXPECT_EQ(after.manual_auto_order_override, std::optional<bool>(false));
  EXPECT_FALSE(state->auto_order_enabled->load());
  EXPECT_NE(out.find("🔄 Aging check toggled from remote command: false (auto_order_enabled=false)"),
            std::string::npos);
  EXPECT_NE(out.find("⚠️ [toggleAutoOrder] Aging is disabled, cannot enable Counter! Forcing autoOrderEnabled to "
                     "false."),
            std::string::npos);
  EXPECT_NE(out.find("🔄 Auto Order toggled from remote command: false"), std::string::npos);

  auto pushed = pushes_with("isAgingOrderPriceCheckEnabled");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["isAgingOrderPriceCheckEnabled"], false);
  EXPECT_EQ(pushed[0]["autoOrderEnabled"], false);
  // The nested copy names each switch twice, under both of its keys, and all four must agree. A
  // reader of either name sees the same state.
  EXPECT_EQ(pushed[0]["miniState"], json({{"isAgingOrderPriceCheckEnabled", false},
                                          {"isAgingEnabled", false},
                                          {"autoOrderEnabled", false},
                                          {"isAutoOrderEnabled", false}}));

  auto posts = settings_posts();
  // One post for each command, in the order they were sent. The second carries false although the
  // request said true: what is posted is the state in force, not the one asked for.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].address, settings_address());
  EXPECT_EQ(posts[0].body, json({{"settings",
                                  {{"isAgingOrderPriceCheckEnabled", false},
                                   {"agingEnabled", false},
                                   {"autoOrderEnabled", false},
                                   {"isAutoOrderEnabled", false}}}}));
  EXPECT_EQ(posts[1].body, json({{"settings", {{"autoOrderEnabled", false}}}}));
  // Neither acknowledges.
  EXPECT_FALSE(cached_ack("ag-1"));
  EXPECT_FALSE(cached_ack("ao-1"));
}

TEST_F(RemoteModeCommandsTest, AgingCheckAndCounterOrdersReadTheNamedState) {
  make_mode_state();
  struct Case {
    const char* name;
    std::optional<json> payload;
    std::optional<bool> aging;  // none: the command did nothing
  };
  const std::vector<Case> cases = {
      {"no payload", std::nullopt, std::nullopt},
      {"empty object: on", json::object(), true},
      {"text false", json{{"enabled", "false"}}, false},
      {"second key", json{{"isAgingOrderPriceCheckEnabled", "TRUE"}}, true},
      {"number: on", json{{"enabled", 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::TradingEngineConfig config = engine_config();
    // Starts at the opposite of the expected result. For the row without a payload value_or gives
    // false, so aging starts on, and the check below finds it still on.
    config.is_aging_enabled = !c.aging.value_or(false);
    // The override is removed as well, so finding it set afterwards shows that the command wrote
    // it.
    config.manual_aging_override.reset();
    set_engine_config(config);
    jobs->clear();
    dispatch("toggleAgingCheck", c.payload);
    if (!c.aging) {
      EXPECT_EQ(engine_config().is_aging_enabled, true);
      EXPECT_FALSE(engine_config().manual_aging_override);
      EXPECT_TRUE(jobs->names().empty());
      continue;
    }
    EXPECT_EQ(engine_config().is_aging_enabled, *c.aging);
    EXPECT_EQ(engine_config().manual_aging_override, c.aging);
    ASSERT_EQ(settings_posts().size(), 1u);
    EXPECT_EQ(settings_posts()[0].body["settings"]["agingEnabled"], *c.aging);
  }

  // With the aging check on, counter orders follow the request.
  const std::vector<std::pair<json, bool>> orders = {
      {json{{"enabled", "true"}}, true}, {json{{"autoOrderEnabled", false}}, false}, {json{{"enabled", "on"}}, false}};
  for (const auto& [payload, expected] : orders) {
    SCOPED_TRACE(payload.dump());
    records::TradingEngineConfig config = engine_config();
    // With aging off the request for true would be forced to false, so the condition is set again
    // for each row.
    config.is_aging_enabled = true;
    set_engine_config(config);
    dispatch("toggleAutoOrder", payload);
    EXPECT_EQ(engine_config().is_auto_order_enabled, expected);
    EXPECT_EQ(engine_config().manual_auto_order_override, std::optional<bool>(expected));
    EXPECT_EQ(state->auto_order_enabled->load(), expected);
  }
}

// ---- UPDATE_ALGO_SETTINGS ----------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, UpdateAlgoSettingsAppliesItsThreeSwitchesAndAcknowledgesWithAPush) {
  make_mode_state();
  struct Case {
    const char* name;
    json payload;
    bool algo, aging, counter;
    std::optional<bool> mode;  // none: unchanged (starts real)
  };
  // The defaults are not alike: an absent or unusable value means on for the algo and for aging,
  // but off for counter orders. An empty object therefore switches counter orders off instead of
  // leaving them as they were.
  const std::vector<Case> cases = {
      {"empty object: the defaults", json::object(), true, true, false, std::nullopt},
      {"texts", json{{"algoActive", "false"}, {"agingEnabled", "False"}, {"counterEnabled", "TRUE"}}, false, false,
       true, std::nullopt},
      {"numbers and null: the defaults", json{{"algoActive", 0}, {"agingEnabled", nullptr}, {"counterEnabled", 1}},
       true, true, false, std::nullopt},
      {"paper by boolean", json{{"algoActive", true}, {"isPaperTrading", true}}, true, true, false, true},
      {"paper flag yes: unchanged", json{{"isPaperTrading", "yes"}}, true, true, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_paper_flag(false);
    jobs->clear();
    records::TradingEngineConfig config = engine_config();
    // Emptied so that the check below can show the command leaves it empty. It sets the overrides
    // for aging and counter orders but not this one, while toggleAutoAlgo and the bot switch do
    // set it.
    config.manual_algo_override = std::nullopt;
    config.is_paper_trading = false;
    set_engine_config(config);
    const std::string id = "ua-" + std::to_string(++n);
    dispatch("UPDATE_ALGO_SETTINGS", c.payload, id);

    const records::TradingEngineConfig after = engine_config();
    EXPECT_EQ(state->bot_active->load(), c.algo);
    EXPECT_EQ(state->auto_order_enabled->load(), c.counter);
    EXPECT_EQ(after.is_algo_active, c.algo);
    EXPECT_EQ(after.is_aging_enabled, c.aging);
    EXPECT_EQ(after.manual_aging_override, std::optional<bool>(c.aging));
    EXPECT_EQ(after.is_auto_order_enabled, c.counter);
    EXPECT_EQ(after.manual_auto_order_override, std::optional<bool>(c.counter));
    EXPECT_FALSE(after.manual_algo_override);
    EXPECT_EQ(paper_flag(), c.mode.value_or(false));
    EXPECT_EQ(after.is_paper_trading, c.mode.value_or(false));
    if (c.algo) {
      // A single job, also in the row that switches to paper: the mode change adds no engine cycle
      // of its own here.
      EXPECT_EQ(jobs->names(), std::vector<std::string>{"run_engine_cycle_and_missing_orders"});
    } else {
      EXPECT_TRUE(jobs->names().empty());
    }

    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["action"], "algo_settings_updated");
    EXPECT_EQ((*ack)["algoActive"], c.algo);
    EXPECT_EQ((*ack)["agingEnabled"], c.aging);
    EXPECT_EQ((*ack)["counterEnabled"], c.counter);
    EXPECT_EQ((*ack)["ok"], true);
    for (const json& doc : cloud.pushes(kArmsDevice)) {
      if (!doc.contains("commandAcks") || !doc["commandAcks"].contains(id)) continue;
      EXPECT_EQ(doc["miniState"]["isAlgoActive"], c.algo);
      EXPECT_EQ(doc["miniState"]["isAgingEnabled"], c.aging);
      EXPECT_EQ(doc["miniState"]["isAutoOrderEnabled"], c.counter);
    }
  }
  // No payload at all is not the same as an empty object: the empty object applies the defaults,
  // while this does nothing that would be acknowledged.
  dispatch("UPDATE_ALGO_SETTINGS", std::nullopt, "ua-none");
  EXPECT_FALSE(cached_ack("ua-none"));
}

// ---- toggleAutoAlgo ----------------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, AutoAlgoReadsTheNamedStateAndSwitchesOnWithoutOne) {
  make_mode_state();
  struct Case {
    const char* name;
    std::optional<json> payload;
    bool expected;
  };
  // Despite its name the command does not flip: without a usable state it switches on. In the
  // fourth row the text off is unusable and ends the search, so the false under the second key is
  // not consulted.
  const std::vector<Case> cases = {
      {"no payload: on", std::nullopt, true},
      {"text false", json{{"enabled", "false"}}, false},
      {"second key", json{{"active", true}}, true},
      {"first present key unusable: on", json{{"enabled", "off"}, {"active", false}}, true},
      {"boolean false", json{{"enabled", false}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the opposite, so each row has to change the state.
    state->bot_active->store(!c.expected);
    const std::string id = "aa-" + std::to_string(++n);
    dispatch("toggleAutoAlgo", c.payload, id);
    EXPECT_EQ(state->bot_active->load(), c.expected);
    EXPECT_EQ(engine_config().is_algo_active, c.expected);
    EXPECT_EQ(engine_config().manual_algo_override, std::optional<bool>(c.expected));
    EXPECT_FALSE(cached_ack(id));
  }
  // Checked once after all rows: this command records no job, not even for switching on, and sends
  // no push, unlike the bot switch further down.
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(cloud.request_count(CloudOp::push), 0u);
}

// ---- toggleAutoClose ---------------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, AutoCloseWritesTheSettingPushesPostsAndRecordsItsAcknowledgement) {
  make_mode_state();
  dispatch("toggleAutoClose", json{{"positionAutoClose", "true"}}, "ac-1");

  EXPECT_EQ(read(state->trading_params)["positionAutoClose"], true);
  auto pushed = pushes_with("positionAutoClose");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["positionAutoClose"], true);
  EXPECT_EQ(pushed[0]["miniState"], json({{"positionAutoClose", true}}));
  // The setting and the acknowledgement go separate ways: the push carries the setting alone, and
  // the acknowledgement stays in the core's record, which is why the cloud has none below.
  EXPECT_FALSE(pushed[0].contains("commandAcks"));
  auto posts = settings_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].address, settings_address());
  EXPECT_EQ(posts[0].body, json({{"settings", {{"positionAutoClose", true}}}}));
  EXPECT_EQ(posts[0].user_code, "U1");

  auto ack = cached_ack("ac-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["action"], "toggle_auto_close");
  EXPECT_EQ((*ack)["enabled"], true);
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());

  // A settings document that is not an object stays as it is; unusable values give false.
  write(state->trading_params, json("kept"));
  // The number 1 is not taken as true, and here the fallback is off.
  dispatch("toggleAutoClose", json{{"enabled", 1}});
  EXPECT_EQ(read(state->trading_params), json("kept"));
  EXPECT_EQ(settings_posts().back().body, json({{"settings", {{"positionAutoClose", false}}}}));

  // No payload: nothing.
  jobs->clear();
  dispatch("toggleAutoClose", std::nullopt, "ac-none");
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_FALSE(cached_ack("ac-none"));
}

TEST_F(RemoteModeCommandsTest, SettingsPostsNeedAUserCode) {
  make_mode_state([](CoreStateParts& p) { p.config.user_code = ""; });
  dispatch("toggleAutoOrder", json{{"enabled", false}});
  dispatch("toggleAutoClose", json{{"enabled", true}});
  EXPECT_TRUE(settings_posts().empty());
  // Only the posts depend on the user code; the setting is still written to the core's own
  // parameters.
  EXPECT_EQ(read(state->trading_params)["positionAutoClose"], true);
}

// ---- The master switch -------------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, BotActiveSetsANamedStateAndTogglesOnlyWithoutOne) {
  make_mode_state();
  struct Case {
    const char* name;
    const char* cmd;
    bool start;
    std::optional<json> payload;
    bool expected;
  };
  // A usable state is set, anything else toggles. The last row tells which key decides: active is
  // present with a 1, so the search ends there and the running bot is toggled off, although
  // enabled says true.
  const std::vector<Case> cases = {
      {"no payload toggles on", "toggleBotActive", false, std::nullopt, true},
      {"no payload toggles off", "setBotActive", true, std::nullopt, false},
      {"text false switches off", "toggleBotActive", true, json{{"active", "false"}}, false},
      {"text false while off stays off", "toggleBotActive", false, json{{"active", "false"}}, false},
      {"text TRUE while on stays on", "setBotActive", true, json{{"active", "TRUE"}}, true},
      {"second key", "toggleBotActive", false, json{{"enabled", true}}, true},
      {"null toggles", "toggleBotActive", false, json{{"active", nullptr}}, true},
      {"first present key unusable toggles", "setBotActive", true, json{{"active", 1}, {"enabled", true}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->bot_active->store(c.start);
    jobs->clear();
    const std::string id = "ba-" + std::to_string(++n);
    dispatch(c.cmd, c.payload, id);
    EXPECT_EQ(state->bot_active->load(), c.expected);
    EXPECT_EQ(engine_config().is_algo_active, c.expected);
    EXPECT_EQ(engine_config().manual_algo_override, std::optional<bool>(c.expected));
    // The tray is told on each command, also when the state was named and already in force.
    EXPECT_EQ(tray->running().back(), c.expected);
    auto ack = cached_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["action"], "toggle_bot_active");
    EXPECT_EQ((*ack)["active"], c.expected);
    EXPECT_EQ((*ack)["botStatus"], c.expected ? "RUNNING" : "PAUSED");
    if (c.expected) {
      // Being on after the command is enough for the restore: the row that names on while the bot
      // is already running records it as well.
      EXPECT_EQ(jobs->names(), std::vector<std::string>{"restore_engine_state"});
    } else {
      EXPECT_TRUE(jobs->names().empty());
    }
  }
}

TEST_F(RemoteModeCommandsTest, BotActiveOnWritesTheActivationSettingsPushesAndBeatsWithTheNewStatus) {
  make_mode_state([](CoreStateParts& p) {
    // Both values are there to be carried along: the host type reappears in the heartbeat, and the
    // paper flag in the restore job.
    p.config.mode = "VDS";
    p.config.paper = true;
  });
  // The clock is fixed before the command, so the last filled order time and the push's timestamp
  // can be compared exactly.
  clock->set_wall_ms(1'700'000'000'123);
  dispatch("toggleBotActive", json{{"active", true}}, "ba-on");

  const json settings = read(state->trading_params);
  EXPECT_EQ(settings["hybridPriceMargin"], 60.0);
  EXPECT_EQ(settings["safetyMarginMinProfitRate"], 80.0);
  EXPECT_EQ(settings["assetPositionWeightScale"], 9.0);
  EXPECT_EQ(settings["bullBearMarketScale"], 6.0);
  EXPECT_EQ(settings["lastFilledOrderTime"], 1'700'000'000'123);
  auto restored = jobs->jobs<remote::RestoreEngineStateJob>("restore_engine_state");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(restored[0].paper);

  auto pushed = pushes_with("botActive");
  ASSERT_EQ(pushed.size(), 1u);
  // The same four fields appear at the top level and under miniState, with the timestamp at the
  // top level only. Comparing the complete document also catches an extra field.
  const json four = {{"botActive", true}, {"botStatus", "RUNNING"}, {"autoAlgoMode", true}, {"autoOrderEnabled", true}};
  json expected = four;
  expected["miniState"] = four;
  expected["timestamp"] = 1'700'000'000'123;
  EXPECT_EQ(pushed[0], expected);

  // The heartbeat reaches the cloud on its own time, after the dispatch has returned, so its
  // arrival is waited for before the last one is read.
  ASSERT_TRUE(eventually([&] { return !cloud.heartbeats().empty(); }));
  const auto beat = cloud.heartbeats().back();
  EXPECT_EQ(beat.user_code, "U1");
  EXPECT_EQ(beat.host_type, "VDS");
  EXPECT_EQ(beat.status, "RUNNING");
  EXPECT_EQ(beat.device_id, kArmsDevice);
  EXPECT_EQ(beat.version, std::string(core_version));
  EXPECT_EQ(beat.core_version, std::string(core_version));

  // Recorded only: the cloud has it once a duplicate asks again, and the duplicate changes
  // nothing.
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
  // The same id with the opposite request. If it were carried out the bot would stop; instead the
  // first answer, RUNNING, is sent to the cloud and the bot stays on.
  dispatch("toggleBotActive", json{{"active", false}}, "ba-on");
  auto ack = cloud_ack("ba-on");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["botStatus"], "RUNNING");
  EXPECT_TRUE(state->bot_active->load());

  // Off: PAUSED, no restore, the settings stay.
  jobs->clear();
  cloud.clear_requests();
  dispatch("toggleBotActive", json{{"active", false}});
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(read(state->trading_params), settings);
  // Waits for the last heartbeat to say PAUSED and not merely for one to arrive, because a beat
  // with the earlier status may still come in.
  ASSERT_TRUE(eventually([&] {
    auto beats = cloud.heartbeats();
    return !beats.empty() && beats.back().status == "PAUSED";
  }));
}

// The core starts with the bot stopped, and the minute's settings refresh keeps a stopped
// bot off. Every command that switches the bot on is the user's start: the refresh that
// follows leaves the bot running.
TEST_F(RemoteModeCommandsTest, ACommandThatSwitchesTheBotOnKeepsItOnThroughTheSettingsRefresh) {
  make_mode_state();
  // The cloud's settings say that the bot is on, and still the refresh would keep a stopped bot
  // off. What decides is the stop held in the core, which the commands below have to lift.
  cloud.set_settings("U1", json{{"botActive", true}, {"tradingParams", json::object()}});
  struct Case {
    const char* cmd;
    json payload;
  };
  const std::vector<Case> cases = {
      {"toggleBotActive", json{{"active", true}}},
      {"setBotActive", json{{"enabled", true}}},
      {"UPDATE_ALGO_SETTINGS", json{{"algoActive", true}}},
      {"toggleAutoAlgo", json{{"enabled", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Each case begins under that stop with everything off, so a start by the previous command
    // cannot carry the next one through.
    state->bot_paused->store(true);
    state->bot_active->store(false);
    records::TradingEngineConfig config = engine_config();
    config.is_algo_active = false;
    config.manual_algo_override = std::nullopt;
    set_engine_config(config);

    dispatch(c.cmd, c.payload);
    ASSERT_TRUE(state->bot_active->load());
    AssetsSyncOptions options;
    // One refresh cycle is run directly, so the test does not wait for the minute to pass.
    rt.block_on(run_assets_sync_cycle(state, options));

    EXPECT_TRUE(state->bot_active->load());
    EXPECT_TRUE(engine_config().is_algo_active);
  }

  // Switched off, the bot stays off through the refresh although the settings say on.
  dispatch("toggleBotActive", json{{"active", false}});
  AssetsSyncOptions options;
  rt.block_on(run_assets_sync_cycle(state, options));
  EXPECT_FALSE(state->bot_active->load());
  EXPECT_FALSE(engine_config().is_algo_active);
}

// A settings update that does not name the bot's state, or a switch with no state in it,
// is no start: the stop the core stands under stays, and the refresh keeps the bot off.
TEST_F(RemoteModeCommandsTest, ACommandThatDoesNotSayOnLeavesTheStopStanding) {
  make_mode_state();
  // The cloud says on here too, so a bot that ends up off was kept off by the standing stop and
  // not by the settings.
  cloud.set_settings("U1", json{{"botActive", true}, {"tradingParams", json::object()}});
  struct Case {
    const char* cmd;
    json payload;
  };
  // Two kinds of rows: those that say off, and those that say nothing about the bot. The second
  // kind is the subtle one: UPDATE_ALGO_SETTINGS with an empty object switches the bot on by its
  // default, but does not lift the stop, so the refresh switches it off again.
  const std::vector<Case> cases = {
      {"UPDATE_ALGO_SETTINGS", json{{"agingEnabled", true}, {"counterEnabled", false}}},
      {"UPDATE_ALGO_SETTINGS", json::object()},
      {"UPDATE_ALGO_SETTINGS", json{{"algoActive", false}}},
      {"toggleAutoAlgo", json::object()},
      {"toggleAutoAlgo", json{{"enabled", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump());
    state->bot_paused->store(true);
    state->bot_active->store(false);
    records::TradingEngineConfig config = engine_config();
    config.is_algo_active = false;
    config.manual_algo_override = std::nullopt;
    set_engine_config(config);

    dispatch(c.cmd, c.payload);
    // Checked before the refresh as well, so that a command which lifted the stop is caught even
    // if the cycle were to set it again.
    EXPECT_TRUE(state->bot_paused->load());
    AssetsSyncOptions options;
    rt.block_on(run_assets_sync_cycle(state, options));

    EXPECT_TRUE(state->bot_paused->load());
    EXPECT_FALSE(state->bot_active->load());
    EXPECT_FALSE(engine_config().is_algo_active);
  }
}

// ---- A slow cloud ------------------------------------------------------------------------

TEST_F(RemoteModeCommandsTest, AHeldCloudNeverHoldsUpTheCommands) {
  make_mode_state();
  // Pushes and heartbeats stay unanswered until the release at the end, so a command that waited
  // for either would be stuck.
  cloud.hold_requests(CloudOp::push);
  cloud.hold_requests(CloudOp::heartbeat);
  const auto started = std::chrono::steady_clock::now();
  dispatch("toggleBotActive", json{{"active", true}}, "slow-1");
  dispatch("toggleAutoClose", json{{"enabled", true}}, "slow-2");
  dispatch("toggleAgingCheck", json{{"enabled", true}});
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", true}}, "slow-3");
  dispatch("UPDATE_ALGO_SETTINGS", json::object(), "slow-4");
  // The limit covers all five commands together. One that waited for the held cloud would use it
  // up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(cached_ack("slow-1"));
  EXPECT_TRUE(cached_ack("slow-4"));
  // Proves that the cloud really was holding a request while the commands ran; without that, the
  // time check would say nothing.
  EXPECT_TRUE(eventually([&] { return cloud.requests_held() >= 1; }));
  cloud.release_requests();
}

}  // namespace
}  // namespace quorvel::core::local_api::test
