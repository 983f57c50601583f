// The Linux update package as the release script builds it: its digest and signature
// verify with the updater's own checks, and run with "/S" "/UPDATE" it replaces the
// installed programs, or leaves them as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "security/crypto.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "version_updater/download_trust.hpp"
#include "version_updater/restart_step.hpp"

namespace quorvel::version_updater {
namespace version_updater_update_package_test {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::read_test_file;
using testing::ScopedEnv;
using testing::TempDir;

// Creates missing parent folders and overwrites an existing file. The stream is a temporary, so
// the file is flushed and closed when the statement ends, before a package or builder reads it.
// Files get the default creation mode, without execute bits.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs the package with this process's environment, in which QUORVEL_INSTALL_DIR is controlled by
// the caller alone: a path sets it and nullopt leaves it absent.
testing::ProcessResult run_package(const fs::path& package, std::vector<std::string> args,
                                   std::optional<std::string> install_dir) {
  ProcessOptions o;
  o.inherit_env = true;
  // Keeps a value from the developer's own shell out of the child. Callers that pass a folder rely
  // on the entry in env taking effect although the same name is listed here.
  o.unset = {"QUORVEL_INSTALL_DIR"};
  if (install_dir) o.env["QUORVEL_INSTALL_DIR"] = *install_dir;
  o.args = std::move(args);
  return testing::run_process(package.string(), o);
}

class UpdatePackage : public ::testing::Test {
 protected:
  // Lays out two sets under one temporary folder: new/ holds what gets packed, install/ holds
  // programs whose text differs from it, so reading a file back tells which set it came from.
  void SetUp() override {
    key = testing::make_test_release_key(dir.path());
    // A real shell script, because one test runs the installed copy and reads its output.
    write_file(dir / "new/quorvel-core", "#!/bin/sh\necho core 12.2.0\n");
    // The explicit length keeps the bytes after the embedded NUL: 14 for "desktop 12.2.0", 1 for
    // the NUL and 6 for "binary" make 21. Without it the string would end at 14, and the tests
    // would not show that binary content survives packing.
    write_file(dir / "new/quorvel", std::string("desktop 12.2.0\0binary", 21));
    write_file(dir / "new/quorvel-askpass", "askpass 12.2.0");
    for (const char* name : {"quorvel-core", "quorvel", "quorvel-askpass"})
      write_file(dir / "install" / name, std::string("old ") + name);
  }

  std::vector<fs::path> programs() const {
    return {dir / "new/quorvel-core", dir / "new/quorvel", dir / "new/quorvel-askpass"};
  }

  // Compares whole contents, so a partly written program fails as well as a replaced one. EXPECT
  // rather than ASSERT lets one call report on all three programs.
  void expect_old_programs() const {
    for (const char* name : {"quorvel-core", "quorvel", "quorvel-askpass"})
      EXPECT_EQ(read_test_file(dir / "install" / name), std::string("old ") + name) << name;
  }

  // Declared before key because SetUp creates the key under this folder; the folder therefore also
  // outlives key on destruction.
  TempDir dir;
  testing::TestReleaseKey key;
};

// Runs the whole chain once per signing domain: build, compare the reported values with the files
// on disk, verify as the updater does, then change one signed input at a time and expect a
// refusal.
TEST_F(UpdatePackage, DigestAndSignatureOfTheBuilderVerify) {
  struct Case {
    const char* domain;  // the signing domain line for the builder and the check; null: default
  } cases[] = {{nullptr}, {"QUORVEL-TESTING-V2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain ? c.domain : "default domain");
    ScopedEnv env;
    std::map<std::string, std::string> build_env;
    if (c.domain) {
      // The domain is needed on both sides: this call sets it for the verification in this
      // process, the next line for the builder's process. Set on one side only, the two would sign
      // and check different text.
      env.set("QUORVEL_UPDATE_SIGNING_DOMAIN", c.domain);
      build_env["QUORVEL_UPDATE_SIGNING_DOMAIN"] = c.domain;
    } else {
      // A domain inherited from the shell would make the check differ from the default the builder
      // used.
      env.unset("QUORVEL_UPDATE_SIGNING_DOMAIN");
    }
    // Each case builds into its own folder, so the second cannot pass on files left by the first.
    const fs::path out = dir / (c.domain ? "out-domain" : "out-default");
    // The builder reads the domain from the environment; unset it there for the default.
    auto pkg = testing::build_test_update_package(key, "12.2.0", out, programs(), std::nullopt, build_env);
    EXPECT_EQ(pkg.file_name, "QUORVEL_12.2.0_x64-setup.run");
    EXPECT_EQ(pkg.sha256, security::sha256_hex(read_test_file(pkg.path)));
    // The files beside the package end in a newline, while the fields of pkg hold the bare value.
    EXPECT_EQ(read_test_file(out / (pkg.file_name + ".sha256")), pkg.sha256 + "\n");
    EXPECT_EQ(read_test_file(out / (pkg.file_name + ".sig")), pkg.signature + "\n");

    auto digest = verify_sha256(pkg.path, pkg.sha256);
    // Must be an ASSERT: std::get below throws if verify_sha256 returned an error instead of the
    // digest.
    ASSERT_TRUE(std::holds_alternative<std::string>(digest));
    // Takes the digest computed from the file, not the builder's claim, so the signature is tied
    // to the bytes on disk.
    auto signature = verify_release_signature(pkg.file_name, std::get<std::string>(digest), pkg.signature,
                                              key.public_key_base64, true);
    // The streamed std::get is evaluated only when the assertion fails, which is when the variant
    // holds the error.
    ASSERT_TRUE(std::holds_alternative<bool>(signature)) << std::get<VerificationError>(signature).message;
    EXPECT_TRUE(std::get<bool>(signature));

    // The same signature under another domain line, file name or key does not verify.
    {
      // Confined to this block so that the matching domain is back for the checks below; otherwise
      // they would be refused because of the domain and show nothing about name or key.
      ScopedEnv other("QUORVEL_UPDATE_SIGNING_DOMAIN", "QUORVEL-OTHERSID-V9");
      auto r = verify_release_signature(pkg.file_name, pkg.sha256, pkg.signature, key.public_key_base64, true);
      EXPECT_TRUE(std::holds_alternative<VerificationError>(r));
    }
    // Digest and signature are unchanged and only the version in the name differs, so a refusal
    // shows that the name is part of what is signed.
    auto renamed = verify_release_signature("QUORVEL_12.2.1_x64-setup.run", pkg.sha256, pkg.signature,
                                            key.public_key_base64, true);
    EXPECT_TRUE(std::holds_alternative<VerificationError>(renamed));
    auto other_key = testing::make_test_release_key(dir / (c.domain ? "k2" : "k1"));
    auto wrong_key = verify_release_signature(pkg.file_name, pkg.sha256, pkg.signature,
                                              other_key.public_key_base64, true);
    EXPECT_TRUE(std::holds_alternative<VerificationError>(wrong_key));
  }
}

TEST_F(UpdatePackage, RunReplacesTheInstalledPrograms) {
  auto pkg = testing::build_test_update_package(key, "12.2.0", dir / "out", programs());
  auto r = run_package(pkg.path, {"/S", "/UPDATE"}, (dir / "install").string());
  // Stops here on failure, as the comparisons below would only repeat that nothing was installed.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"quorvel-core", "quorvel", "quorvel-askpass"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_test_file(dir / "install" / name), read_test_file(dir / "new" / name));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "install" / name).c_str(), &st), 0);
    // The source files were written without execute bits, so 0755 has to come from the package.
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // Nothing of the staging is left beside the programs.
  std::vector<std::string> names;
  // The iterator returns dot files too, so a leftover such as .quorvel.update-new would show up in
  // the list.
  for (const auto& e : fs::directory_iterator(dir / "install")) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting puts "quorvel" first, since it is a prefix of the
  // other two.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorvel", "quorvel-askpass", "quorvel-core"}));
  // The new core program is the one that runs now.
  auto ran = testing::run_process((dir / "install/quorvel-core").string(), ProcessOptions{});
  EXPECT_EQ(ran.out, "core 12.2.0\n");
}

TEST_F(UpdatePackage, RefusedRunsLeaveTheOldPrograms) {
  auto pkg = testing::build_test_update_package(key, "12.2.0", dir / "out", programs());
  const std::string bytes = read_test_file(pkg.path);
  const fs::path truncated = dir / "damaged" / "truncated.run";
  write_file(truncated, bytes.substr(0, bytes.size() - 40));
  // write_file leaves the copy without execute permission. Without this the launch itself would
  // fail and the package's own check would not be reached.
  fs::permissions(truncated, fs::perms::owner_all);
  const fs::path flipped = dir / "damaged" / "flipped.run";
  std::string changed = bytes;
  // XOR with a non-zero value is certain to change the byte while the size stays the same, so this
  // case needs a check of content, not of length.
  changed[bytes.size() - 30] = static_cast<char>(changed[bytes.size() - 30] ^ 0x55);
  write_file(flipped, changed);
  fs::permissions(flipped, fs::perms::owner_all);
  const std::string install = (dir / "install").string();

  // Each row departs from an accepted run in one respect, so a refusal can be put down to that
  // respect.
  struct Case {
    const char* what;
    fs::path package;
    std::vector<std::string> args;
    std::optional<std::string> install_dir;
  } cases[] = {
      {"without /UPDATE", pkg.path, {"/S"}, install},
      {"without /S", pkg.path, {"/UPDATE"}, install},
      {"an unknown argument", pkg.path, {"/S", "/UPDATE", "--now"}, install},
      {"no install folder named", pkg.path, {"/S", "/UPDATE"}, std::nullopt},
      {"a relative install folder", pkg.path, {"/S", "/UPDATE"}, std::string("install")},
      {"a missing install folder", pkg.path, {"/S", "/UPDATE"}, (dir / "nowhere").string()},
      {"a truncated payload", truncated, {"/S", "/UPDATE"}, install},
      {"a damaged payload", flipped, {"/S", "/UPDATE"}, install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_package(c.package, c.args, c.install_dir);
    EXPECT_NE(r.exit_code, 0);
    // The prefix shows that the package itself refused; a shell or launch error would also give a
    // non-zero exit code.
    EXPECT_NE(r.err.find("QUORVEL update package: "), std::string::npos) << r.err;
    // Checked after every case because all of them share one install folder: a case that replaced
    // something is reported under its own name.
    expect_old_programs();
  }
}

TEST_F(UpdatePackage, InstallStepReplacesAllOrNothing) {
  auto pkg = testing::build_test_update_package(key, "12.2.0", dir / "out", programs());
  // A leftover staging file of an earlier run is replaced; a folder in the way of one
  // program stops the update after another program was already staged.
  write_file(dir / "install/.quorvel.update-new", "leftover");
  // The inner folder makes the obstacle non-empty, so neither unlink nor rmdir can clear it out of
  // the way.
  fs::create_directories(dir / "install/.quorvel-core.update-new/inside");
  auto r = run_package(pkg.path, {"/S", "/UPDATE"}, (dir / "install").string());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("QUORVEL update package: cannot stage quorvel-core"), std::string::npos) << r.err;
  expect_old_programs();
  // Holds for the planted leftover as well: a failed run must clean up staging files, whoever
  // created them.
  EXPECT_FALSE(fs::exists(dir / "install/.quorvel.update-new"));
  EXPECT_FALSE(fs::exists(dir / "install/.quorvel-askpass.update-new"));

  fs::remove_all(dir / "install/.quorvel-core.update-new");
  // Planted again because the failed run has removed the first one. With the obstacle gone, this
  // run shows that a stale staging file alone does not block an update.
  write_file(dir / "install/.quorvel.update-new", "leftover");
  r = run_package(pkg.path, {"/S", "/UPDATE"}, (dir / "install").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"quorvel-core", "quorvel", "quorvel-askpass"})
    EXPECT_EQ(read_test_file(dir / "install" / name), read_test_file(dir / "new" / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "install/.quorvel.update-new"));
}

// Covers the fake packages used in place of real ones: they write what they were given to a marker
// file, end with the chosen exit code and still carry a valid signature.
TEST_F(UpdatePackage, StandInPackagesRecordTheirRunAndReplaceNothing) {
  struct Case {
    bool succeeds;
    int exit_code;
    std::string record;
  } cases[] = {
      {true, 0, "install_dir=" + (dir / "install").string() + "\nQUORVEL_INSTALL_DIR=" + (dir / "install").string() +
                    "\nstopped_before=no\n"},
      {false, 1, "install_dir=" + (dir / "install").string() + "\nfailed=yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.succeeds ? "succeeds" : "fails");
    const fs::path out = dir / (c.succeeds ? "ok" : "fail");
    auto pkg = testing::build_fake_update_package(key, "12.2.0", out, c.succeeds);
    const fs::path marker = out / "marker";
    ProcessOptions o;
    o.inherit_env = true;
    o.env = {{"QUORVEL_INSTALL_DIR", (dir / "install").string()}, {"QUORVEL_TEST_UPDATE_MARKER", marker.string()}};
    // An inherited value could alter the record, which is compared in full below.
    o.unset = {"QUORVEL_TEST_STOP_RECORD"};
    o.args = {"/S", "/UPDATE"};
    auto r = testing::run_process(pkg.path.string(), o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(read_test_file(marker), c.record);
    expect_old_programs();
    // Holds for the failing package too: the signature vouches for name and content, not for the
    // outcome of a run.
    auto sig = verify_release_signature(pkg.file_name, pkg.sha256, pkg.signature, key.public_key_base64, true);
    EXPECT_TRUE(std::holds_alternative<bool>(sig));
  }
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain ')' or spaces, so the search
  // starts from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the
  // state, hence close + 2.
  const auto close = stat.rfind(')');
  // A missing ')' means that nothing usable was read, as when the process vanished between open
  // and read, and counts as ended.
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST_F(UpdatePackage, RunnerGivesThePackageNothingOfOursAndBoundsItsTime) {
  // An install step that reports what it was given, then, when asked, leaves a process of
  // its own running and waits for it.
  write_file(dir / "probe_step.sh",
             "#!/bin/sh\n"
             "{\n"
             "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
             "  if [ -e /proc/$$/fd/57 ]; then echo fd57=open; else echo fd57=closed; fi\n"
             "  echo \"QUORVEL_INSTALL_DIR=$QUORVEL_INSTALL_DIR\"\n"
             "} > \"$QUORVEL_TEST_UPDATE_MARKER\"\n"
             "if [ -n \"${QUORVEL_TEST_SLEEP:-}\" ]; then\n"
             "  sleep \"$QUORVEL_TEST_SLEEP\" &\n"
             "  echo $! > \"$QUORVEL_TEST_UPDATE_MARKER.pid\"\n"
             "  wait\n"
             "fi\n"
             "exit 0\n");
  // No programs are packed; the probe script serves as the install step.
  auto pkg = testing::build_test_update_package(key, "12.2.0", dir / "out", {}, dir / "probe_step.sh");
  const fs::path marker = dir / "marker";

  // A descriptor of ours without close-on-exec, which the package must not see.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 never copies close-on-exec, so 57 would survive into a child unless the runner closes it.
  // The number must match the one the probe looks for.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);

  // An empty result stands for success. The second row sleeps 60 s against a limit of 1500 ms, so
  // it can end early only by being stopped.
  struct Case {
    const char* what;
    std::optional<std::string> sleep;
    std::chrono::milliseconds limit;
    std::string result;
  } cases[] = {
      {"ends in time", std::nullopt, std::chrono::seconds(60), ""},
      {"overruns its limit", std::string("60"), std::chrono::milliseconds(1500),
       "the update package did not end within 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the record of the first case could satisfy the second.
    fs::remove(marker);
    ScopedEnv env;
    env.set("QUORVEL_TEST_UPDATE_MARKER", marker.string()).set("QUORVEL_TEST_SLEEP", c.sleep);
    runtime::Runtime rt(2);
    const auto started = std::chrono::steady_clock::now();
    const std::string result = rt.block_on(run_update_package(pkg.path, dir / "install", c.limit));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, c.result);
    // Lies well between the 1.5 s limit and the 60 s sleep: waiting for the sleep to finish would
    // fail here, while a slow machine still passes.
    EXPECT_LT(took, std::chrono::seconds(30));
    // Also expected from the run that is stopped, since the probe writes its record before it
    // starts to sleep.
    EXPECT_EQ(read_test_file(marker), "stdin=/dev/null\nfd57=closed\nQUORVEL_INSTALL_DIR=" +
                                          (dir / "install").string() + "\n");
    if (c.sleep) {
      // The package's own child went with it.
      const std::string pid = read_test_file(marker.string() + ".pid");
      // An empty pid would make process_ended read /proc//stat, which is the system-wide
      // /proc/stat; it has no ')' and would count as ended.
      ASSERT_FALSE(pid.empty());
      // Polls because a killed process may take a moment to disappear. The pid is cut at the
      // newline that echo added.
      EXPECT_TRUE(testing::eventually([&] { return process_ended(pid.substr(0, pid.find('\n'))); })) << pid;
    }
  }
  ::close(57);

  runtime::Runtime rt(2);
  // A package that cannot be started is reported through the returned text as well, with the
  // system's wording for the error.
  EXPECT_EQ(rt.block_on(run_update_package(dir / "absent.run", dir / "install", std::chrono::seconds(5))),
            "Failed to launch NSIS installer: No such file or directory");
}

// Each row must fail with its own message, which shows that the builder stopped at the intended
// check and not at an earlier one.
TEST_F(UpdatePackage, BuilderRefusesBadInput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"no key", {"12.2.0", (dir / "o").string(), (dir / "new/quorvel").string()}, "no release key"},
      {"version with a slash", {"--key", key.private_pem.string(), "1/2", (dir / "o").string(),
                                (dir / "new/quorvel").string()}, "version must be made of"},
      {"missing program", {"--key", key.private_pem.string(), "12.2.0", (dir / "o").string(),
                           (dir / "new/absent").string()}, "no program file"},
      {"same program twice", {"--key", key.private_pem.string(), "12.2.0", (dir / "o").string(),
                              (dir / "new/quorvel").string(), (dir / "new/quorvel").string()}, "program given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions o;
    o.inherit_env = true;
    // The key can also come from this variable, so a developer's setting would let the "no key"
    // row get past its check.
    o.unset = {"QUORVEL_RELEASE_KEY"};
    // The builder is passed to /bin/sh as a script, followed by the arguments of the case, so it
    // needs no execute bit.
    o.args = {testing::update_package_builder().string()};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    auto r = testing::run_process("/bin/sh", o);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o" / "QUORVEL_12.2.0_x64-setup.run"));
  }
}

}  // namespace version_updater_update_package_test
}  // namespace quorvel::version_updater
