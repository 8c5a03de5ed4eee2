/*
 * Reads the secondary guides into one set of programmes, channel lists and a matcher, and derives
 * further guide data from channel names. The two routes are independent: the result of
 * fetchSecondaryGuides reaches computeGuideFills through its matcher, while name fills need only
 * the playlist entries and a time. installGuideFillHooks ties both to the view's hooks.
 */
#include "lineup/guide_fills.h"

#include "core/log.h"
#include "epg/decompress.h"
#include "epg/xmltv.h"
#include "epgfill/catalogue.h"
#include "epgfill/matcher.h"
#include "epgfill/name_fills.h"

namespace veltrano::lineup {

namespace {

// The size test comes first so that an empty or one-byte body is never indexed. The casts matter
// where char is signed: 0x8B would read as a negative number and never match.
bool isGzip(std::string_view bytes) noexcept {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace

core::Result<std::string> secondaryGuideText(std::string body, std::uint64_t maxText) {
  // The bytes decide, not the address: inflating by the ".gz" name would try
  // a second time on a body that was already inflated on the way.
  if (!isGzip(body)) {
    // Zero means no limit for plain text, and a body of exactly maxText bytes still passes.
    if (maxText > 0 && body.size() > maxText) {
      return core::fail(core::wrapf(epg::ErrTooLarge, "{}: more than the limit of {} bytes", epg::ErrTooLarge.text,
                                    maxText));
    }
    return body;
  }
  return epg::gunzip(body, maxText);
}

SecondaryGuides fetchSecondaryGuides(store::Store& db, const core::Context& ctx, const SourceLimits& limits,
                                     std::string_view catalogueBase) {
  SecondaryGuides out;
  auto listed = db.ListSecondaryEpgSources();
  if (!listed) {
    core::logf("playlist refresh: failed to list secondary EPG sources: {}", listed.error());
    return out;
  }
  if (listed->empty()) return out;
  auto cancelled = [&ctx] { return ctx.done(); };
  for (const auto& source : *listed) {
    // Cancellation drops the guides already read too, so a caller never gets a partial set from an
    // interrupted run.
    if (ctx.done()) return SecondaryGuides{};
    const std::string address = epgfill::fetchAddress(source.URL, catalogueBase);
    auto body = fetchSource(address, cancelled, limits.maxFetchedGuideBytes());
    if (!body) {
      // A fetch that failed because the context ended is not logged as a fault of the source.
      if (ctx.done()) return SecondaryGuides{};
      core::logf("playlist refresh: failed to fetch secondary EPG source {}: {}", address, body.error());
      continue;
    }
    auto text = secondaryGuideText(std::move(*body), limits.maxGuideBytes);
    if (!text) {
      core::logf("playlist refresh: failed to decompress secondary EPG source {}: {}", address, text.error());
      continue;
    }
    auto shared = std::make_shared<const std::string>(std::move(*text));
    // The channels are read before the next statement gives the text's pointer away.
    epgfill::SecondaryGuide guide{source.URL, epg::extractChannels(*shared)};
    epg::ProgrammeList programmes = epg::ExtractProgrammes(std::move(shared));
    core::logf("playlist refresh: secondary EPG source {}: {} channels, {} programmes", address,
               guide.channels.size(), programmes.size());
    out.programmes.append(programmes);
    out.guides.push_back(std::move(guide));
  }
  // Built once, over all guides that were read. With none it stays null, which computeGuideFills
  // takes as nothing to match.
  if (!out.guides.empty()) out.matcher = std::make_shared<const epgfill::FillMatcher>(out.guides);
  return out;
}

FillLayer nameFillLayer(const std::vector<playlist::Entry>& entries, core::Time now) {
  auto fills = epgfill::names::ComputeFills(entries, now);
  FillLayer layer;
  if (fills.empty()) return layer;
  auto data = epgfill::names::buildNameFillGuideAndProgrammes(fills);
  layer.epgIDs.reserve(data.channels.size());
  for (const auto& ch : data.channels) {
    // Pairs the id without its prefix with the full id. The prefix is cut by length alone, so each
    // id must begin with it; substr throws on a shorter one. This has to run before the channels
    // are moved out below.
    layer.epgIDs.emplace_back(ch.ID.substr(epgfill::names::kGuideIDPrefix.size()), ch.ID);
  }
  layer.channels = std::move(data.channels);
  layer.programmes = std::move(data.programmes);
  return layer;
}

void installGuideFillHooks(ViewHooks& hooks, store::Store& db, SourceLimits limits) {
  hooks.fetchSecondaryGuides = [&db, limits](const core::Context& ctx) {
    return fetchSecondaryGuides(db, ctx, limits, epgfill::catalogueBase());
  };
  hooks.computeGuideFills = [](std::span<const epg::CoverageGap> gaps, const SecondaryGuides& secondary,
                               core::Time now) {
    std::vector<store::EpgFillOverride> out;
    if (!secondary.matcher) return out;
    auto fills = secondary.matcher->match(gaps, now, epgfill::kFillThreshold);
    out.reserve(fills.size());
    for (const auto& f : fills) out.push_back(epgfill::toOverride(f));
    return out;
  };
  hooks.nameFills = [](const std::vector<playlist::Entry>& entries, core::Time now) {
    // The conversion supplies the local offset that nameFillLayer expects in its time.
    return nameFillLayer(entries, now.local());
  };
}

}  // namespace veltrano::lineup
