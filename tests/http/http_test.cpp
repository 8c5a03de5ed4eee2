/*
 * Checks the helpers that read JSON request bodies and write text or JSON answers, with no server
 * involved. Decoding gives either a value or an error. The member readers add a second layer: an
 * absent or null member is a success holding an empty optional, while a wrong type is an error.
 */
#include "http/http.h"

#include <gtest/gtest.h>

namespace veltrano::server {
namespace {

TEST(DecodeJsonBodyTest, ReadsOneValueAndIgnoresWhatFollows) {
  auto v = decodeJsonBody(R"({"a":1} trailing garbage {)");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["a"], 1);

  auto arr = decodeJsonBody("[1,2]\n[3]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->size(), 2u);
}

TEST(DecodeJsonBodyTest, ReportsTheReadersTextWithoutLibraryPrefix) {
  for (std::string body : {"", "   ", "{\"a\":", "nope", "{'a':1}"}) {
    auto v = decodeJsonBody(body);
    ASSERT_FALSE(v.has_value()) << body;
    EXPECT_FALSE(v.error().message().empty());
    EXPECT_EQ(v.error().message().find("[json.exception"), std::string::npos) << v.error().message();
  }
  auto notObject = decodeJsonObject("[1]");
  ASSERT_FALSE(notObject.has_value());
  EXPECT_EQ(notObject.error().message(), "expected a JSON object, got array");
}

TEST(ReadMembersTest, MatchesKeysIgnoringCaseAndTreatsNullAsAbsent) {
  auto obj = decodeJsonObject(R"({"ContentIds":["a","b"],"name":null,"Enabled":true,"count":3,"Count":4})");
  ASSERT_TRUE(obj.has_value());

  auto ids = readStrings(*obj, "contentIds");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->value(), (std::vector<std::string>{"a", "b"}));

  auto name = readString(*obj, "name");
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->has_value());

  EXPECT_EQ(readBool(*obj, "enabled")->value(), true);
  // An exact match wins over one that differs only in case.
  EXPECT_EQ(readInt(*obj, "Count")->value(), 4);
  EXPECT_EQ(readInt(*obj, "count")->value(), 3);
  EXPECT_FALSE(readInt(*obj, "missing")->has_value());
}

TEST(ReadMembersTest, WrongTypesAreErrorsNamingTheKey) {
  // The value of big is 2^64 - 1, too large for a signed 64-bit integer, and f has a fraction.
  // readInt refuses both instead of wrapping or truncating, while readNumber still takes f.
  auto obj = decodeJsonObject(R"({"n":"3","s":3,"b":"yes","f":1.5,"list":["a",1],"big":18446744073709551615})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(readInt(*obj, "n").error().message(), R"(cannot read string into field "n" of type integer)");
  EXPECT_FALSE(readString(*obj, "s").has_value());
  EXPECT_FALSE(readBool(*obj, "b").has_value());
  EXPECT_FALSE(readInt(*obj, "f").has_value());
  EXPECT_EQ(readNumber(*obj, "f")->value(), 1.5);
  // One element of the wrong type fails the whole list; the valid "a" is not returned on its own.
  EXPECT_FALSE(readStrings(*obj, "list").has_value());
  EXPECT_FALSE(readInt(*obj, "big").has_value());
}

TEST(ResponseFormsTest, ErrorsAndJsonFollowTheConventions) {
  Response err;
  writeError(err, 418, "short and stout");
  EXPECT_EQ(err.status, 418);
  EXPECT_EQ(err.body(), "short and stout\n");
  EXPECT_EQ(err.header("Content-Type"), "text/plain; charset=utf-8");
  // This header tells browsers not to guess another content type from the text.
  EXPECT_EQ(err.header("X-Content-Type-Options"), "nosniff");

  Response bad;
  writeBadBody(bad, core::Error("unexpected end of input"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body(), "invalid request body: unexpected end of input\n");

  Response js;
  // A plain nlohmann::json would put a before z. The library's default dump throws on the stray
  // byte 0xff, so writeJson has to serialise with replacement, which gives U+FFFD, the three bytes
  // EF BF BD.
  writeJson(js, nlohmann::ordered_json{{"z", 1}, {"a", "\xff"}});
  EXPECT_EQ(js.body(), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}\n");  // field order kept, bad UTF-8 replaced
  EXPECT_EQ(js.header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace veltrano::server
