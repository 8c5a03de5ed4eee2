// Reading a provider's extended M3U playlist and writing the edited one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "playlist/model.h"

namespace veltrano::playlist {

// Reads extended M3U text. Never fails: lines it cannot use are skipped. A
// UTF-8 byte-order mark before the first line is ignored; lines end at "\n"
// or "\r\n". Entries keep source order; each gets a content id (repeats of an
// id get "__1", "__2", ...) and a content type (its tvg-type when that names
// one, else the guess of DetectContentType). Player option lines between an
// EXTINF line and its stream line stay with the entry. When a header line
// gives a logo base ("url-logos", else "url-logo"; the last header line that
// has one counts), every logo that is not an absolute address is read as that
// base joined with it, so the entries hold addresses a player can fetch. The
// result owns its strings; text may be released afterwards. Safe to call from
// several threads; each thread keeps its working memory (about 72 bytes per
// entry of the largest playlist it has read) for the next call.
Playlist ParseM3U(std::string_view text);

// Writes the playlist served to players: a header (with x-tvg-url when
// guideURL is not empty), then per entry an EXTINF line with the delta applied,
// its player option lines and its stream line, each ending in "\n". Attribute
// values are written as they are (players do not decode entities, and the
// reader does not either), except that a double quote, which only an edit can
// bring in, becomes a single quote so the value stays one attribute. Entries whose delta hides them are
// left out when skipHidden is set; numberAttr adds tvg-chno, numberPrefix puts
// the channel number before the name.
std::string GenerateM3U(const std::vector<Entry>& entries, const DeltaMap& deltas, bool numberAttr,
                        bool numberPrefix, bool skipHidden, std::string_view guideURL);

// The same, appended to out, so a caller can reuse one buffer across requests.
void AppendM3U(std::string& out, const std::vector<Entry>& entries, const DeltaMap& deltas, bool numberAttr,
               bool numberPrefix, bool skipHidden, std::string_view guideURL);

// True for an address with a scheme ("https:", "data:") or one starting "//".
bool isAbsoluteAddress(std::string_view s) noexcept;

// base and a relative address joined with exactly one "/" between them; the
// address unchanged when it is empty or absolute, or when base is empty.
std::string joinLogoAddress(std::string_view base, std::string_view address);

// Duration text of an EXTINF line: an integer when the value has no fraction
// (-1 stays "-1"), else the shortest plain decimal that reads back the same.
void appendDuration(std::string& out, double seconds);

}  // namespace veltrano::playlist
