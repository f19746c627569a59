#include "printagent/printer_status.hpp"

#include "printagent/printer/errors.hpp"

#include <boost/json/object.hpp>

namespace printagent {

boost::json::value statusJSON(const printer::StatusReport& report) {
  if (!report) {
    return boost::json::object{{"supported", false}};
  }
  const escpos::PrinterStatus& status = *report;
  return boost::json::object{
      {"online", status.online},
      {"cover_open", status.coverOpen},
      {"paper", escpos::paperName(status.paper)},
      {"error", status.error},
      {"feed_button", status.feedButton},
      {"drawer_pin3", status.drawerPin3High ? "high" : "low"},
      {"raw", escpos::rawHex(status.raw)},
  };
}

int errorStatus(const base::Error& error) {
  if (error.cause() == printer::Refusal::kBusy) {
    return 503;
  }
  if (error.cause() == printer::Refusal::kNotReady) {
    return 409;
  }
  if (error.cause() == printer::Refusal::kNotAllowed) {
    return 403;
  }
  return 400;
}

}  // namespace printagent
