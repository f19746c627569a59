/*
 * Makes Refusal values usable as Boost error codes: make_error_code pairs the number with the one
 * shared category, which supplies the text.
 */
#include "printagent/printer/errors.hpp"

#include <string>

namespace printer {
namespace {

// boost::system::error_category keeps its destructor protected and non-virtual on purpose:
// categories are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RefusalCategory final : public boost::system::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "printer"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::kBusy:
        return "printer busy";
      case Refusal::kNotReady:
        return "printer not ready";
      case Refusal::kNotAllowed:
        return "destination not allowed";
    }
    // Reached only for a number that is no Refusal, as a code can be built from any int.
    return "printer refusal";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& refusalCategory() noexcept {
  // One instance for the whole program, because Boost tells categories without an id apart by
  // their address.
  static const RefusalCategory category;
  return category;
}

boost::system::error_code make_error_code(Refusal refusal) noexcept {
  return {static_cast<int>(refusal), refusalCategory()};
}

}  // namespace printer
