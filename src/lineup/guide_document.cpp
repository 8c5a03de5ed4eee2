#include "lineup/guide_document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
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

// XMLTV's order of a programme's elements (the DTD admits no other), and
// which of them may appear only once.
struct ElementKind {
  std::string_view name;
  bool once;
};
constexpr ElementKind kProgrammeElements[] = {
    {"title", false},        {"sub-title", false},   {"desc", false},          {"credits", true},
    {"date", true},          {"category", false},    {"keyword", false},       {"language", true},
    {"orig-language", true}, {"length", true},       {"icon", false},          {"url", false},
    {"country", false},      {"episode-num", false}, {"video", true},          {"audio", true},
    {"previously-shown", true}, {"premiere", true},  {"last-chance", true},    {"new", true},
    {"subtitles", false},    {"rating", false},      {"star-rating", false},   {"review", false},
    {"image", false}};
constexpr int kElementKinds = static_cast<int>(std::size(kProgrammeElements));

int elementRank(std::string_view name) noexcept {
  for (int i = 0; i < kElementKinds; ++i) {
    if (kProgrammeElements[i].name == name) return i;
  }
  return -1;
}

bool isNameByte(char c) noexcept {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
}

struct Child {
  int rank;
  std::string_view text;  // the whole element, tags included
};

// The child elements of a programme's content, in document order; comments,
// processing instructions and stray text are skipped, and a child without
// its end tag ends the list (the guide was cut off there).
void childElements(std::string_view body, std::vector<Child>& out) {
  out.clear();
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= body.size()) return;
    std::string_view rest = body.substr(lt);
    if (rest.starts_with("<!--")) {
      auto e = body.find("-->", lt + 4);
      if (e == std::string_view::npos) return;
      pos = e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      auto e = body.find("]]>", lt + 9);
      if (e == std::string_view::npos) return;
      pos = e + 3;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("</")) {
      auto e = body.find('>', lt + 2);
      if (e == std::string_view::npos) return;
      pos = e + 1;
      continue;
    }
    std::size_t n = lt + 1;
    while (n < body.size() && isNameByte(body[n])) ++n;
    std::string_view name = body.substr(lt + 1, n - lt - 1);
    // The start tag ends at the first '>' outside quoted values.
    std::size_t gt = n;
    char quote = 0;
    for (; gt < body.size(); ++gt) {
      char c = body[gt];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (gt >= body.size() || name.empty()) return;
    std::size_t end;
    if (body[gt - 1] == '/') {
      end = gt + 1;
    } else {
      // XMLTV never nests an element in one of its own name.
      end = std::string_view::npos;
      for (std::size_t c = body.find("</", gt + 1); c != std::string_view::npos; c = body.find("</", c + 2)) {
        if (body.compare(c + 2, name.size(), name) != 0) continue;
        std::size_t k = c + 2 + name.size();
        while (k < body.size() && (body[k] == ' ' || body[k] == '\t' || body[k] == '\n' || body[k] == '\r')) ++k;
        if (k < body.size() && body[k] == '>') {
          end = k + 1;
          break;
        }
      }
      if (end == std::string_view::npos) return;
    }
    out.push_back(Child{elementRank(name), body.substr(lt, end - lt)});
    pos = end;
  }
}

// Bytes that need a look in an element copied as written: control
// characters XML cannot carry, and "&", which must start a reference.
constexpr auto kRawCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t['&'] = true;
  return t;
}();

bool isReference(std::string_view s) noexcept {
  // s starts at '&'; the longest reference XML knows is "&#x10FFFF;".
  std::size_t semi = s.substr(0, 12).find(';');
  if (semi == std::string_view::npos || semi < 2 || semi > 12) return false;
  std::string_view name = s.substr(1, semi - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
  if (name[0] != '#' || name.size() < 2) return false;
  bool hex = name[1] == 'x';
  std::size_t i = hex ? 2 : 1;
  if (i >= name.size()) return false;
  for (; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (hex ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) return false;
  }
  return true;
}

// An element of the source guide, as written, made well-formed where the
// guide was not: an "&" that starts no reference is escaped and control
// characters are left out (inside CDATA only the latter).
void appendRaw(std::string& out, std::string_view s) {
  std::size_t run = 0;
  bool cdata = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '<' || c == ']') {
      if (!cdata && s.compare(i, 9, "<![CDATA[") == 0) cdata = true;
      else if (cdata && s.compare(i, 3, "]]>") == 0) cdata = false;
      continue;
    }
    if (!kRawCare[c]) continue;
    if (c == '&' && (cdata || isReference(s.substr(i)))) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == '&') out.append("&amp;");
  }
  out.append(s.data() + run, s.size() - run);
}

// Whether s holds a byte appendRaw might change or a CDATA section.
bool needsRawCare(std::string_view s) noexcept {
  for (char ch : s) {
    if (kRawCare[static_cast<unsigned char>(ch)]) return true;
  }
  return false;
}

// The programme's elements from the source guide, in XMLTV order.
void appendSourceElements(std::string& out, const epg::Programme& p) {
  thread_local std::vector<Child> children;
  childElements(p.Elements, children);
  bool ordered = true;
  bool hasTitle = false;
  int last = -1;
  for (const Child& c : children) {
    if (c.rank < 0) continue;
    if (c.rank < last) ordered = false;
    last = std::max(last, c.rank);
    hasTitle |= c.rank == 0;
  }
  if (!ordered) std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    return a.rank < b.rank;
  });
  if (!hasTitle) appendElement(out, "title", p.Title.empty() ? std::string_view("(untitled)") : p.Title);
  int written = -1;
  for (const Child& c : children) {
    // Elements XMLTV does not know, and repeats of the ones it allows once,
    // would make the document invalid.
    if (c.rank < 0 || (c.rank == written && kProgrammeElements[c.rank].once)) continue;
    written = c.rank;
    out.append("    ");
    if (needsRawCare(c.text)) {
      appendRaw(out, c.text);
    } else {
      out.append(c.text);
    }
    out.push_back('\n');
  }
}

// The channels of a document: the visible live entries of the served M3U,
// each id once, in its order.
struct GuideChannels {
  struct Channel {
    std::string id;
    const playlist::Entry* entry;
    const playlist::Delta* delta;
    bool hasProgrammes = false;
  };
  std::shared_ptr<const std::vector<playlist::Entry>> entries;
  std::vector<playlist::Entry> sorted;
  std::vector<Channel> list;
  // Guide key -> index into list.
  std::unordered_map<std::string, std::size_t> byKey;
};

void collectChannels(GuideChannels& g, const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber) {
  g.entries = applyHealthOverrides(entriesOf(snap), health);
  if (orderByNumber) g.sorted = sortEntriesByChannelNumber(*g.entries, *snap.deltas);
  const auto& ordered = orderByNumber ? g.sorted : *g.entries;
  std::unordered_set<std::string> ids;
  for (const auto& e : ordered) {
    if (e.ContentType != playlist::ContentType::Live) continue;
    const playlist::Delta& d = deltaFor(*snap.deltas, e.ContentID);
    if (d.Hidden.value_or(false)) continue;
    // The id the served M3U writes; a channel without one is written under
    // its content id there and here, which is stable across refreshes.
    std::string id = d.EpgID ? *d.EpgID : e.TvgID;
    if (core::trimAscii(id).empty()) id = e.ContentID;
    if (!ids.insert(id).second) continue;
    g.byKey.emplace(guideKey(id), g.list.size());
    g.list.push_back({std::move(id), &e, &d});
  }
}

bool inWindow(const epg::Programme& p, const GuideWindow& window) {
  return p.Stop > window.from && !(window.until && p.Start >= *window.until);
}

// Calls fn(programme, channel index) for every programme of the view in the
// window whose channel the document has. Guides list a channel's programmes
// together: one lookup per run.
template <class Fn>
void forEachServedProgramme(const epg::ProgrammeList& programmes, const GuideChannels& channels,
                            const GuideWindow& window, Fn&& fn) {
  std::string_view lastChannel;
  auto it = channels.byKey.end();
  bool looked = false;
  for (const auto& p : programmes) {
    if (!inWindow(p, window)) continue;
    if (!looked || p.ChannelID != lastChannel) {
      lastChannel = p.ChannelID;
      it = channels.byKey.find(guideKey(p.ChannelID));
      looked = true;
    }
    if (it != channels.byKey.end()) fn(p, it->second);
  }
}

void writeChannels(std::string& out, const GuideChannels& g, bool allChannels) {
  for (const auto& ch : g.list) {
    if (!allChannels && !ch.hasProgrammes) continue;
    const playlist::Entry& e = *ch.entry;
    const playlist::Delta& d = *ch.delta;
    const std::string& logo = d.LogoURL ? *d.LogoURL : e.Logo;
    const std::int64_t number = d.ChannelNumber ? *d.ChannelNumber : e.ChannelNumber;
    out.append("  <channel id=\"");
    appendEscaped(out, ch.id);
    out.append("\">\n");
    // XMLTV requires a display name; a channel without a name shows its id.
    std::string_view name = playlist::overlaidName(d, e);
    appendElement(out, "display-name", core::trimAscii(name).empty() ? std::string_view(ch.id) : name);
    if (number > 0) appendElement(out, "display-name", std::to_string(number));
    if (!logo.empty()) {
      out.append("    <icon src=\"");
      appendEscaped(out, logo);
      out.append("\"/>\n");
    }
    out.append("  </channel>\n");
  }
}

void writeProgramme(std::string& out, const epg::Programme& p, const std::string& id) {
  out.append("  <programme start=\"");
  appendXMLTVTime(out, p.Start);
  out.append("\" stop=\"");
  appendXMLTVTime(out, p.Stop);
  out.append("\" channel=\"");
  appendEscaped(out, id);
  out.append("\">\n");
  if (!p.Elements.empty()) {
    appendSourceElements(out, p);
  } else {
    // A programme without a title is still a programme; XMLTV wants one.
    appendElement(out, "title", p.Title.empty() ? std::string_view("(untitled)") : p.Title);
    appendElement(out, "sub-title", p.SubTitle);
    appendElement(out, "desc", p.Desc);
  }
  out.append("  </programme>\n");
}

constexpr std::string_view kClosing = "</tv>\n";

}  // namespace

std::string buildGuideDocument(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber,
                               const GuideWindow& window, bool allChannels) {
  GuideChannels channels;
  collectChannels(channels, snap, health, orderByNumber);
  std::size_t bytes = 0;
  forEachServedProgramme(*snap.programmes, channels, window, [&](const epg::Programme& p, std::size_t ch) {
    channels.list[ch].hasProgrammes = true;
    bytes += 160 + p.Title.size() + p.SubTitle.size() + p.Desc.size() + p.Elements.size();
  });
  std::string out;
  out.reserve(bytes + channels.list.size() * 160 + 256);
  epg::adviseHugePages(out.data(), out.capacity());
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.append("<tv generator-info-name=\"Veltrano Server\">\n");
  writeChannels(out, channels, allChannels);
  forEachServedProgramme(*snap.programmes, channels, window, [&](const epg::Programme& p, std::size_t ch) {
    writeProgramme(out, p, channels.list[ch].id);
  });
  out.append(kClosing);
  return out;
}

core::Result<std::string> GuideDocumentCache::Document::plain() const {
  return epg::Decompress(std::string(gz), "", "guide document");
}

core::Result<std::shared_ptr<const std::string>> GuideDocumentCache::Document::sharedPlain() const {
  // Inflated under the lock: readers arriving meanwhile wait for this one
  // copy rather than each making their own.
  return plainCache_.withLock([&](std::shared_ptr<const std::string>& cached)
                                  -> core::Result<std::shared_ptr<const std::string>> {
    if (!cached) cached = std::make_shared<const std::string>(VEL_TRY(plain()));
    return cached;
  });
}

struct GuideDocumentCache::Cached {
  bool orderByNumber;
  std::optional<int> days;
  bool allChannels;
  std::weak_ptr<const playlist::Playlist> playlist;
  std::weak_ptr<const playlist::DeltaMap> deltas;
  std::weak_ptr<const epg::ProgrammeList> programmes;
  HealthMap health;
  std::shared_ptr<const Document> document;

  bool sameRequest(bool order, std::optional<int> d, bool all) const {
    return orderByNumber == order && days == d && allChannels == all;
  }
  bool fresh(const ViewSnapshot& snap, const HealthMap& h, core::Time now) const {
    return document->version == snap.version && playlist.lock() == snap.playlist && deltas.lock() == snap.deltas &&
           programmes.lock() == snap.programmes && health == h && now.sub(document->builtAt) < kMaxAge &&
           !(now < document->builtAt);
  }
};

core::Result<std::shared_ptr<const GuideDocumentCache::Document>> GuideDocumentCache::get(
    const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber, std::optional<int> days, core::Time now,
    bool allChannels) {
  auto lookup = [&]() -> std::shared_ptr<const Document> {
    std::lock_guard lock(mu_);
    for (const auto& c : cached_) {
      if (c->sameRequest(orderByNumber, days, allChannels) && c->fresh(snap, health, now)) return c->document;
    }
    return nullptr;
  };
  if (auto hit = lookup()) return hit;
  std::lock_guard build(buildMu_);
  if (auto hit = lookup()) return hit;

  auto doc = std::make_shared<Document>();
  doc->version = snap.version;
  doc->builtAt = now.truncatedToSeconds();
  doc->etag = fmt::format("\"guide-{}-{}{}-{}-{}\"", snap.version, orderByNumber ? "n" : "s", allChannels ? "a" : "",
                          days ? std::to_string(*days) : std::string("all"), doc->builtAt.unix);
  doc->gz = VEL_TRY(gzipCompress(buildGuideDocument(snap, health, orderByNumber, guideWindow(now, days), allChannels)));
  std::shared_ptr<const Document> document = doc;
  auto entry = std::make_shared<const Cached>(
      Cached{orderByNumber, days, allChannels, snap.playlist, snap.deltas, snap.programmes, health, document});
  std::lock_guard lock(mu_);
  std::erase_if(cached_, [&](const auto& c) { return c->sameRequest(orderByNumber, days, allChannels); });
  // A few window lengths at a time: most players ask with the same one.
  if (cached_.size() >= kCachedDocuments) cached_.erase(cached_.begin());
  cached_.push_back(std::move(entry));
  return document;
}

}  // namespace veltrano::lineup
