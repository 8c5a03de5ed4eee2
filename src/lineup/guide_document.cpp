#include "lineup/guide_document.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "epg/decompress.h"
#include "epg/huge_pages.h"
#include "lineup/gzip.h"
#include "lineup/sync_document.h"
#include "playlist/overlay.h"

namespace veltrano::lineup {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaxAge = 1h;
constexpr std::size_t kCachedDocuments = 4;

// Characters that cannot be copied as they are: the five XML escapes, and
// control characters (XML 1.0 carries only tab and line breaks among them).
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  return t;
}();

// Text and attribute values, escaped; control characters XML cannot carry
// are left out. Plain runs are copied whole: most text has nothing to escape.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: break;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void appendElement(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out.append("    <").append(name).append(">");
  appendEscaped(out, text);
  out.append("</").append(name).append(">\n");
}

std::string guideKey(std::string_view id) { return core::lowerAscii(core::trimAscii(id)); }

}  // namespace

GuideWindow guideWindow(core::Time now, std::optional<int> days) {
  GuideWindow w{now.add(-1h), std::nullopt};
  if (days) w.until = now.add(std::chrono::hours(24) * *days);
  return w;
}

namespace {

void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Written straight into the document: it holds two per programme.
void appendXMLTVTime(std::string& out, const core::Time& t) {
  auto local = t.unix + t.offset;
  auto days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  auto secs = local - days * 86400;
  auto date = core::civilFromDays(days);
  appendDigits(out, date.year, 4);
  appendDigits(out, date.month, 2);
  appendDigits(out, date.day, 2);
  appendDigits(out, secs / 3600, 2);
  appendDigits(out, secs / 60 % 60, 2);
  appendDigits(out, secs % 60, 2);
  int off = t.offset;
  out.push_back(' ');
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendDigits(out, off / 3600, 2);
  appendDigits(out, off / 60 % 60, 2);
}

}  // namespace

std::string formatXMLTVTime(const core::Time& t) {
  std::string out;
  appendXMLTVTime(out, t);
  return out;
}

namespace {

// The channel part of a document and the ids its programmes are written under.
struct GuideChannels {
  std::string text;  // the XML declaration, <tv> and every <channel>
  // Guide key -> the id written for it; each id once, for its first channel.
  std::unordered_map<std::string, std::string> written;
};

GuideChannels writeChannels(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber) {
  auto entries = applyHealthOverrides(entriesOf(snap), health);
  std::vector<playlist::Entry> sorted;
  if (orderByNumber) sorted = sortEntriesByChannelNumber(*entries, *snap.deltas);
  const auto& ordered = orderByNumber ? sorted : *entries;

  GuideChannels g;
  std::string& out = g.text;
  out.reserve(std::size_t{1} << 20);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.append("<tv generator-info-name=\"Veltrano Server\">\n");
  std::unordered_set<std::string> ids;
  for (const auto& e : ordered) {
    if (e.ContentType != playlist::ContentType::Live) continue;
    const playlist::Delta& d = deltaFor(*snap.deltas, e.ContentID);
    if (d.Hidden.value_or(false)) continue;
    // The id the served M3U writes; a channel it writes none for gets its
    // content id, which is stable across refreshes.
    std::string id = d.EpgID ? *d.EpgID : e.TvgID;
    if (core::trimAscii(id).empty()) id = e.ContentID;
    if (!ids.insert(id).second) continue;
    g.written.emplace(guideKey(id), id);
    const std::string& logo = d.LogoURL ? *d.LogoURL : e.Logo;
    const std::int64_t number = d.ChannelNumber ? *d.ChannelNumber : e.ChannelNumber;
    out.append("  <channel id=\"");
    appendEscaped(out, id);
    out.append("\">\n");
    appendElement(out, "display-name", playlist::overlaidName(d, e));
    if (number > 0) appendElement(out, "display-name", std::to_string(number));
    if (!logo.empty()) {
      out.append("    <icon src=\"");
      appendEscaped(out, logo);
      out.append("\"/>\n");
    }
    out.append("  </channel>\n");
  }
  return g;
}

// The <programme>s among programmes [first, last) of the view.
void writeProgrammes(std::string& out, const epg::ProgrammeList& programmes, std::size_t first, std::size_t last,
                     const GuideChannels& channels, const GuideWindow& window) {
  // Guides list a channel's programmes together: one lookup per run.
  std::string_view lastChannel;
  auto it = channels.written.end();
  bool looked = false;
  for (std::size_t i = first; i < last; ++i) {
    const auto& p = programmes[i];
    if (p.Stop <= window.from) continue;
    if (window.until && p.Start >= *window.until) continue;
    if (!looked || p.ChannelID != lastChannel) {
      lastChannel = p.ChannelID;
      it = channels.written.find(guideKey(p.ChannelID));
      looked = true;
    }
    if (it == channels.written.end()) continue;
    out.append("  <programme start=\"");
    appendXMLTVTime(out, p.Start);
    out.append("\" stop=\"");
    appendXMLTVTime(out, p.Stop);
    out.append("\" channel=\"");
    appendEscaped(out, it->second);
    out.append("\">\n");
    // A programme without a title is still a programme; XMLTV wants one.
    appendElement(out, "title", p.Title.empty() ? std::string_view("(untitled)") : p.Title);
    appendElement(out, "sub-title", p.SubTitle);
    appendElement(out, "desc", p.Desc);
    out.append("  </programme>\n");
  }
}

constexpr std::string_view kClosing = "</tv>\n";

}  // namespace

std::string buildGuideDocument(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                               const GuideWindow& window) {
  GuideChannels channels = writeChannels(snap, health, orderByNumber);
  std::string out = std::move(channels.text);
  out.reserve(out.size() + snap.programmes->size() * 200);
  epg::adviseHugePages(out.data(), out.capacity());
  writeProgrammes(out, *snap.programmes, 0, snap.programmes->size(), channels, window);
  out.append(kClosing);
  return out;
}

core::Result<std::string> GuideDocumentCache::Document::plain() const {
  return epg::Decompress(std::string(gz), "", "guide document");
}

struct GuideDocumentCache::Cached {
  bool orderByNumber;
  std::optional<int> days;
  std::weak_ptr<const playlist::Playlist> playlist;
  std::weak_ptr<const playlist::DeltaMap> deltas;
  std::weak_ptr<const epg::ProgrammeList> programmes;
  HealthMap health;
  std::shared_ptr<const Document> document;

  bool sameRequest(bool order, std::optional<int> d) const { return orderByNumber == order && days == d; }
  bool fresh(const ViewSnapshot& snap, const HealthMap& h, core::Time now) const {
    return document->version == snap.version && playlist.lock() == snap.playlist && deltas.lock() == snap.deltas &&
           programmes.lock() == snap.programmes && health == h && now.sub(document->builtAt) < kMaxAge &&
           !(now < document->builtAt);
  }
};

core::Result<std::shared_ptr<const GuideDocumentCache::Document>> GuideDocumentCache::get(
    const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber, std::optional<int> days, core::Time now) {
  auto lookup = [&]() -> std::shared_ptr<const Document> {
    std::lock_guard lock(mu_);
    for (const auto& c : cached_) {
      if (c->sameRequest(orderByNumber, days) && c->fresh(snap, health, now)) return c->document;
    }
    return nullptr;
  };
  if (auto hit = lookup()) return hit;
  std::lock_guard build(buildMu_);
  if (auto hit = lookup()) return hit;

  auto doc = std::make_shared<Document>();
  doc->version = snap.version;
  doc->builtAt = now.truncatedToSeconds();
  doc->etag = fmt::format("\"guide-{}-{}-{}-{}\"", snap.version, orderByNumber ? "n" : "s",
                          days ? std::to_string(*days) : std::string("all"), doc->builtAt.unix);
  doc->gz = VEL_TRY(gzipCompress(buildGuideDocument(snap, health, orderByNumber, guideWindow(now, days))));
  std::shared_ptr<const Document> document = doc;
  auto entry = std::make_shared<const Cached>(
      Cached{orderByNumber, days, snap.playlist, snap.deltas, snap.programmes, health, document});
  std::lock_guard lock(mu_);
  std::erase_if(cached_, [&](const auto& c) { return c->sameRequest(orderByNumber, days); });
  // A few window lengths at a time: most players ask with the same one.
  if (cached_.size() >= kCachedDocuments) cached_.erase(cached_.begin());
  cached_.push_back(std::move(entry));
  return document;
}

}  // namespace veltrano::lineup
