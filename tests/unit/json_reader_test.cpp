#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/writer.hpp"

using namespace quorvel;

TEST(JsonReader, Smoke) {
  auto v = json::parse_value(R"({"b":1,"a":[true,null,"x",-0,1.5]})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(json::to_text(*v), R"({"a":[true,null,"x",-0.0,1.5],"b":1})");
}

namespace demo {
struct Rec {
  std::string name;
  std::optional<std::int64_t> ts;
  std::uint32_t count = 7;
};
constexpr json::Field kFields[] = {
    {"name", json::Presence::required, "type"},
    {"ts", json::Presence::optional},
    {"count", json::Presence::defaulted},
};
constexpr json::RecordSpec kSpec{"struct Rec", "struct Rec with 3 elements", kFields};
template <class Src>
bool read_field(Src& in, Rec& r, std::size_t i) {
  switch (i) {
    case 0: return json::read_value(in, r.name);
    case 1: return json::read_value(in, r.ts);
    case 2: return json::read_value(in, r.count);
  }
  return false;
}
bool read_value(json::TextReader& in, Rec& r) { return json::read_record(in, kSpec, r, read_field<json::TextReader>); }
bool read_value(json::ValueReader& in, Rec& r) { return json::read_record(in, kSpec, r, read_field<json::ValueReader>); }
}  // namespace demo

TEST(JsonReader, SmokeRecord) {
  auto r = json::parse_text<std::vector<demo::Rec>>(R"([{"type":"a","x":{"y":[1,2]}},["b",5]])");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[0].count, 7u);
  EXPECT_EQ(*(*r)[1].ts, 5);
  auto d = json::parse_text<demo::Rec>(R"({"name":"a","type":"b"})");
  EXPECT_EQ(d.error(), "duplicate field `name` at line 1 column 18");
  auto m = json::parse_text<demo::Rec>(R"({"ts":1})");
  EXPECT_EQ(m.error(), "missing field `name` at line 1 column 8");
  auto v = json::from_value<demo::Rec>(nlohmann::json::parse(R"(["a",null,1,2])"));
  EXPECT_EQ(v.error(), "invalid length 4, expected fewer elements in array");
}
