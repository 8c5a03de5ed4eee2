// Command-line options for the programs: "-name value", "-name=value" or the
// same with two dashes; booleans stand alone ("-flag") or take "=true/false".
// Parsing stops at the first non-option argument or at "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrano::core {

class FlagSet {
 public:
  // `program` names the program in the usage text ("Usage of <program>:").
  explicit FlagSet(std::string program);

  // Each option writes its default into *target at once and its parsed value
  // on parse(). Targets must outlive the FlagSet's parse() call. Names are
  // given without dashes; defining a name twice replaces the earlier one.
  void addString(std::string name, std::string* target, std::string def, std::string help);
  void addBool(std::string name, bool* target, bool def, std::string help);
  void addInt(std::string name, int* target, int def, std::string help);
  void addInt64(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  void addDuration(std::string name, std::chrono::nanoseconds* target,
                   std::chrono::nanoseconds def, std::string help);

  // Parses the arguments after the program name. Returns nothing when the
  // program should go on, or the exit status it must end with now: 0 after
  // -h/-help/--help (usage printed), 2 after an unknown option or a malformed
  // value (message and usage printed).
  std::optional<int> parse(const std::vector<std::string>& args);
  std::optional<int> parse(int argc, const char* const* argv);  // skips argv[0]

  // The arguments left after the options (after "--" or the first non-option).
  const std::vector<std::string>& args() const noexcept { return rest_; }
  // True when the option appeared on the command line.
  bool wasSet(std::string_view name) const;

  // "Usage of <program>:" and then every option sorted by name:
  // "  -name type\n\thelp (default value)\n".
  std::string usage() const;

  // Where messages and the usage text go; standard error by default.
  void setOutput(std::function<void(std::string_view)> out);

 private:
  using Target = std::variant<std::string*, bool*, int*, std::int64_t*, std::chrono::nanoseconds*>;
  struct Option {
    Target target;
    std::string help;
    std::string defText;  // empty when the default is the zero value
  };
  // The problem with the value, empty when it was taken.
  std::string setValue(const std::string& name, Option& opt, std::string_view value);
  int fail(const std::string& message);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  std::function<void(std::string_view)> out_;
};

}  // namespace veltrano::core
