/*
 * Appends compact JSON to a string the caller owns, and turns small nlohmann values into answer
 * text. JsonWriter keeps one flag per open container, and every key, value and opening bracket
 * goes through separate() first, which decides whether a comma is due. Nesting is not checked, so
 * each begin call needs its matching end call, and each object member a key() before its value.
 */
#include "core/json.h"

#include <cmath>

#include <fmt/format.h>

#include "core/quote.h"

namespace veltrano::core {

std::string jsonAnswer(const nlohmann::json& value) {
  // The indent of -1 keeps everything on one line; under the library's default strict handler,
  // invalid UTF-8 would make dump() throw.
  std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escaping in one step.
    std::size_t j = i;
    while (j < s.size()) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
      // control characters.
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto d = decodeUtf8(s, i);
      if (d.valid) {
        out.append(s.data() + i, d.len);
      } else {
        out += "\xEF\xBF\xBD";
      }
      // Also advances past invalid bytes, so the loop relies on a length of at least one.
      i += d.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
    ++i;
  }
  out.push_back('"');
}

// For {"a":1,"b":2}, key a finds the flag true and clears it, the value 1 only resets afterKey_,
// and key b finds the flag false and writes the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // The parent's flag was already cleared when this object was opened, so a following sibling gets
  // its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  separate();
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(d)) {
    out_ += "null";
  } else if (d == std::floor(d) && std::fabs(d) < 1e15) {
    // Whole numbers below 1e15 fit the integer exactly: 3.0 prints as 3, and -0.0 as 0.
    fmt::format_to(std::back_inserter(out_), "{}", static_cast<std::int64_t>(d));
  } else {
    // Shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out_), "{}", d);
  }
  return *this;
}

JsonWriter& JsonWriter::value(const Time& t) {
  separate();
  out_.push_back('"');
  appendRFC3339(out_, t);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

// The text is copied unchecked, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

}  // namespace veltrano::core
