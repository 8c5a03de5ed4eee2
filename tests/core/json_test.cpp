#include "core/json.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

TEST(JsonWriterTest, WritesCompactNestedValues) {
  std::string out;
  JsonWriter w(out);
  w.beginObject()
      .field("a", 1)
      .field("b", "x\"y\n")
      .key("c")
      .beginArray()
      .value(true)
      .null()
      .value(0.75)
      .value(2.0)
      .endArray()
      .key("d")
      .beginObject()
      .endObject()
      .endObject();
  EXPECT_EQ(out, R"({"a":1,"b":"x\"y\n","c":[true,null,0.75,2],"d":{}})");
}

TEST(JsonWriterTest, AgreesWithNlohmannOnStrings) {
  for (std::string s : {std::string("plain"), std::string("ctl\x01\x1f"), std::string("é日本"),
                        std::string("tab\t\\ slash/")}) {
    std::string out;
    appendJsonString(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump()) << s;
  }
  std::string out;
  appendJsonString(out, "bad\xff");
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(jsonAnswer(nlohmann::json{{"k", "bad\xff"}}), "{\"k\":\"bad\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace veltrano::core
