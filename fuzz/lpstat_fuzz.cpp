// The lpstat line parsers over arbitrary lines: a name found is a part of its line with no
// white space around it.

#include "base/strings.hpp"
#include "check.hpp"
#include "printagent/printer/list_unix.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void checkName(std::string_view line, const std::string& name) {
  if (name.empty()) {
    return;
  }
  fuzzcheck::require(line.find(name) != std::string_view::npos, "a queue name is part of its line");
  fuzzcheck::require(base::TrimSpace(name) == name, "a queue name has no white space around it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

    const std::string printer = printer::parsePrinterLine(line);
    const std::string accepting = printer::parseAcceptingLine(line);
    checkName(line, printer);
    checkName(line, accepting);
  }
  return 0;
}
