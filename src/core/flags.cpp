/*
 * Reads command-line options into variables the caller owns and renders the usage text. The add
 * calls store each default in its target at once and record the pointer in a sorted map, so they
 * must come before parse(). parse() splits an argument into name and value, looks the name up and
 * lets setValue() convert by the target's type. Problems travel back as text, which fail() prints
 * with the usage and turns into exit status 2.
 */
#include "core/flags.h"

#include <unistd.h>

#include <algorithm>

#include "core/duration.h"
#include "core/quote.h"
#include "core/text.h"

namespace veltrano::core {
namespace {

// Merges the call operators of several lambdas, so std::visit picks the one for the pointer type
// held. A type added to Target needs a lambda in both visits below, or they no longer compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    // write() may take fewer bytes than offered, so the loop drops what went out and offers the
    // rest.
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)), out_(writeStderr) {}

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string help) {
  // Must be built before the next line moves def away.
  std::string defText = def.empty() ? std::string() : quote(def);
  *target = std::move(def);
  options_.insert_or_assign(std::move(name), Option{target, std::move(help), std::move(defText)});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  // A false default leaves the text empty, so usage() prints no "(default ...)" for it.
  options_.insert_or_assign(std::move(name), Option{target, std::move(help), def ? "true" : ""});
}

void FlagSet::addInt(std::string name, int* target, int def, std::string help) {
  *target = def;
  options_.insert_or_assign(std::move(name),
                            Option{target, std::move(help), def ? std::to_string(def) : ""});
}

void FlagSet::addInt64(std::string name, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  options_.insert_or_assign(std::move(name),
                            Option{target, std::move(help), def ? std::to_string(def) : ""});
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds* target,
                          std::chrono::nanoseconds def, std::string help) {
  *target = def;
  options_.insert_or_assign(
      std::move(name),
      Option{target, std::move(help), def.count() != 0 ? formatDuration(def) : ""});
}

void FlagSet::setOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

bool FlagSet::wasSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    u += "  -" + name;
    const char* type = std::visit(
        Overloaded{[](std::string*) { return "string"; }, [](bool*) { return ""; },
                   [](int*) { return "int"; }, [](std::int64_t*) { return "int64"; },
                   [](std::chrono::nanoseconds*) { return "duration"; }},
        opt.target);
    // Booleans have an empty type name and show as a bare "-name", since they need no value.
    if (*type != '\0') {
      u += ' ';
      u += type;
    }
    u += "\n\t";
    // Continuation lines of a multi-line help stay indented under it.
    for (char c : opt.help) {
      u += c;
      if (c == '\n') u += '\t';
    }
    if (!opt.defText.empty()) u += " (default " + opt.defText + ")";
    u += '\n';
  }
  return u;
}

int FlagSet::fail(const std::string& message) {
  out_(message + "\n" + usage());
  return 2;
}

// Converts first and stores only on success, so a refused value leaves the target as it was.
std::string FlagSet::setValue(const std::string& name, Option& opt, std::string_view value) {
  std::string problem = std::visit(
      Overloaded{
          [&](std::string* t) {
            *t = std::string(value);
            return std::string();
          },
          [&](bool* t) {
            auto b = parseBool(value);
            if (b) *t = *b;
            return b ? std::string() : std::string("not a boolean");
          },
          [&](int* t) {
            auto i = parseDecimal<int>(value);
            if (i) *t = *i;
            return i ? std::string() : std::string("not an integer in range");
          },
          [&](std::int64_t* t) {
            auto i = parseDecimal<std::int64_t>(value);
            if (i) *t = *i;
            return i ? std::string() : std::string("not an integer in range");
          },
          [&](std::chrono::nanoseconds* t) {
            auto d = parseDuration(value);
            if (d) *t = *d;
            return d ? std::string() : d.error().message();
          }},
      opt.target);
  // A repeated option is recorded once, while its target keeps the last value given.
  if (problem.empty() && !wasSet(name)) set_.push_back(name);
  return problem;
}

std::optional<int> FlagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

std::optional<int> FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A leading dash always means an option here, so "-5" is looked up as the name "5" unless an
    // option before it took it as its value.
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone is an argument too
    if (a == "--") {
      // Steps over "--" so that it does not end up in args().
      ++i;
      break;
    }
    // Strips one or two dashes; "---x" leaves "-x", which the next check refuses, as it does the
    // nameless "-=x".
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + std::string(a));
    }
    std::string name;
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-filter=a=b" gives the name "filter" and the value "a=b".
    // "-name=" gives an empty value, which still counts as present.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = body.substr(eq + 1);
    } else {
      name = std::string(body);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the lookup failed, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") {
        out_(usage());
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& opt = it->second;
    if (std::holds_alternative<bool*>(opt.target)) {
      // A boolean never takes the next argument: in "-v false" the word "false" is the first
      // non-option and ends the parsing.
      if (!value) value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Takes the next argument even if it starts with a dash, so "-n -5" works; advancing i keeps
      // it from being parsed again as an option.
      value = args[++i];
    }
    if (auto problem = setValue(name, opt, *value); !problem.empty()) {
      return fail("invalid value " + quote(*value) + " for flag -" + name + ": " + problem);
    }
  }
  // Here i is the first argument not consumed: for a boolean v, "-v a b" stops at 1 and leaves "a"
  // and "b".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace veltrano::core
