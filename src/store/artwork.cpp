// The metadata cache: one row per looked-up movie or series entry.
#include "store/encoding.h"
#include "store/store.h"

namespace veltrano::store {

// Looks up one row by id. An empty optional is a successful miss; database failures come back as
// the error of the Result, so callers can tell the two apart.
core::Result<std::optional<Artwork>> Store::GetArtwork(std::string_view contentID) {
  return withDb([&](Database& d) -> core::Result<std::optional<Artwork>> {
    Statement st = VEL_TRY(d.prepare(
        "SELECT content_id, title, overview, poster_url, external_id, fetched_at FROM artwork_cache "
        "WHERE content_id = ?"));
    VEL_TRY(st.bindAll(contentID));
    if (!VEL_TRY(st.step())) return std::nullopt;
    Artwork a;
    a.ContentID = st.text(0);
    a.Title = st.text(1);
    // These three columns may be NULL, which reads as an empty string; a caller can't tell NULL
    // from stored empty text.
    a.Overview = st.optText(2).value_or("");
    a.PosterURL = st.optText(3).value_or("");
    a.ExternalID = st.optText(4).value_or("");
    a.FetchedAt = readStoredTime(st.textView(5));
    return a;
  });
}

core::Result<void> Store::SetArtwork(const Artwork& artwork) {
  // Converted to UTC before formatting, so the stored text doesn't depend on the zone the caller's
  // time carries.
  std::string fetchedAt = core::formatStorageTime(artwork.FetchedAt.utc());
  return withDb([&](Database& d) -> core::Result<void> {
    // A second call for the same id overwrites every other column, so empty fields in the new
    // artwork replace older text instead of keeping it.
    Statement st = VEL_TRY(d.prepare(
        "INSERT INTO artwork_cache (content_id, title, overview, poster_url, external_id, fetched_at) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(content_id) DO UPDATE SET title = excluded.title, overview = excluded.overview, "
        "poster_url = excluded.poster_url, external_id = excluded.external_id, fetched_at = excluded.fetched_at"));
    VEL_TRY(st.bindAll(artwork.ContentID, artwork.Title, artwork.Overview, artwork.PosterURL, artwork.ExternalID,
                       fetchedAt));
    return st.run();
  });
}

}  // namespace veltrano::store
