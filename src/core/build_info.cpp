/*
 * Combines stamped macros with the compiler's predefined ones into a buildInfo record, and renders
 * the record as a line of text or as JSON. makeBuildInfo assembles it from plain arguments;
 * currentBuildInfo passes it the stamped values and keeps the result. A missing commit or date
 * travels as an empty string, which both renderers leave out.
 */
#include "core/build_info.h"

#include <fmt/format.h>

// Stamped by CMake; the fallbacks keep a build outside CMake compiling.
#ifndef VELTRANO_VERSION_TEXT
#define VELTRANO_VERSION_TEXT "dev"
#endif
#ifndef VELTRANO_REVISION_TEXT
#define VELTRANO_REVISION_TEXT ""
#endif
#ifndef VELTRANO_BUILD_DATE_TEXT
#define VELTRANO_BUILD_DATE_TEXT ""
#endif

namespace veltrano::core {

namespace {

// Clang also defines __GNUC__, so it has to be tested first or it would be reported as gcc.
std::string toolchainText() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string platformText() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#elif defined(__arm__)
  return os + "/arm";
#else
  return os + "/unknown";
#endif
}

}  // namespace

std::string buildInfo::String() const {
  std::string s = "Veltrano Server " + Version;
  if (!Commit.empty()) s += " (" + Commit + ")";
  if (!BuildDate.empty()) s += " built " + BuildDate;
  s += ", " + Toolchain + ", " + Platform;
  return s;
}

nlohmann::ordered_json buildInfo::toJson() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the key order in
  // the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = Version;
  if (!Commit.empty()) j["commit"] = Commit;
  if (!BuildDate.empty()) j["buildDate"] = BuildDate;
  j["toolchain"] = Toolchain;
  j["platform"] = Platform;
  return j;
}

buildInfo makeBuildInfo(std::string_view version, std::string_view revision, std::string_view buildDate) {
  buildInfo b;
  b.Version = std::string(version);
  // The size test also covers the empty fallback, which leaves Commit empty.
  if (revision.size() >= 7) b.Commit = std::string(revision.substr(0, 7));
  b.BuildDate = std::string(buildDate);
  b.Toolchain = toolchainText();
  b.Platform = platformText();
  return b;
}

const buildInfo& currentBuildInfo() {
  // Initialized once on the first call, even with concurrent callers; the returned reference stays
  // valid until static destruction.
  static const buildInfo info =
      makeBuildInfo(VELTRANO_VERSION_TEXT, VELTRANO_REVISION_TEXT, VELTRANO_BUILD_DATE_TEXT);
  return info;
}

}  // namespace veltrano::core
