#include "epg/match.h"

#include <algorithm>

#include <utf8proc.h>

#include "core/quote.h"

namespace veltrano::epg {
namespace {

bool isStopWord(std::string_view t) noexcept {
  static constexpr std::string_view kStop[] = {"tv", "hd", "fhd", "uhd", "channel", "the", "and"};
  return std::find(std::begin(kStop), std::end(kStop), t) != std::end(kStop);
}

// The a-z/0-9 character a code point lower-cases to, or 0 for a separator.
// A few non-ASCII letters lower-case into ASCII (the Kelvin sign to "k",
// dotted capital I to "i") and so belong to tokens.
char tokenChar(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
    return 0;
  }
  auto d = core::decodeUtf8(s, i);
  len = static_cast<std::size_t>(d.len);
  if (!d.valid) return 0;
  auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp));
  if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) return static_cast<char>(lower);
  return 0;
}

template <class F>
void forEachToken(std::string_view text, F&& f) {
  std::string tok;
  std::size_t i = 0;
  auto flush = [&] {
    if (tok.size() >= 2 && !isStopWord(tok)) f(tok);
    tok.clear();
  };
  while (i < text.size()) {
    std::size_t len = 1;
    char c = tokenChar(text, i, len);
    if (c != 0) {
      tok.push_back(c);
    } else {
      flush();
    }
    i += len;
  }
  flush();
}

// Smallest overlap that can reach the threshold for a query of q tokens.
std::size_t minOverlap(std::size_t q) noexcept {
  for (std::size_t c = 1; c <= q; ++c) {
    if (static_cast<double>(c) / static_cast<double>(q) >= kAcceptScore) return c;
  }
  return q + 1;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  });
  return out;
}

CandidateIndex::CandidateIndex(std::span<const GuideChannel> channels) {
  channels_.reserve(channels.size());
  std::string joined;
  std::vector<std::uint32_t> tokens;
  for (std::size_t ci = 0; ci < channels.size(); ++ci) {
    const GuideChannel& g = channels[ci];
    Channel ch;
    ch.id = g.ID;
    ch.displayName = g.DisplayNames.empty() ? g.ID : g.DisplayNames.front();
    joined = g.ID;
    for (const auto& n : g.DisplayNames) {
      joined += ' ';
      joined += n;
    }
    tokens.clear();
    forEachToken(joined, [&](const std::string& t) {
      auto [it, added] = tokenIds_.try_emplace(t, static_cast<std::uint32_t>(postings_.size()));
      if (added) postings_.emplace_back();
      tokens.push_back(it->second);
    });
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    ch.tokenCount = tokens.size();
    for (auto t : tokens) postings_[t].push_back(static_cast<std::uint32_t>(ci));
    channels_.push_back(std::move(ch));
  }
}

std::vector<CandidateIndex::Scored> CandidateIndex::scoreAll(std::string_view query) const {
  std::vector<std::uint32_t> known;
  std::size_t q = 0;
  {
    std::vector<std::string> toks = tokenize(query);
    q = toks.size();
    for (const auto& t : toks) {
      auto it = tokenIds_.find(t);
      if (it != tokenIds_.end()) known.push_back(it->second);
    }
  }
  std::vector<Scored> out;
  if (q == 0) return out;
  const std::size_t need = minOverlap(q);
  if (known.size() < need) return out;

  // Overlaps are counted per channel over the postings of the query's
  // tokens; the counters live per thread and are reset through the list of
  // channels touched, so a search costs the postings it reads, not the guide.
  thread_local std::vector<std::uint32_t> counts;
  thread_local std::vector<std::uint32_t> touched;
  if (counts.size() < channels_.size()) counts.assign(channels_.size(), 0);
  touched.clear();
  for (auto t : known) {
    for (auto ci : postings_[t]) {
      if (counts[ci]++ == 0) touched.push_back(ci);
    }
  }
  for (auto ci : touched) {
    std::size_t overlap = counts[ci];
    counts[ci] = 0;
    if (overlap < need) continue;
    double score = static_cast<double>(overlap) / static_cast<double>(std::max(q, channels_[ci].tokenCount));
    if (score >= kAcceptScore) out.push_back({ci, score});
  }
  return out;
}

std::vector<Candidate> CandidateIndex::search(std::string_view query, std::size_t limit) const {
  std::vector<Scored> scored = scoreAll(query);
  // Equal scores keep guide order.
  auto better = [](const Scored& a, const Scored& b) {
    return a.score > b.score || (a.score == b.score && a.channel < b.channel);
  };
  std::size_t n = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), better);
  std::vector<Candidate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Channel& ch = channels_[scored[i].channel];
    out.push_back(Candidate{ch.id, ch.displayName, scored[i].score});
  }
  return out;
}

CandidateIndex buildCandidateIndex(std::span<const GuideChannel> channels) { return CandidateIndex(channels); }

std::vector<Candidate> findCandidates(const CandidateIndex& index, const playlist::Entry& entry) {
  std::string query = entry.Name;
  query += ' ';
  query += entry.TvgName;
  query += ' ';
  query += entry.Group;
  return index.search(query, 3);
}

BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c, const CandidateIndex& index) {
  std::string query(a);
  query += ' ';
  query += b;
  query += ' ';
  query += c;
  auto best = index.search(query, 1);
  if (best.empty()) return {};
  return BestMatchResult{std::move(best[0].ID), std::move(best[0].DisplayName), true, best[0].Score};
}

BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c,
                          std::span<const GuideChannel> channels) {
  return BestMatch(a, b, c, CandidateIndex(channels));
}

}  // namespace veltrano::epg
