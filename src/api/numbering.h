// The numbering area of the HTTP API: the household's preset and market
// choice (/api/numbering), the preset picker with a suggestion
// (/api/numbering/presets) and a dry run of a preset over the current
// line-up (/api/numbering/preview).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "numbering/catalogue.h"
#include "http/http.h"
#include "lineup/playlist_state.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::server {

// One preset as the picker lists it.
struct Summary {
  std::string id;
  std::string label;
  std::string country;   // omitted when empty
  std::string region;    // omitted when empty
  std::string platform;  // omitted when empty
  std::string detail;
  std::int64_t unmatchedStart = 0;
  std::string localMarkets;  // omitted when empty
  std::int64_t ruleCount = 0;
  std::string asOf;  // omitted when empty

  static Summary of(const numbering::Preset& p);
};
void to_json(nlohmann::ordered_json& j, const Summary& s);

struct numberingPresetsResponse {
  bool ready = false;
  std::vector<Summary> presets;
  std::string selected;
  std::optional<numbering::Suggestion> suggested;
  // Catalogue key ("us") -> its markets; omitted when empty.
  std::map<std::string, std::vector<numbering::MarketSummary>> markets;
  std::string selectedMarket;  // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const numberingPresetsResponse& r);

struct numberingPreviewSample {
  std::int64_t number = 0;
  std::string name;
};

struct numberingPreviewResponse {
  std::string presetId;
  int matched = 0;
  int unmatched = 0;
  int manualKept = 0;
  std::int64_t unmatchedStart = 0;
  std::vector<numberingPreviewSample> samples;
  bool needsMarket = false;
  std::vector<numbering::SharedNumber> duplicates;
};
void to_json(nlohmann::ordered_json& j, const numberingPreviewResponse& r);

// The languages of an Accept-Language header in the order sent: quality
// values dropped, empty parts and "*" left out.
std::vector<std::string> acceptLanguages(std::string_view header);

// 200, application/json, the value and a line break.
void writeNumberingJSON(Response& res, const nlohmann::ordered_json& value);

class numberingAPI {
 public:
  // The store, state and catalogue must outlive the object.
  numberingAPI(store::Store& db, lineup::playlistState& state, const numbering::Catalogue& catalogue)
      : db_(db), state_(state), catalogue_(catalogue) {}

  // GET: the stored choice. PUT {"presetId", "marketId"}: validates, stores
  // and rebuilds the view (409 while the first load is pending or failed).
  void handleSelection(const Request& req, Response& res) const;
  // GET: every preset, the selection and a suggestion for this household.
  void handlePresets(const Request& req, Response& res) const;
  // GET ?preset=&market=: what the preset would do, without storing anything.
  void handlePreview(const Request& req, Response& res) const;

 private:
  store::Store& db_;
  lineup::playlistState& state_;
  const numbering::Catalogue& catalogue_;
};

// The selection body is tiny; anything larger is refused before reading.
inline constexpr std::size_t kNumberingSelectionBodyLimit = 4096;

// Registers the three routes; the object is kept alive by `owners`.
void registerNumberingRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, store::Store& db,
                             lineup::playlistState& state, const numbering::Catalogue& catalogue);

}  // namespace veltrano::server
