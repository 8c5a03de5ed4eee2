# cmake -DPRESETS=<file> -DMARKETS=<file> -DOUT=<file.cpp> -P embed.cmake
# Writes the documents' bytes as arrays so no tool beyond CMake is needed.
function(embed_bytes file var out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  # Break the one huge line so compilers and editors stay comfortable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
  set(${out} "const unsigned char ${var}[] = {\n${body}0x00};\nconst std::size_t ${var}Size = ${len};\n" PARENT_SCOPE)
endfunction()

embed_bytes(${PRESETS} presetsBytes presets_src)
embed_bytes(${MARKETS} marketsBytes markets_src)
file(WRITE ${OUT}.tmp
"// Generated from data/presets.json and data/us-markets.json; do not edit.
#include <cstddef>
#include <string_view>

namespace veltrano::numbering {
namespace {
${presets_src}${markets_src}}  // namespace

std::string_view embeddedPresetsJson() {
  return {reinterpret_cast<const char*>(presetsBytes), presetsBytesSize};
}
std::string_view embeddedMarketsJson() {
  return {reinterpret_cast<const char*>(marketsBytes), marketsBytesSize};
}
}  // namespace veltrano::numbering
")
file(RENAME ${OUT}.tmp ${OUT})
