// What this build is: release text, source revision, build date, toolchain
// and platform. Shown by -version, logged at start and served by
// /api/version.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrano::core {

struct buildInfo {
  std::string Version;
  std::string Commit;     // first seven characters of the revision, or empty
  std::string BuildDate;  // empty when not stamped
  std::string Toolchain;  // e.g. "gcc 12.2.0"
  std::string Platform;   // e.g. "linux/amd64"

  // "Veltrano Server 0.1.0-rc2 (1a2b3c4) built 2026-10-29, gcc 12.2.0, linux/amd64";
  // the commit and date parts are left out when empty.
  std::string String() const;
  // Keys "version", "commit" and "buildDate" (only when non-empty),
  // "toolchain", "platform".
  nlohmann::ordered_json toJson() const;
};

// Builds the record from stamped values; the commit is the revision's first
// seven characters, or empty when the revision is shorter.
buildInfo makeBuildInfo(std::string_view version, std::string_view revision, std::string_view buildDate);

// This binary's record.
const buildInfo& currentBuildInfo();

}  // namespace veltrano::core
