#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/json/value.hpp>

namespace printagent {

/// A printer's status as the API answers it: {"online", "cover_open", "paper", "error",
/// "feed_button", "drawer_pin3", "raw"}, or {"supported": false} when it did not answer.
boost::json::value statusJSON(const printer::StatusReport& report);

/// The HTTP status of a failed printer job: 503 when its turn did not come in time, 409 when
/// the printer reported it cannot print, 403 when its destination is refused, 400 otherwise.
int errorStatus(const base::Error& error);

}  // namespace printagent
