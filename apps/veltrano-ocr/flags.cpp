/*
 * Keeps a list of string flags and fills it from the command line in one pass from left to right.
 * Flags have to be registered before parse, which overwrites their default values in place; get
 * and usage then read those same values. An error ends the pass at once, and flags already read
 * keep their new values.
 */
#include "flags.h"

#include <algorithm>
#include <stdexcept>

namespace veltrano::ocr {

void FlagSet::addString(std::string name, std::string defaultValue, std::string help) {
  flags_.push_back(FlagSpec{std::move(name), std::move(help), std::move(defaultValue)});
}

const std::string& FlagSet::get(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.value;
  }
  throw std::logic_error("flag not registered: " + std::string(name));
}

// The pointer leads into flags_, so a later addString may invalidate it.
FlagSpec* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Error, "bad flag syntax: " + arg};
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=" only: "-crop=a=b" has the value "a=b". "-crop=" sets an empty value
    // and does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    FlagSpec* flag = find(name);
    // Help is recognised only after the lookup, so a registered flag named h or help takes
    // precedence.
    if (flag == nullptr) {
      if (name == "h" || name == "help") return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return {Outcome::Error, "flag needs an argument: -" + std::string(name)};
      }
      // The next argument is taken even if it starts with a dash, which lets "-crop -0.1,0,1,1"
      // through as a value.
      value = args[i++];
    }
    flag->value = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const FlagSpec*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const FlagSpec* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->help;
    if (!f->value.empty()) out += " (default \"" + f->value + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace veltrano::ocr
