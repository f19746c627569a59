// The command-line parser over arbitrary argument lists (the input split at NUL bytes): every
// list ends in one of the three outcomes with the message that outcome needs, and integers
// read back as they print.

#include "check.hpp"
#include "printagent/flags.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"print-agent"};
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }

  const printagent::ParseResult result = printagent::ParseFlags(args);
  const std::string usage = printagent::Usage("print-agent");
  switch (result.outcome) {
    case printagent::ParseOutcome::kOK:
      fuzzcheck::require(result.message.empty(), "a successful parse has nothing to say");
      break;
    case printagent::ParseOutcome::kHelp:
      fuzzcheck::require(result.message == usage, "help is the usage listing alone");
      break;
    case printagent::ParseOutcome::kError:
      // The error line quotes the argument as given, line breaks and all.
      fuzzcheck::require(result.message.size() > usage.size() + 1 && result.message.ends_with("\n" + usage),
                         "an error line comes before the usage listing");
      break;
  }

  for (const std::string& arg : args) {
    const printagent::IntParse parsed = printagent::parseInt64(arg);
    if (!parsed.error) {
      const printagent::IntParse again = printagent::parseInt64(fmt::format("{}", parsed.value));
      fuzzcheck::require(!again.error && again.value == parsed.value, "a parsed integer reads back as printed");
    }
  }
  return 0;
}
