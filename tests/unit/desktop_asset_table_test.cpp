// The embedded web interface: the table built from the interface's build folder, the
// request lookup with its fallbacks, Brotli decoding, content types and the window icon.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bin/desktop/embedded/asset_mime.hpp"
#include "bin/desktop/embedded/asset_table.hpp"
#include "bin/desktop/embedded/window_icon.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorvel::desktop;

namespace {

const fs::path dist_dir = fs::path(QUORVEL_BINARY_DIR) / "src/bin/desktop/interface/dist";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const EmbeddedAsset& real(std::string_view key) {
  const auto* a = lookup_asset(embedded_asset_table(), key);
  if (!a) throw std::runtime_error("missing in the embedded table: " + std::string(key));
  return *a;
}

std::string decoded(const EmbeddedAsset& a) {
  auto r = decode_asset(a);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// The first key of the real table that matches the pattern.
std::string real_key(const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& a : embedded_asset_table().entries) {
    if (std::regex_match(std::string(a.path), re)) return std::string(a.path);
  }
  return {};
}

// A table of its own for the fallback rules: real compressed bytes under chosen keys, and
// entries that do not decode.
struct FallbackTable {
  std::vector<unsigned char> garbage{0xff, 0xfe, 0x00, 0x13, 0x37, 0x42, 0x99, 0x01};
  std::vector<unsigned char> truncated;
  std::vector<EmbeddedAsset> entries;
  AssetTable table;

  FallbackTable() {
    const auto& launcher = real("/launcher.html");
    truncated.assign(launcher.brotli.begin(), launcher.brotli.begin() + launcher.brotli.size() / 2);
    entries = {
        {"/audio/manifesto-en-01.mp4", "video/mp4", real("/icons/32x32.png").brotli},
        {"/broken.html", "text/html", truncated},
        {"/broken.js", "text/javascript", garbage},
        {"/broken/index.html", "text/html", real("/splash.html").brotli},
        {"/docs/index.html", "text/html", real("/splash.html").brotli},
        {"/index.html", "text/html", real("/index.html").brotli},
        {"/launcher.html", "text/html", real("/launcher.html").brotli},
        {"/q r.js", "text/javascript", real("/assets/qr.js").brotli},
    };
    table = AssetTable{entries};
  }
};

}  // namespace

TEST(DesktopAssetTable, RequestPathIsTheDecodedPathWithoutQueryFragmentOrOuterSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/launcher", "launcher"},
      {"/launcher/", "launcher"},
      {"/assets/qr.js?v=ab12cd34", "assets/qr.js"},
      {"/audio/manifesto-en-01.mp4?v=ab12cd34#t=3", "audio/manifesto-en-01.mp4"},
      {"/a#frag?not-a-query", "a"},
      {"/q%20r.js", "q r.js"},
      {"/assets/q%72.js", "assets/qr.js"},
      {"/100%", "100%"},
      {"/bad%zzescape%4", "bad%zzescape%4"},
      {"/a%3Fb", "a?b"},                                 // an escaped "?" is part of the name
      {"quorvel://localhost/launcher.html?step=login", "launcher.html"},
      {"http://quorvel.localhost", "index.html"},
      {"http://quorvel.localhost/", "index.html"},
      {"launcher.html", "launcher.html"},
  };
  for (const auto& [request, path] : cases) {
    EXPECT_EQ(asset_request_path(request), path) << request;
  }
}

TEST(DesktopAssetTable, LookupFallsBackToHtmlThenFolderIndexThenTheMainPage) {
  const FallbackTable t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/launcher", "/launcher.html"},
      {"/launcher/", "/launcher.html"},
      {"/launcher.html?post_update=1", "/launcher.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/favicon-32x32.png", "/index.html"},
      {"/favicon-16x16.png", "/index.html"},
      {"/apple-touch-icon.png", "/index.html"},
      {"/nothing/at/all", "/index.html"},
      {"/q%20r.js", "/q r.js"},
      {"/audio/manifesto-en-01.mp4?v=ab12cd34", "/audio/manifesto-en-01.mp4"},
  };
  for (const auto& [request, key] : cases) {
    const auto* found = find_asset(t.table, request);
    ASSERT_NE(found, nullptr) << request;
    EXPECT_EQ(found->path, key) << request;
    const auto served = serve_asset(t.table, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, key) << request;
    EXPECT_EQ(served->bytes, decoded(*found)) << request;
  }
}

TEST(DesktopAssetTable, AnEntryThatDoesNotDecodeCountsAsMissing) {
  const FallbackTable t;
  // find_asset does not decode; serving does and moves on to the next candidate.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/broken.js", "/broken.js", "/index.html"},
      {"/broken.html", "/broken.html", "/index.html"},
      // "/broken" itself is absent, "/broken.html" is truncated: the folder's index answers.
      {"/broken", "/broken.html", "/broken/index.html"},
  };
  for (const auto& [request, found_key, served_key] : cases) {
    const auto* found = find_asset(t.table, request);
    ASSERT_NE(found, nullptr) << request;
    EXPECT_EQ(found->path, found_key) << request;
    const auto served = serve_asset(t.table, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, served_key) << request;
  }
}

TEST(DesktopAssetTable, WithoutADecodableMainPageNothingIsServed) {
  const std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff};
  const std::vector<EmbeddedAsset> entries = {{"/index.html", "text/html", garbage}};
  const AssetTable table{entries};
  EXPECT_FALSE(serve_asset(table, "/"));
  EXPECT_FALSE(serve_asset(table, "/launcher"));
  const AssetTable empty{};
  EXPECT_EQ(find_asset(empty, "/"), nullptr);
  EXPECT_FALSE(serve_asset(empty, "/index.html"));
}

TEST(DesktopAssetTable, DecodingRejectsDamagedData) {
  const auto& qr = real("/assets/qr.js");
  std::vector<unsigned char> trailing(qr.brotli.begin(), qr.brotli.end());
  trailing.push_back(0x00);
  std::vector<unsigned char> cut(qr.brotli.begin(), qr.brotli.end() - 1);
  std::vector<unsigned char> flipped(qr.brotli.begin(), qr.brotli.end());
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::vector<unsigned char> garbage{0xff, 0xfe, 0xfd, 0xfc, 0xfb};
  const std::vector<std::pair<std::string, std::span<const unsigned char>>> cases = {
      {"data after the end of the stream", trailing},
      {"compressed data is truncated", cut},
      {"compressed data is truncated", {}},
      {"/x.js: ", garbage},
  };
  for (const auto& [text, bytes] : cases) {
    const EmbeddedAsset a{"/x.js", "text/javascript", bytes};
    const auto r = decode_asset(a);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
  }
  // A flipped byte either fails or at least never yields the original text.
  const EmbeddedAsset damaged{"/x.js", "text/javascript", flipped};
  const auto r = decode_asset(damaged);
  if (r) {
    EXPECT_NE(*r, decoded(qr));
  }
}

TEST(DesktopAssetTable, EveryFileOfTheInterfaceBuildIsEmbeddedByteForByte) {
  ASSERT_TRUE(fs::is_directory(dist_dir)) << dist_dir;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist_dir)) {
    if (!e.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(e.path(), dist_dir).generic_string();
    on_disk.insert(key);
    const auto* a = lookup_asset(embedded_asset_table(), key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_EQ(decoded(*a), read_file(e.path())) << key;
  }
  std::set<std::string> embedded;
  std::string previous;
  for (const auto& a : embedded_asset_table().entries) {
    embedded.insert(std::string(a.path));
    EXPECT_LT(previous, a.path) << "the table must be sorted for its search";
    previous = std::string(a.path);
  }
  EXPECT_EQ(embedded, on_disk);
}

TEST(DesktopAssetTable, TheBuildHasThePagesScriptsAndImagesUnderTheirNames) {
  for (const char* key : {"/index.html", "/launcher.html", "/splash.html", "/assets/qr.js",
                          "/icons/32x32.png", "/icons/128x128.png", "/quorvel-icon.png"}) {
    EXPECT_NE(lookup_asset(embedded_asset_table(), key), nullptr) << key;
  }
  const std::string hash = "[A-Za-z0-9_-]{8}";
  for (const std::string stem : {"index", "launcher", "splash"}) {
    EXPECT_FALSE(real_key("/assets/" + stem + "-" + hash + "\\.js").empty()) << stem;
  }
  EXPECT_FALSE(real_key("/assets/index-" + hash + "\\.css").empty());
  const auto logo = real_key("/assets/quorvel-logo-" + hash + "\\.png");
  ASSERT_FALSE(logo.empty());
  EXPECT_EQ(decoded(real(logo)), decoded(real("/icons/128x128.png")));

  const auto main_page = decoded(real("/index.html"));
  EXPECT_NE(main_page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(main_page.find("<title>QUORVEL - Binance Grid Bot Trading Platform</title>"), std::string::npos);
  EXPECT_NE(main_page.find("<div id=\"root\"></div>"), std::string::npos);
  const auto splash = decoded(real("/splash.html"));
  EXPECT_NE(splash.find("<html lang=\"tr\">"), std::string::npos);
  EXPECT_NE(splash.find("<title>QUORVEL</title>"), std::string::npos);
  EXPECT_NE(splash.find("v. 12.1.4"), std::string::npos);
  EXPECT_NE(splash.find("./icons/128x128.png"), std::string::npos);
  const auto launcher = decoded(real("/launcher.html"));
  // The root holds the splash's first frame until the script renders the screens.
  EXPECT_NE(launcher.find("<div id=\"launcher-root\"><div class=\"ql-page\">"), std::string::npos);
  EXPECT_NE(launcher.find("<section class=\"ql-screen ql-splash\">"), std::string::npos);
  EXPECT_NE(launcher.find("<script src=\"assets/qr.js\""), std::string::npos);
  // The launcher's script carries its screens and asks the program for its launch context.
  const auto launcher_script = decoded(real(real_key("/assets/launcher-" + hash + "\\.js")));
  for (const char* text : {"screen-signin", "screen-control", "get_launcher_launch_context", "QuorvelQR"}) {
    EXPECT_NE(launcher_script.find(text), std::string::npos) << text;
  }
  EXPECT_NE(decoded(real("/assets/qr.js")).find("QuorvelQR"), std::string::npos);
}

TEST(DesktopAssetTable, NoPageCarriesAnInlineScript) {
  const std::regex script_tag(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  for (const auto& a : embedded_asset_table().entries) {
    if (a.mime_type != "text/html") continue;
    const auto page = decoded(a);
    int scripts = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), script_tag), end; it != end; ++it) {
      ++scripts;
      EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << a.path << ": " << it->str();
      EXPECT_EQ((*it)[2].str().find_first_not_of(" \t\r\n"), std::string::npos) << a.path;
    }
    EXPECT_GT(scripts, 0) << a.path;
    const std::regex handler_attr(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
    EXPECT_FALSE(std::regex_search(page, handler_attr)) << a.path << " has an inline event handler";
  }
}

TEST(DesktopAssetTable, ContentTypesFollowTheFileFormat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-AbC_12-x.js", "text/javascript"},
      {"/assets/qr.js", "text/javascript"},
      {"/assets/index-AbC_12-x.css", "text/css"},
      {"/changelog.json", "application/json"},
      {"/audio/manifesto-timings.json", "application/json"},
      {"/qa/qa-long-position-tr.png", "image/png"},
      {"/ICONS/LOGO.PNG", "image/png"},
      {"/voice_L.mp3", "audio/mpeg"},
      {"/audio/manifesto-zh-12.mp4", "video/mp4"},
      {"/audio/manifesto-ru-03.vtt", "text/vtt"},
      {"/icons/icon.ico", "image/x-icon"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.with.dot/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_mime_type(path), type) << path;
  for (const auto& a : embedded_asset_table().entries) {
    EXPECT_EQ(a.mime_type, asset_mime_type(a.path)) << a.path;
  }
  const auto qr = serve_asset("/assets/qr.js");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->mime_type, "text/javascript");
  const auto page = serve_asset("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");
}

TEST(DesktopAssetTable, TheEmbeddedTableAnswersTheEverydayRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"/launcher", "/launcher.html"},
      {"/splash", "/splash.html"},
      {"/favicon-32x32.png", "/index.html"},
      {"/assets/qr.js?v=1765990000123", "/assets/qr.js"},
      {"./icons/128x128.png", "/index.html"},  // not a root path: the page resolves it first
      {"/icons/128x128.png?v=ab12cd34", "/icons/128x128.png"},
  };
  for (const auto& [request, key] : cases) {
    const auto served = serve_asset(request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, key) << request;
    EXPECT_EQ(served->bytes, read_file(dist_dir / key.substr(1))) << request;
  }
}

// The media families under the names the pages build: every language and segment in all
// three forms, the help images of every topic and language, the two sound clips.
TEST(DesktopAssetTable, TheMediaFamiliesAreCompleteUnderTheirNames) {
  const auto& table = embedded_asset_table();
  for (const char* lang : {"en", "ru", "tr", "zh"}) {
    for (int segment = 1; segment <= 12; ++segment) {
      const std::string base = fmt::format("/audio/manifesto-{}-{:02d}", lang, segment);
      for (const char* ext : {".mp3", ".mp4", ".vtt"}) {
        EXPECT_NE(lookup_asset(table, base + ext), nullptr) << base << ext;
      }
    }
  }
  const std::vector<std::string> topics = {
      "aging", "assets-pnl-toggle", "ch11-aging-checkbox", "ch11-counter-checkbox", "continuous-operation-guide",
      "counter", "filled-orders-badges", "leverage-control", "liquidation-price", "long-position",
      "market-mode-zoom", "net-position", "onchain-gauge-matrix", "order-action-management", "short-position",
      "skip-checkbox", "whale-alerts-total"};
  int help_images = 0;
  for (const auto& topic : topics) {
    for (const char* lang : {"tr", "en", "ru", "zh"}) {
      const auto* a = lookup_asset(table, "/qa/qa-" + topic + "-" + lang + ".png");
      ASSERT_NE(a, nullptr) << topic << " " << lang;
      EXPECT_EQ(decoded(*a).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << topic;
      ++help_images;
    }
  }
  EXPECT_EQ(help_images, 68);
  for (const char* clip : {"/voice_L.mp3", "/voice_P.mp3"}) {
    const auto bytes = decoded(real(clip));
    EXPECT_EQ(bytes.size(), 11232u) << clip;
    // MPEG audio: a frame sync at the start.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF) << clip;
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 0xE0, 0xE0) << clip;
  }
  EXPECT_EQ(decoded(real("/tempLogo.png")).substr(1, 3), "PNG");
  const auto video = decoded(real("/audio/manifesto-en-01.mp4"));
  EXPECT_EQ(video.substr(4, 4), "ftyp");
}

// The timings document: twelve segments per language in the order tr, en, ru, zh, each
// starting where the one before ended, naming its own files, with a subtitle file holding
// one cue that ends at most 30 ms before the segment does.
TEST(DesktopAssetTable, TheTimingsDocumentMatchesTheNarrationFiles) {
  const auto doc = nlohmann::ordered_json::parse(decoded(real("/audio/manifesto-timings.json")));
  std::vector<std::string> langs;
  for (const auto& [lang, segments] : doc.items()) langs.push_back(lang);
  EXPECT_EQ(langs, (std::vector<std::string>{"tr", "en", "ru", "zh"}));
  const std::regex hex16("[0-9a-f]{16}");
  const std::regex cue(R"(WEBVTT\r\n\r\n1\r\n00:00:00\.000 --> (\d\d):(\d\d):(\d\d)\.(\d\d\d)\r\n[^\r\n]+\r\n)");
  for (const auto& [lang, segments] : doc.items()) {
    ASSERT_EQ(segments.size(), 12u) << lang;
    double previous_end = 0.0;
    for (int i = 0; i < 12; ++i) {
      const auto& s = segments[i];
      const std::string nn = fmt::format("{:02d}", i + 1);
      EXPECT_EQ(s.at("index").get<int>(), i);
      EXPECT_EQ(s.at("stage").get<int>(), i + 1);
      EXPECT_DOUBLE_EQ(s.at("start").get<double>(), previous_end) << lang << " " << i;
      const double duration = s.at("duration").get<double>();
      EXPECT_NEAR(s.at("end").get<double>(), s.at("start").get<double>() + duration, 1e-9);
      previous_end = s.at("end").get<double>();
      EXPECT_EQ(s.at("audioFile"), "manifesto-" + lang + "-" + nn + ".mp3");
      EXPECT_EQ(s.at("videoFile"), "manifesto-" + lang + "-" + nn + ".mp4");
      EXPECT_EQ(s.at("vttFile"), "manifesto-" + lang + "-" + nn + ".vtt");
      EXPECT_TRUE(std::regex_match(s.at("audioHash").get<std::string>(), hex16));
      EXPECT_TRUE(std::regex_match(s.at("videoHash").get<std::string>(), hex16));
      EXPECT_TRUE(s.at("updatedAt").is_number_integer());
      for (const char* field : {"text", "badge", "title"}) EXPECT_TRUE(s.at(field).is_string()) << field;
      const auto vtt = decoded(real("/audio/" + s.at("vttFile").get<std::string>()));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(vtt, m, cue)) << vtt;
      const double cue_end = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) + std::stoi(m[4]) / 1000.0;
      EXPECT_LE(cue_end, duration + 1e-9) << s.at("vttFile");
      EXPECT_GE(cue_end, duration - 0.030 - 1e-9) << s.at("vttFile");
      EXPECT_NE(vtt.find(s.at("text").get<std::string>()), std::string::npos);
    }
  }
}

// The release notes: ten releases newest first, every text in the four language keys (Chinese
// under "zn"), the categories in their fixed order.
TEST(DesktopAssetTable, TheChangelogListsTheReleasesNewestFirst) {
  const auto doc = nlohmann::ordered_json::parse(decoded(real("/changelog.json")));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 10u);
  EXPECT_EQ(doc.front().at("version"), "12.1.4");
  EXPECT_EQ(doc.back().at("version"), "12.0.5");
  const std::regex version(R"((\d+)\.(\d+)\.(\d+))");
  const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  auto numeric = [&](const std::string& v) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(v, m, version)) << v;
    return std::make_tuple(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
  };
  auto localized = [](const nlohmann::ordered_json& text, const std::string& what) {
    ASSERT_TRUE(text.is_object()) << what;
    for (const char* lang : {"en", "ru", "tr", "zn"}) EXPECT_TRUE(text.contains(lang)) << what << " " << lang;
    EXPECT_EQ(text.size(), 4u) << what;
  };
  std::string previous_version, previous_date;
  for (const auto& entry : doc) {
    const std::string v = entry.at("version");
    if (!previous_version.empty()) {
      EXPECT_LT(numeric(v), numeric(previous_version)) << v;
      EXPECT_LE(entry.at("releaseDate").get<std::string>(), previous_date) << v;
    }
    previous_version = v;
    previous_date = entry.at("releaseDate");
    EXPECT_TRUE(std::regex_match(previous_date, date)) << v;
    EXPECT_EQ(entry.at("level"), "mandatory") << v;
    EXPECT_TRUE(entry.at("isMandatory").is_boolean()) << v;
    for (const char* field : {"badge", "title", "summary", "mandatoryReason"}) localized(entry.at(field), v + " " + field);
    std::vector<std::string> categories;
    for (const auto& [name, lists] : entry.at("categories").items()) {
      categories.push_back(name);
      localized(lists, v + " " + name);
      for (const auto& [lang, items] : lists.items()) EXPECT_TRUE(items.is_array()) << v << " " << name << " " << lang;
    }
    EXPECT_EQ(categories, (std::vector<std::string>{"features", "improvements", "fixes", "security"})) << v;
  }
}

TEST(DesktopAssetTable, TheDefaultWindowIconIsA16PixelRgbaImage) {
  const auto& icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(icon.rgba[3], 0) << "corner is transparent";
  const auto centre = (8 * 16 + 8) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255) << "centre is opaque";
  EXPECT_EQ(&default_window_icon(), &icon);
}

TEST(DesktopAssetPack, RefusesAFolderWithoutTheMainPage) {
  const fs::path tool = fs::path(QUORVEL_BINARY_DIR) / "src/bin/desktop/quorvel-asset-pack";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  quorvel::testing::TempDir dir;
  fs::create_directories(dir / "in/assets");
  std::ofstream(dir / "in/assets/a.js") << "1";
  const std::string out = (dir / "out.cpp").string();
  const std::string cmd = tool.string() + " " + (dir / "in").string() + " " + out + " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir / "out.bin"));

  std::ofstream(dir / "in/index.html") << "<!doctype html>";
  std::ofstream(dir / "in/q \"r\"\\.js") << "x";
  std::ofstream(dir / "in/ç.txt") << "y";
  ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0);
  const auto src = read_file(out);
  // Keys in byte order, written as C++ literals whatever the name holds.
  const auto a = src.find("{\"/assets/a.js\", \"text/javascript\"");
  const auto i = src.find("{\"/index.html\", \"text/html\"");
  const auto q = src.find("{\"/q \\\"r\\\"\\\\.js\", \"text/javascript\"");
  const auto c = src.find("{\"/\\303\\247.txt\", \"text/plain\"");
  ASSERT_NE(a, std::string::npos) << src;
  ASSERT_NE(i, std::string::npos);
  ASSERT_NE(q, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, i);
  EXPECT_LT(i, q);
  EXPECT_LT(q, c);
  // The entries' bytes lie in the blob beside the source, which the source includes.
  ASSERT_TRUE(fs::exists(dir / "out.bin"));
  EXPECT_GT(fs::file_size(dir / "out.bin"), 0u);
  EXPECT_NE(src.find(".incbin \" \"\\\"" + fs::absolute(dir / "out.bin").string()), std::string::npos) << src;
}
