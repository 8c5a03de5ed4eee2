// Command-line flag reading for the sidecar: string flags written as -name or
// --name, with the value after "=" or as the next argument. Reading stops at
// the first argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::ocr {

struct FlagSpec {
  std::string name;   // without dashes
  std::string help;
  std::string value;  // holds the default until parsed
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a string flag; get() returns its value after parse().
  void addString(std::string name, std::string defaultValue, std::string help);
  const std::string& get(std::string_view name) const;

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // set when outcome is Error, e.g. "flag provided but not defined: -x"
  };
  // Reads args (without the program name). Arguments after the flags are
  // kept in rest().
  ParseResult parse(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" followed by each flag, sorted by name.
  std::string usage() const;

 private:
  FlagSpec* find(std::string_view name);

  std::string program_;
  std::vector<FlagSpec> flags_;
  std::vector<std::string> rest_;
};

}  // namespace veltrano::ocr
