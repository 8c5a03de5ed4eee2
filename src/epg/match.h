// Name matching between playlist channels and guide channels by token
// overlap. A query's token set Q scores against a channel's token set C as
// |Q ∩ C| / max(|Q|, |C|); a channel is a candidate when the score is at
// least kAcceptScore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "epg/model.h"
#include "playlist/model.h"

namespace veltrano::epg {

inline constexpr double kAcceptScore = 0.45;

// Folds the text (Unicode compatibility forms, case folding, marks removed,
// Cyrillic spelled in Latin letters) and splits it into runs of letters,
// runs of digits (letters and digits apart: "cctv4" gives "cctv" and "4")
// and runs of characters of scripts written without spaces (Chinese,
// Japanese, Thai, ...); a "+" right after a name ("CCTV-5+") is the word
// "plus". Keeps the distinct words of at least two letters that
// are not stop words ("tv", "hd", "fhd", "uhd", "channel", "the", "and"),
// every number and every such run. Tokens come in order of first appearance.
//
// A query's score against a channel is the number of its tokens found among
// the channel's over the larger token count, where a run counts with the
// share of characters it has in common with the channel's closest run.
std::vector<std::string> tokenize(std::string_view text);

// The guide channels prepared for matching: per channel its id, its name for
// candidates (first display name, else the id) and the tokens of id and all
// display names, plus an inverted index from token to channels so a search
// looks only at channels sharing a token with the query. Immutable after
// construction; searches may run concurrently.
class CandidateIndex {
 public:
  CandidateIndex() = default;
  explicit CandidateIndex(std::span<const GuideChannel> channels);

  std::size_t size() const noexcept { return channels_.size(); }

  // Channels scoring at least kAcceptScore (or the higher `minScore`)
  // against the tokens of `query`, highest score first, equal scores in
  // guide order, at most `limit`.
  std::vector<Candidate> search(std::string_view query, std::size_t limit, double minScore = kAcceptScore) const;

 private:
  struct Channel {
    std::string id;
    std::string displayName;
    std::size_t tokenCount = 0;  // distinct tokens of id and display names
    std::vector<std::vector<char32_t>> runs;  // distinct characters of each run token
  };
  struct Scored {
    std::uint32_t channel;
    double score;
  };
  std::vector<Scored> scoreAll(std::string_view query, double minScore) const;

  std::vector<Channel> channels_;
  // Per channel its token count, flat so a search reads it from cache.
  std::vector<std::uint32_t> tokenCounts_;
  // Per token the index of its bitmap of channels in bitmaps_, for tokens
  // in many channels; kNoBitmap for the others.
  static constexpr std::uint32_t kNoBitmap = UINT32_MAX;
  std::size_t bitmapWords() const noexcept { return (channels_.size() + 63) / 64; }
  std::vector<std::uint32_t> bitmapOf_;
  std::vector<std::uint64_t> bitmaps_;
  std::unordered_map<std::string, std::uint32_t> tokenIds_;
  std::vector<std::vector<std::uint32_t>> postings_;  // token id -> channels, ascending
};

CandidateIndex buildCandidateIndex(std::span<const GuideChannel> channels);

// Candidates for a playlist entry: tokens of Name, TvgName and Group (as
// read), at most 3, best first; none when the entry yields no tokens.
std::vector<Candidate> findCandidates(const CandidateIndex& index, const playlist::Entry& entry);

struct BestMatchResult {
  std::string ID;
  std::string DisplayName;
  bool Found = false;
  double Score = 0;
};

// The channel scoring highest (at least kAcceptScore) against the tokens of
// a + " " + b + " " + c; among equal best scores the earliest channel wins.
// A higher `minScore` finds the same channel when it scores at least that,
// and skips the work for channels that cannot.
BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c, const CandidateIndex& index,
                          double minScore = kAcceptScore);
// Same over plain channels; builds an index per call, so callers matching
// many names should build one CandidateIndex and use the overload above.
BestMatchResult BestMatch(std::string_view a, std::string_view b, std::string_view c,
                          std::span<const GuideChannel> channels);

}  // namespace veltrano::epg
