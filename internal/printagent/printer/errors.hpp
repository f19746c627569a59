#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace printer {

/// Why a printer did not take a job, where no system error says it.
enum class Refusal {
  kBusy = 1,  ///< the job's turn at its printer did not come within the queue's limit
  kNotReady,  ///< the printer reported that it cannot print (paper out, cover open, offline)
  kNotAllowed,  ///< the destination is not where printers live (an address or port the agent refuses)
};

/// The category of Refusal codes: "printer".
const boost::system::error_category& refusalCategory() noexcept;

/// A Refusal as an error code, so a caller can tell it from a connection failure.
boost::system::error_code make_error_code(Refusal refusal) noexcept;

}  // namespace printer

template <>
struct boost::system::is_error_code_enum<printer::Refusal> : std::true_type {};
