// JSON output: a streaming writer for large answers and a helper that turns a
// small nlohmann value into the answer text. Both write compact JSON with the
// same escaping; invalid UTF-8 becomes U+FFFD instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time_text.h"

namespace veltrano::core {

// One compact value followed by "\n".
std::string jsonAnswer(const nlohmann::json& value);

// Appends JSON text to a caller-owned buffer. Commas are placed
// automatically; keys are written with key() before each member value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& null();
  // RFC 3339 with the value's own offset, as a JSON string.
  JsonWriter& value(const Time& t);
  JsonWriter& raw(std::string_view json);  // an already encoded value

  // Convenience: key + value.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  std::string& buffer() { return out_; }

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// Appends s as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace veltrano::core
