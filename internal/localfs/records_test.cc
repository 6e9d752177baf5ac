#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/localfs/localfs.h"

namespace vantrel::localfs {
namespace {

using ::testing::HasSubstr;

TEST(RecordsTest, ListingKeysInOrderNeverLeftOut) {
  Listing l;
  l.path = "/w";
  EXPECT_EQ(ToJson(l), R"({"path":"/w","entries":[],"label":"","free":0,"total":0})");
  l.entries.push_back({.name = "<a&b>",
                       .dir = true,
                       .size = 4096,
                       .mtime = -1,
                       .attr = "----",
                       .link = false,
                       .hidden = false});
  l.entries.push_back({.name = ".x\xff",
                       .dir = false,
                       .size = 0,
                       .mtime = 0,
                       .attr = "",
                       .link = true,
                       .hidden = true});
  l.label = "/";
  l.free = 18446744073709551615u;
  l.total = 1;
  EXPECT_EQ(
      ToJson(l),
      R"({"path":"/w","entries":[)"
      R"({"name":"\u003ca\u0026b\u003e","dir":true,"size":4096,"mtime":-1,"attr":"----","link":false,"hidden":false},)"
      R"({"name":".x\ufffd","dir":false,"size":0,"mtime":0,"attr":"","link":true,"hidden":true}],)"
      R"("label":"/","free":18446744073709551615,"total":1})");
}

TEST(RecordsTest, PlacesOmitRules) {
  Places p;
  EXPECT_EQ(ToJson(p), R"({"home":"","folders":[],"mounts":null,"trash":false})");
  p.home = "/home/me";
  p.folders.push_back(
      {.name = "Downloads", .path = "/home/me/Downloads", .label = "", .free = 0, .total = 0});
  p.mounts =
      std::vector<Place>{{.name = "/", .path = "/", .label = "/", .free = 5, .total = 9},
                         {.name = "/mnt", .path = "/mnt", .label = "", .free = 0, .total = 0}};
  p.name = "box";
  p.os = "linux";
  p.trash = true;
  p.pins = std::vector<std::string>{};
  EXPECT_EQ(
      ToJson(p),
      R"({"home":"/home/me","folders":[{"name":"Downloads","path":"/home/me/Downloads","free":0}],)"
      R"("mounts":[{"name":"/","path":"/","label":"/","free":5,"total":9},{"name":"/mnt","path":"/mnt","free":0}],)"
      R"("name":"box","os":"linux","trash":true,"pins":[]})");
  p.pins = std::vector<std::string>{"/a"};
  EXPECT_THAT(ToJson(p), HasSubstr(R"("trash":true,"pins":["/a"]})"));
}

TEST(RecordsTest, DecodesAnyOrderAndRoundTrips) {
  base::Result<Listing> l = DecodeListing(
      R"({"total":7,"extra":{"x":[1]},"entries":[{"hidden":true,"name":"n","SIZE":3},null],)"
      R"("path":"/p","free":2,"label":null})");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, "/p");
  EXPECT_EQ(l->total, 7u);
  EXPECT_EQ(l->free, 2u);
  ASSERT_EQ(l->entries.size(), 2u);
  EXPECT_EQ(l->entries[0].name, "n");
  EXPECT_EQ(l->entries[0].size, 3);
  EXPECT_TRUE(l->entries[0].hidden);
  EXPECT_EQ(l->entries[1], Entry{});
  EXPECT_EQ(*DecodeListing(ToJson(*l)), *l);
  EXPECT_TRUE(DecodeListing("null"));

  base::Result<Places> p = DecodePlaces(
      R"({"trash":true,"mounts":null,"folders":[{"path":"/d","name":"D"}],"home":"/h"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(p->mounts.has_value());
  EXPECT_FALSE(p->pins.has_value());
  EXPECT_EQ(p->folders.size(), 1u);
  EXPECT_EQ(*DecodePlaces(ToJson(*p)), *p);
  base::Result<Places> with = DecodePlaces(R"({"mounts":[],"pins":[]})");
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->mounts.has_value());
  EXPECT_TRUE(with->pins.has_value());
}

TEST(RecordsTest, WrongKindsFail) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"path":1})", "json: cannot unmarshal number into Go struct field .path of type string"},
      {R"({"free":-1})",
       "json: cannot unmarshal number -1 into Go struct field .free of type uint64"},
      {R"({"entries":{}})",
       "json: cannot unmarshal object into Go struct field .entries of type []localfs.Entry"},
      {R"({"entries":[1]})",
       "json: cannot unmarshal number into Go struct field .entries of type localfs.Entry"},
      {R"([])", "json: cannot unmarshal array into Go value of type localfs.Listing"},
  };
  for (const auto& c : cases) {
    base::Result<Listing> l = DecodeListing(c.text);
    ASSERT_FALSE(l) << c.text;
    EXPECT_EQ(l.error().Message(), c.want) << c.text;
  }
  EXPECT_FALSE(DecodeListing("{"));
  EXPECT_FALSE(DecodePlaces(R"({"pins":"x"})"));
  EXPECT_FALSE(DecodePlaces(R"({"mounts":[true]})"));
}

}  // namespace
}  // namespace vantrel::localfs
