#pragma once
// Update packages for tests, made by scripts/make_update_package exactly as releases are:
// a release key pair of the test's own, real packages of given program files, and stand-in
// packages whose install step only records that it ran (and succeeds or fails). Include it
// from a test file (it needs QUORVEL_SOURCE_DIR, which test files are compiled with).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvel::testing {

struct TestReleaseKey {
  std::filesystem::path private_pem;
  std::string public_key_base64;  // the 32 raw bytes, standard base64
};

struct TestUpdatePackage {
  std::filesystem::path path;
  std::string file_name;
  std::string sha256;     // lower-case hex, as the builder printed it
  std::string signature;  // standard base64
};

inline std::string read_test_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string test_base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A fresh Ed25519 key pair in `dir` (openssl genpkey).
inline TestReleaseKey make_test_release_key(const std::filesystem::path& dir) {
  TestReleaseKey key;
  std::filesystem::create_directories(dir);
  key.private_pem = dir / "release_test_key.pem";
  const auto der = dir / "release_test_key.pub.der";
  ProcessOptions gen;
  gen.args = {"genpkey", "-algorithm", "ED25519", "-out", key.private_pem.string()};
  if (run_process("/usr/bin/openssl", gen).exit_code != 0) throw std::runtime_error("openssl genpkey failed");
  ProcessOptions pub;
  pub.args = {"pkey", "-in", key.private_pem.string(), "-pubout", "-outform", "DER", "-out", der.string()};
  if (run_process("/usr/bin/openssl", pub).exit_code != 0) throw std::runtime_error("openssl pkey failed");
  const std::string bytes = read_test_file(der);
  if (bytes.size() < 32) throw std::runtime_error("short public key");
  key.public_key_base64 = test_base64(bytes.substr(bytes.size() - 32));
  return key;
}

inline std::filesystem::path update_package_builder() {
  return std::filesystem::path(QUORVEL_SOURCE_DIR) / "scripts" / "make_update_package";
}

// Runs the builder; `env` adds to (and overrides) the test's environment, e.g. the signing
// domain line. Throws with the builder's error output when it fails.
inline TestUpdatePackage build_test_update_package(const TestReleaseKey& key, const std::string& version,
                                                   const std::filesystem::path& out_dir,
                                                   const std::vector<std::filesystem::path>& programs,
                                                   const std::optional<std::filesystem::path>& install_step = {},
                                                   const std::map<std::string, std::string>& env = {}) {
  ProcessOptions o;
  o.inherit_env = true;
  o.env = env;
  o.args = {update_package_builder().string(), "--key", key.private_pem.string()};
  if (install_step) {
    o.args.push_back("--install-step");
    o.args.push_back(install_step->string());
  }
  o.args.push_back(version);
  o.args.push_back(out_dir.string());
  for (const auto& p : programs) o.args.push_back(p.string());
  const ProcessResult r = run_process("/bin/sh", o);
  if (r.exit_code != 0) throw std::runtime_error("make_update_package failed: " + r.err);
  const auto printed = nlohmann::json::parse(r.out);
  TestUpdatePackage pkg;
  pkg.file_name = printed.at("file").get<std::string>();
  pkg.sha256 = printed.at("sha256").get<std::string>();
  pkg.signature = printed.at("sig").get<std::string>();
  pkg.path = out_dir / pkg.file_name;
  return pkg;
}

// A stand-in package: its install step records its run in $QUORVEL_TEST_UPDATE_MARKER
// (install_dir=, QUORVEL_INSTALL_DIR=, stopped_before=yes|no when $QUORVEL_TEST_STOP_RECORD
// is set) and exits 0, or, with `succeeds` false, records and exits 1. It replaces nothing.
inline TestUpdatePackage build_fake_update_package(const TestReleaseKey& key, const std::string& version,
                                                   const std::filesystem::path& out_dir, bool succeeds = true) {
  const auto step = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests" / "support" / "update" /
                    (succeeds ? "fake_install_ok.sh" : "fake_install_fail.sh");
  return build_test_update_package(key, version, out_dir, {}, step);
}

}  // namespace quorvel::testing
