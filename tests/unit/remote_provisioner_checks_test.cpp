// The rules that decide what reaches a server: identifier and address checks, the language
// code, the text helpers, what step 2 reads from the server's answers, and the environment
// file and unit that step 5 writes; and the host-key trust file under concurrent first uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/host_trust.hpp"
#include "remote_provisioner/provision.hpp"
#include "remote_provisioner/session.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace rp = remote_provisioner;

// This is the text for the label `user_code`; the login-user check gives the same sentence with
// `ssh username` in that place.
constexpr const char* kIdentifierError = "Invalid user_code (must be 1..=64 ASCII [A-Za-z0-9._-])";

// Outer whitespace is trimmed, tabs and newlines included, so three spaces are as empty as no
// text. The length limit is inclusive: 64 characters pass and 65 fail. A space, slash, quote or
// `$` inside refuses the whole value, as does a letter outside ASCII such as `ı`; nothing inside
// is removed to make a value fit.
TEST(RemoteChecks, IdentifiersAreTrimmedAndKeptToTheirCharacters) {
  struct Case {
    std::string value;
    std::optional<std::string> valid;  // the trimmed value, or none for the error
  };
  const Case cases[] = {
      {" \tUSR_42.a-b \n", "USR_42.a-b"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"usr 42", std::nullopt},
      {"usr/42", std::nullopt},
      {"usr\"42", std::nullopt},
      {"usr'42", std::nullopt},
      {"usr$(id)", std::nullopt},
      {"kullanıcı", std::nullopt},
      {"..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = rp::validate_remote_identifier(c.value, "user_code");
    if (c.valid) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.valid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kIdentifierError);
    }
  }
  // The login user: empty means root, anything else is an identifier.
  EXPECT_EQ(*rp::ssh_login_user("  "), "root");
  EXPECT_EQ(*rp::ssh_login_user(" qvsudo "), "qvsudo");
  // `@` is not an identifier character, so a user name cannot bring a host of its own into the
  // `user@host` destination.
  EXPECT_EQ(rp::ssh_login_user("root@evil").error(), "Invalid ssh username (must be 1..=64 ASCII [A-Za-z0-9._-])");
  // A name that ssh would read as an option ("-Fx@host" is "-F x@host") is refused like such a
  // host; a "-" further in is an ordinary character.
  for (const char* user : {"-Fx", " -oProxyCommand ", "-"}) {
    SCOPED_TRACE(user);
    // These names consist of identifier characters, so a separate rule with its own message has to
    // refuse them. The one with a leading space shows that trimming comes before the look at the
    // first character.
    auto r = rp::ssh_login_user(user);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Geçersiz SSH kullanıcı adı");
  }
  EXPECT_EQ(*rp::ssh_login_user("deploy-Fx"), "deploy-Fx");
}

TEST(RemoteChecks, OpenSshReadsNothingAfterItsOptionsAsOne) {
  rp::RemoteSession::Native n;
  n.host = "vds.example.com";
  n.user = "qvsudo";
  n.port = 2222;
  n.key_path = "/keys/id_ed25519";
  n.known_hosts_file = "/data/known_hosts";
  const std::vector<std::string> args = rp::native_script_args(n);
  // Guards the iterator arithmetic that follows: `end() - 3` is undefined on a shorter list.
  ASSERT_GE(args.size(), 3u);
  // "--" ends the options: the destination and the remote command after it are never options.
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--", "qvsudo@vds.example.com", std::string(rp::kRemoteCommand)}));
  // The last three arguments are already compared, so a count of one shows that no `--` stands
  // earlier, where it would end the options too soon.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--"), 1);
}

// Codes are trimmed and matched without regard to case. Both `zh` and `zn` give `ZN`, and an
// unknown or empty code falls back to `EN` instead of failing.
TEST(RemoteChecks, LanguageCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"tr", "TR"}, {" EN ", "EN"}, {"ru", "RU"}, {" zh ", "ZN"}, {"zn", "ZN"}, {"de", "EN"}, {"", "EN"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::normalize_language_code(in), out) << in;
}

// Characters are checked before parsing: `not a url` fails on its spaces, while `::not-a-url` gets
// as far as the parser. `https:path-only` parses but has no authority part, and a user name before
// the host is refused with the same error. An accepted address loses its trailing slashes, three
// of them in the first case, and keeps its letter case.
TEST(RemoteChecks, CloudAddressesSafeForScripts) {
  struct Case {
    const char* url;
    const char* result;  // the address, or the start of the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://api.quorvel.example///", "https://api.quorvel.example", true},
      {" HTTPS://Api.Quorvel.Example/base/ ", "HTTPS://Api.Quorvel.Example/base", true},
      {"http://api.quorvel.example", "API URL must use HTTPS", false},
      {"https://api.quorvel.example/a b", "Invalid API URL characters", false},
      {"https://api.quorvel.example/\"x", "Invalid API URL characters", false},
      {"https://api.quorvel.example/;reboot", "Invalid API URL characters", false},
      {"https://api.quorvel.example/$(id)", "Invalid API URL characters", false},
      {"https://api.quorvel.example/\x7f", "Invalid API URL characters", false},
      {"", "Invalid API URL characters", false},
      {"not a url", "Invalid API URL characters", false},
      {"::not-a-url", "Invalid API URL: ", false},
      {"https:path-only", "Invalid API URL authority", false},
      {"https://user@api.quorvel.example", "Invalid API URL authority", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = rp::resolve_api_base_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      // Compares the start of the message, because the parser's own words follow `Invalid API URL:
      // `.
      EXPECT_EQ(r.error().rfind(c.result, 0), 0u) << r.error();
    }
  }
}

// A host is trimmed like an identifier, but it follows wider rules: the colons of an IPv6 address
// pass, and no brackets are needed around it.
TEST(RemoteChecks, SshHostsThatCouldActAsOptionsOrShellWordsAreRefused) {
  EXPECT_EQ(*rp::validate_ssh_host(" vds.example.com "), "vds.example.com");
  EXPECT_EQ(*rp::validate_ssh_host("2001:db8::1"), "2001:db8::1");
  // One literal is split before its last `b` because `\x85b` would be read as a single longer hex
  // escape. The bytes C2 85 encode U+0085, a control character for a new line, and a lone FF is
  // not valid UTF-8.
  for (const char* host : {"", "  ", "-oProxyCommand=x", "a b", "a;b", "a|b", "a`b", "a$b", "a'b", "a\"b", "a&b",
                           "a\tb", "a\nb", "a\xc2\x85" "b", "a\xff"}) {
    SCOPED_TRACE(host);
    auto r = rp::validate_ssh_host(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Geçersiz SSH sunucu adresi");
  }
}

TEST(RemoteChecks, TextHelpers) {
  // A `\r` goes when a `\n` follows it and stays when it stands alone, as between `b` and `c`.
  // Stripping, by contrast, removes both characters wherever they are and puts nothing in their
  // place, so `b` and `c` end up joined.
  EXPECT_EQ(rp::normalize_line_endings("a\r\nb\rc\nd\r\n"), "a\nb\rc\nd\n");
  EXPECT_EQ(rp::strip_line_breaks("KEY-1\r\n"), "KEY-1");
  EXPECT_EQ(rp::strip_line_breaks("a\rb\nc d"), "abc d");
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds `\'` outside
  // it and opens it again. The backslash and `$x` stay as they are, since the shell takes them
  // literally there.
  EXPECT_EQ(rp::shell_single_quote("it's \\ $x"), "'it'\\''s \\ $x'");
  // Port 22 is the SSH default and is left out of the label.
  EXPECT_EQ(rp::server_label("vds.example.com", 22), "vds.example.com");
  EXPECT_EQ(rp::server_label("vds.example.com", 2222), "vds.example.com:2222");

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("line " + std::to_string(i));
  const auto kept = rp::find_service_failed_lines(twenty);
  ASSERT_EQ(kept.size(), 15u);
  EXPECT_EQ(kept.front(), "line 0");
  EXPECT_EQ(kept.back(), "line 14");
  EXPECT_TRUE(rp::find_service_failed_lines({"QUORVEL_SERVICE_FAILED", "x QUORVEL_SERVICE_FAILED", ""}).empty());
  // Marker lines and empty lines are filtered out, which leaves `boom` as the one line worth
  // showing.
  EXPECT_EQ(rp::find_service_failed_lines({"", "QUORVEL_SERVICE_FAILED", "boom"}), std::vector<std::string>{"boom"});

  // Capital hex digits are refused, not folded, so a digest has to be in lower case before it gets
  // here.
  EXPECT_TRUE(rp::is_sha256_hex(std::string(64, 'a')));
  EXPECT_FALSE(rp::is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(rp::is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(rp::is_sha256_hex(std::string(63, 'a') + "g"));
}

// Ubuntu has to win over Debian, because its text mentions `debian` too. The Enterprise Linux
// family shares one label, and a system that is not recognised, or an empty answer, becomes `Linux
// Server`.
TEST(RemoteChecks, WhatStepTwoReadsFromTheServer) {
  const std::pair<const char*, const char*> systems[] = {
      {"Linux\nNAME=\"Ubuntu\"\nID_LIKE=debian\nDebian", "Ubuntu Linux"},
      {"Linux\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian Linux"},
      {"Linux\nNAME=\"Rocky Linux\"", "Enterprise Linux (RHEL/CentOS/Alma)"},
      {"Linux\nNAME=\"AlmaLinux\"", "Enterprise Linux (RHEL/CentOS/Alma)"},
      {"Linux\nNAME=\"Red Hat Enterprise Linux\"", "Enterprise Linux (RHEL/CentOS/Alma)"},
      {"Linux\nNAME=Fedora", "Fedora Linux"},
      {"Linux\nNAME=\"Arch Linux\"", "Linux Server"},
      {"FreeBSD", "Linux Server"},
      {"", "Linux Server"},
  };
  for (const auto& [text, label] : systems) EXPECT_EQ(rp::system_label_of(text), label) << text;

  // A user is read up to the next colon and trimmed, so ` OTHER7 :extra` gives `OTHER7`, and an
  // empty name becomes `UNKNOWN`. Lines before the marker are passed over; output without either
  // marker is an error.
  struct Case {
    const char* output;
    std::optional<std::string> user;  // none: no service runs
    bool ok = true;
  };
  const Case users[] = {
      {"NO_ACTIVE_SERVICE\n", std::nullopt},
      {"ACTIVE_USER:usr42\n", "usr42"},
      {"noise\nACTIVE_USER: OTHER7 :extra\n", "OTHER7"},
      {"ACTIVE_USER:UNKNOWN\n", "UNKNOWN"},
      {"ACTIVE_USER:\n", "UNKNOWN"},
      {"", std::nullopt, false},
      {"bash: systemctl: command not found\n", std::nullopt, false},
  };
  for (const Case& c : users) {
    SCOPED_TRACE(c.output);
    auto r = rp::active_user_of(c.output);
    // Two levels are kept apart here: the result says whether the answer was understood, the
    // optional inside it whether a service runs. Merging them would make a failed command look
    // like a server with no service.
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.user);
    }
  }
}

// Line breaks are removed so that a value stays on its own line: `tok\nen` becomes `token`.
// Quotes, backslashes and `$` then get a backslash, while the backtick is written unchanged. The
// user code and the device id each appear under two names, and an empty device secret still gets
// its line.
TEST(RemoteChecks, EnvironmentFileAndUnit) {
  rp::ServiceValues v;
  v.api_key = "KEY \"q\"\r\n";
  v.secret_key = "SEC\\RET $HOME `x`";
  v.auth_token = "tok\nen";
  v.device_secret = "";
  v.user_code = "USR42";
  v.device_id = "DEV-7";
  v.api_base = "https://api.quorvel.example";
  v.language = "TR";
  v.ssh_user = "root";
  v.paper = false;
  EXPECT_EQ(rp::build_env_file(v),
            "BINANCE_API_KEY=\"KEY \\\"q\\\"\"\n"
            "BINANCE_SECRET_KEY=\"SEC\\\\RET \\$HOME `x`\"\n"
            "AUTH_TOKEN=\"token\"\n"
            "DEVICE_SECRET=\"\"\n"
            "USER_CODE=\"USR42\"\n"
            "QUORVEL_USER_CODE=\"USR42\"\n"
            "DEVICE_ID=\"DEV-7\"\n"
            "QUORVEL_DEVICE_ID=\"DEV-7\"\n"
            "API_URL=\"https://api.quorvel.example\"\n"
            "QUORVEL_MODE=\"vds\"\n"
            "QUORVEL_LANG=\"TR\"\n");

  const std::string live = rp::build_unit_file(v);
  EXPECT_NE(live.find("\nUser=root\n"), std::string::npos);
  // The line break directly after `--language TR` also shows that a live service gets no
  // `--paper`.
  EXPECT_NE(live.find("\nExecStart=/opt/quorvel/quorvel-core --mode vds --user-code USR42 --device-id DEV-7 --port 8765 "
                      "--language TR\nEnvironment=API_URL=https://api.quorvel.example\n"),
            std::string::npos)
      << live;
  v.paper = true;
  v.ssh_user = "qvsudo";
  const std::string paper = rp::build_unit_file(v);
  EXPECT_NE(paper.find("--language TR --paper\n"), std::string::npos);
  EXPECT_NE(paper.find("\nUser=qvsudo\n"), std::string::npos);
  // The tail is 37 characters long, 10 for the `[Install]` line and 27 for the `WantedBy` line,
  // newlines included. Finding it at size minus 37 means the unit ends with it.
  EXPECT_EQ(paper.rfind("[Install]\nWantedBy=multi-user.target\n"), paper.size() - 37);
}

TEST(RemoteChecks, ThePasswordPromptBesideTheProgramComesFirst) {
  TempDir dir;
  auto place = [&](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "quorvel-askpass") << "#!/bin/sh\n";
    // The execute permission matters: the lookup passes over a file without it, so the copies
    // placed here would not be found.
    fs::permissions(folder / "quorvel-askpass", fs::perms::owner_all);
    return folder / "quorvel-askpass";
  };
  rp::AskpassPlaces places;
  places.program_dir = dir / "bin";
  places.local_data_dir = dir / "local" / "QUORVEL";
  fs::create_directories(*places.program_dir);
  // The program folder exists but is empty, which counts as not found and gives an empty optional.
  EXPECT_EQ(rp::find_askpass_helper(places), std::nullopt);
  const fs::path local = place(*places.local_data_dir);
  EXPECT_EQ(rp::find_askpass_helper(places), local);
  const fs::path beside = place(*places.program_dir);
  // Both copies exist now, so this result shows the order of preference and not mere presence.
  EXPECT_EQ(rp::find_askpass_helper(places), beside);
  // A file that cannot run is passed over.
  fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(rp::find_askpass_helper(places), local);
}


TEST(HostTrust, ServersTrustedAtOnceAreAllKept) {
  // Each first use reads, adds and rewrites the file: without the lock some would be lost.
  TempDir dir;
  const fs::path file = dir / "vds_known_hosts.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run. `file` can be a
    // reference, since the joins come before it goes out of scope.
    threads.emplace_back([&file, i] {
      // The name goes in with capitals and is looked up below in lower case, so the store folds
      // the host's case. An empty optional means that the key was accepted.
      EXPECT_EQ(rp::verify_known_host(file, "VDS-" + std::to_string(i) + ".example:22", "SHA256:key" + std::to_string(i)),
                std::nullopt);
    });
  }
  // The file is read after the joins; earlier it could still lack entries of threads at work.
  for (auto& t : threads) t.join();
  std::ifstream in(file);
  const nlohmann::json store = nlohmann::json::parse(in);
  ASSERT_EQ(store.size(), 16u) << store;
  EXPECT_EQ(store["vds-3.example:22"], "SHA256:key3");
  // Pinned: the same server with another key is refused from now on.
  const auto refusal = rp::verify_known_host(file, "vds-3.example:22", "SHA256:other");
  // A value in the optional is the refusal text, so true here means that the key was turned down.
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("SSH HOST KEY MISMATCH for vds-3.example:22"), std::string::npos) << *refusal;
}

}  // namespace
}  // namespace quorvel::testing
