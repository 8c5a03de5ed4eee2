// Writes the benchmarks' generated line-up (playlist and guide) to two files,
// so the browser test can time the page on a household-sized worst case.
//   web_lineup_fixture <entries> <out.m3u> <out.xml>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lineup_generator.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <entries> <out.m3u> <out.xml>\n", argv[0]);
    return 2;
  }
  veltrano::bench::LineupShape shape;
  shape.entries = std::strtoull(argv[1], nullptr, 10);
  shape.liveEntries = shape.entries / 5;
  shape.guideChannels = shape.liveEntries;
  shape.programmesPerChannel = 2;  // the page shows no programmes; keep the guide small
  std::ofstream(argv[2], std::ios::binary) << veltrano::bench::generatePlaylist(shape);
  std::ofstream(argv[3], std::ios::binary) << veltrano::bench::generateGuide(shape);
  return 0;
}
