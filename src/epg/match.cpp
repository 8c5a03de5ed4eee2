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

enum class CharClass { Separator, Letter, Digit, Run };

// Scripts written without spaces between words: a name in one is compared
// character by character, since it cannot be split into words.
bool withoutSpaces(char32_t c) noexcept {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x0F00 && c <= 0x0FFF) ||    // Tibetan
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||    // Khmer
         (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0x20000 && c <= 0x3FFFF);    // CJK extensions B and later
}

// Cyrillic (after case folding) in Latin letters, so that a channel written
// in one alphabet finds its guide channel written in the other.
std::string_view cyrillicInLatin(char32_t c) noexcept {
  static constexpr std::string_view kBasic[] = {
      "a", "b", "v", "g", "d", "e", "zh", "z", "i", "i", "k", "l", "m", "n", "o", "p",     // а..п
      "r", "s", "t", "u", "f", "h", "ts", "ch", "sh", "sch", "", "y", "", "e", "yu", "ya"};  // р..я
  if (c >= 0x0430 && c <= 0x044F) return kBasic[c - 0x0430];
  switch (c) {
    case 0x0451: return "e";   // ё
    case 0x0454: return "e";   // є
    case 0x0456: return "i";   // і
    case 0x0457: return "i";   // ї
    case 0x045E: return "u";   // ў
    case 0x0491: return "g";   // ґ
    case 0x04AF: return "u";   // ү
    case 0x04E9: return "o";   // ө
    case 0x0458: return "j";   // ј
    case 0x045A: return "nj";  // њ
    case 0x0459: return "lj";  // љ
    case 0x045F: return "dz";  // џ
    case 0x0452: return "dj";  // ђ
    case 0x045B: return "c";   // ћ
    default: return {};
  }
}

void appendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Splits text into tokens after compatibility and case folding with marks
// removed: runs of letters, runs of digits (a change from one to the other
// splits too, so "cctv4" gives "cctv" and "4") and runs of characters of
// scripts without spaces. f(token, isRun, characters) gets each candidate.
template <class F>
void forEachRawToken(std::string_view text, F&& f) {
  std::string tok;
  std::size_t chars = 0;
  CharClass cur = CharClass::Separator;
  auto flush = [&] {
    if (!tok.empty()) f(tok, cur, chars);
    tok.clear();
    chars = 0;
  };
  auto put = [&](CharClass k, std::string_view piece) {
    if (k != cur) {
      flush();
      cur = k;
    }
    if (k == CharClass::Separator) return;
    tok.append(piece);
    ++chars;
  };
  std::size_t i = 0;
  utf8proc_int32_t folded[16];
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // "CCTV-5+", "Canal+": a plus after a name is part of it.
      if (b == '+' && (cur == CharClass::Letter || cur == CharClass::Digit)) {
        flush();
        tok = "plus";
        chars = 4;
        cur = CharClass::Letter;
        flush();
        cur = CharClass::Separator;
        ++i;
        continue;
      }
      char c = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      CharClass k = (c >= 'a' && c <= 'z') ? CharClass::Letter
                    : (c >= '0' && c <= '9') ? CharClass::Digit
                                             : CharClass::Separator;
      put(k, std::string_view(&c, 1));
      ++i;
      continue;
    }
    auto d = core::decodeUtf8(text, i);
    i += static_cast<std::size_t>(d.len);
    if (!d.valid) {
      put(CharClass::Separator, {});
      continue;
    }
    int last = 0;
    auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.cp), folded, 16,
                                     static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                                    UTF8PROC_STRIPMARK | UTF8PROC_IGNORE),
                                     &last);
    if (n < 0 || n > 16) {
      put(CharClass::Separator, {});
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      auto c = static_cast<char32_t>(folded[k]);
      if (c < 0x80) {
        char a = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        put((a >= 'a' && a <= 'z') ? CharClass::Letter : (a >= '0' && a <= '9') ? CharClass::Digit : CharClass::Separator,
            std::string_view(&a, 1));
        continue;
      }
      if (c >= 0x0400 && c <= 0x04FF) {
        auto latin = cyrillicInLatin(c);
        if (latin.empty()) {
          // The hard and soft signs change no letter; other letters of the
          // block without a Latin form stay as they are.
          if (c == 0x044A || c == 0x044C) continue;
          std::string piece;
          appendUtf8(piece, c);
          put(CharClass::Letter, piece);
        } else {
          for (char a : latin) put(CharClass::Letter, std::string_view(&a, 1));
        }
        continue;
      }
      std::string piece;
      appendUtf8(piece, c);
      if (withoutSpaces(c)) {
        put(CharClass::Run, piece);
        continue;
      }
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                    cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
      put(letter ? CharClass::Letter : CharClass::Separator, piece);
    }
  }
  flush();
}

// The tokens that count: words of at least two letters that are not stop
// words, every number (a single digit tells CCTV-4 from CCTV-1) and every
// run of a script without spaces.
template <class F>
void forEachToken(std::string_view text, F&& f) {
  forEachRawToken(text, [&](const std::string& tok, CharClass k, std::size_t chars) {
    if (k == CharClass::Letter && (chars < 2 || isStopWord(tok))) return;
    f(tok, k == CharClass::Run);
  });
}

// The distinct characters of a run, sorted.
std::vector<char32_t> runCharacters(std::string_view run) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < run.size();) {
    auto d = core::decodeUtf8(run, i);
    i += static_cast<std::size_t>(d.len);
    out.push_back(static_cast<char32_t>(d.cp));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// How much two runs share: common characters over the larger count.
double runOverlap(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else {
      ++common;
      ++i;
      ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(std::max(a.size(), b.size()));
}

std::string runKey(char32_t c) {
  std::string key("\x01");
  appendUtf8(key, c);
  return key;
}

// Smallest overlap that can reach `minScore` for a query of q tokens.
std::size_t minOverlap(std::size_t q, double minScore) noexcept {
  for (std::size_t c = 1; c <= q; ++c) {
    if (static_cast<double>(c) / static_cast<double>(q) >= minScore) return c;
  }
  return q + 1;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](const std::string& t, bool) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  });
  return out;
}

CandidateIndex::CandidateIndex(std::span<const GuideChannel> channels) {
  channels_.reserve(channels.size());
  std::vector<std::uint32_t> tokens;
  std::vector<std::string> runs;
  std::vector<std::string> raw;
  std::vector<std::string> glued;
  auto tokenId = [&](const std::string& t) {
    auto [it, added] = tokenIds_.try_emplace(t, static_cast<std::uint32_t>(postings_.size()));
    if (added) postings_.emplace_back();
    return it->second;
  };
  for (std::size_t ci = 0; ci < channels.size(); ++ci) {
    const GuideChannel& g = channels[ci];
    Channel ch;
    ch.id = g.ID;
    ch.displayName = g.DisplayNames.empty() ? g.ID : g.DisplayNames.front();
    tokens.clear();
    runs.clear();
    auto add = [&](const std::string& t, bool run) {
      if (!run) {
        tokens.push_back(tokenId(t));
      } else if (std::find(runs.begin(), runs.end(), t) == runs.end()) {
        runs.push_back(t);
      }
    };
    // Ids often write the name without its spaces ("MongolTV.mn" for
    // "Mongol TV"): such a part is the name again, not one more token.
    glued.clear();
    for (const auto& n : g.DisplayNames) {
      raw.clear();
      forEachRawToken(n, [&](const std::string& t, CharClass, std::size_t) { raw.push_back(t); });
      for (std::size_t a = 0; a < raw.size(); ++a) {
        std::string joinedParts = raw[a];
        for (std::size_t b = a + 1; b < raw.size() && b < a + 4; ++b) {
          joinedParts += raw[b];
          glued.push_back(joinedParts);
        }
      }
    }
    forEachToken(g.ID, [&](const std::string& t, bool run) {
      if (std::find(glued.begin(), glued.end(), t) == glued.end()) add(t, run);
    });
    for (const auto& n : g.DisplayNames) forEachToken(n, add);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    ch.tokenCount = tokens.size() + runs.size();
    tokenCounts_.push_back(static_cast<std::uint32_t>(ch.tokenCount));
    for (const auto& r : runs) {
      ch.runs.push_back(runCharacters(r));
      // Channels are found by any character they share with a query.
      for (char32_t c : ch.runs.back()) tokens.push_back(tokenId(runKey(c)));
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (auto t : tokens) postings_[t].push_back(static_cast<std::uint32_t>(ci));
    channels_.push_back(std::move(ch));
  }
  // Tokens in at least one channel of 32 also get a bitmap (never larger
  // than their postings): a search asks them about single channels.
  const std::size_t n = channels_.size();
  bitmapOf_.assign(postings_.size(), kNoBitmap);
  for (std::size_t t = 0; t < postings_.size(); ++t) {
    if (postings_[t].size() * 32 < n || n == 0) continue;
    bitmapOf_[t] = static_cast<std::uint32_t>(bitmaps_.size() / bitmapWords());
    bitmaps_.resize(bitmaps_.size() + bitmapWords(), 0);
    std::uint64_t* bits = bitmaps_.data() + bitmaps_.size() - bitmapWords();
    for (auto ci : postings_[t]) bits[ci / 64] |= std::uint64_t{1} << (ci % 64);
  }
}

std::vector<CandidateIndex::Scored> CandidateIndex::scoreAll(std::string_view query, double minScore) const {
  std::vector<std::uint32_t> known;      // word tokens the guide has
  std::vector<std::uint32_t> runKnown;   // characters of the query's runs the guide has
  std::vector<std::vector<char32_t>> queryRuns;
  std::size_t q = 0;
  {
    std::vector<std::string> words;
    std::vector<std::string> runs;
    forEachToken(query, [&](const std::string& t, bool run) {
      auto& into = run ? runs : words;
      if (std::find(into.begin(), into.end(), t) == into.end()) into.push_back(t);
    });
    q = words.size() + runs.size();
    for (const auto& t : words) {
      auto it = tokenIds_.find(t);
      if (it != tokenIds_.end()) known.push_back(it->second);
    }
    for (const auto& r : runs) {
      queryRuns.push_back(runCharacters(r));
      for (char32_t c : queryRuns.back()) {
        auto it = tokenIds_.find(runKey(c));
        if (it != tokenIds_.end()) runKnown.push_back(it->second);
      }
    }
    std::sort(runKnown.begin(), runKnown.end());
    runKnown.erase(std::unique(runKnown.begin(), runKnown.end()), runKnown.end());
  }
  std::vector<Scored> out;
  if (q == 0) return out;
  // Whole words alone must reach the threshold when the query has no runs;
  // a run can add a fraction, so then any shared token may do.
  const std::size_t need = queryRuns.empty() ? minOverlap(q, minScore) : 1;
  if (known.empty() && runKnown.empty()) return out;
  if (queryRuns.empty() && known.size() < need) return out;

  // Overlaps are counted per channel over the postings of the query's
  // tokens; the counters live per thread and are reset through the list of
  // channels touched, so a search costs the postings it reads, not the guide.
  thread_local std::vector<std::uint32_t> counts;
  thread_local std::vector<std::uint8_t> seen;
  thread_local std::vector<std::uint32_t> touched;
  if (counts.size() < channels_.size()) {
    counts.assign(channels_.size(), 0);
    seen.assign(channels_.size(), 0);
  }
  touched.clear();
  auto touch = [&](std::uint32_t ci) {
    if (seen[ci] == 0) {
      seen[ci] = 1;
      touched.push_back(ci);
    }
  };
  if (queryRuns.empty()) {
    // A channel reaching `need` shares at least one of the query's rarest
    // known - need + 1 tokens, so only their postings bring in channels;
    // the common tokens ("uk", "sports") are then asked about those
    // channels only.
    std::sort(known.begin(), known.end(),
              [&](std::uint32_t a, std::uint32_t b) { return postings_[a].size() < postings_[b].size(); });
    const std::size_t seeds = known.size() - need + 1;
    for (std::size_t i = 0; i < seeds; ++i) {
      for (auto ci : postings_[known[i]]) {
        ++counts[ci];
        touch(ci);
      }
    }
    for (std::size_t i = seeds; i < known.size(); ++i) {
      const std::uint32_t t = known[i];
      if (bitmapOf_[t] != kNoBitmap) {
        const std::uint64_t* bits = bitmaps_.data() + std::size_t{bitmapOf_[t]} * bitmapWords();
        for (auto ci : touched) counts[ci] += static_cast<std::uint32_t>((bits[ci / 64] >> (ci % 64)) & 1);
      } else {
        for (auto ci : postings_[t]) counts[ci] += seen[ci];
      }
    }
  } else {
    for (auto t : known) {
      for (auto ci : postings_[t]) {
        ++counts[ci];
        touch(ci);
      }
    }
  }
  for (auto t : runKnown) {
    for (auto ci : postings_[t]) touch(ci);
  }
  for (auto ci : touched) {
    double overlap = counts[ci];
    counts[ci] = 0;
    seen[ci] = 0;
    if (!queryRuns.empty() && !channels_[ci].runs.empty()) {
      for (const auto& r : queryRuns) {
        double best = 0;
        for (const auto& c : channels_[ci].runs) best = std::max(best, runOverlap(r, c));
        overlap += best;
      }
    }
    double score = overlap / static_cast<double>(std::max<std::size_t>(q, tokenCounts_[ci]));
    if (score >= minScore) out.push_back({ci, score});
  }
  return out;
}

std::vector<Candidate> CandidateIndex::search(std::string_view query, std::size_t limit, double minScore) const {
  std::vector<Scored> scored = scoreAll(query, std::max(minScore, kAcceptScore));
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

BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c, const CandidateIndex& index,
                          double minScore) {
  std::string query(a);
  query += ' ';
  query += b;
  query += ' ';
  query += c;
  auto best = index.search(query, 1, minScore);
  if (best.empty()) return {};
  return BestMatchResult{std::move(best[0].ID), std::move(best[0].DisplayName), true, best[0].Score};
}

BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c,
                          std::span<const GuideChannel> channels) {
  return BestMatch(a, b, c, CandidateIndex(channels));
}

}  // namespace veltrano::epg
