// A playlistState built for a test: a config that create refuses fails the
// test at once instead of leaving a null state behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lineup/playlist_state.h"

namespace veltrano::testing {

inline std::unique_ptr<lineup::playlistState> makeState(lineup::playlistState::Config config) {
  auto made = lineup::playlistState::create(std::move(config));
  if (!made) throw std::runtime_error("playlistState::create: " + made.error().message());
  return std::move(*made);
}

inline std::unique_ptr<lineup::playlistState> makeState(std::string m3u, std::string xmltv, store::Store* db) {
  return makeState({.m3uSource = std::move(m3u), .xmltvSource = std::move(xmltv), .db = db});
}

}  // namespace veltrano::testing
