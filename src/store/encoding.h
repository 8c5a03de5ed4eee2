// Storage encodings shared by the record operations: timestamps as UTC
// RFC 3339 text, booleans as INTEGER 0/1.
#pragma once

#include <string>
#include <string_view>

#include "core/time_text.h"

namespace veltrano::store {

// A stored timestamp; text that does not parse reads as the zero time, so a
// damaged row still loads.
inline core::Time readStoredTime(std::string_view text) {
  auto t = core::parseRFC3339(text);
  return t ? *t : core::Time{};
}

}  // namespace veltrano::store
