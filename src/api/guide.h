// /api/epg.xml: the edited guide as XMLTV for players.
#pragma once

#include "lineup/guide_document.h"
#include "lineup/playlist_state.h"
#include "http/http.h"
#include "http/router.h"

namespace veltrano::server {

class guideAPI {
 public:
  explicit guideAPI(lineup::playlistState& state) : state_(state) {}
  void handleGuide(const Request& req, Response& res);

 private:
  lineup::playlistState& state_;
  lineup::GuideDocumentCache cache_;
};

}  // namespace veltrano::server
