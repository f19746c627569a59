#pragma once

#include "printagent/job_history.hpp"
#include "printagent/print_slots.hpp"
#include "printagent/printer/printer.hpp"

namespace printagent {

/// The runtime services the API's handlers reach: objects made once at start-up that hold the
/// agent's shared state and outlive the server. Each guards its own state, so handlers on any
/// thread use them as they are.
struct Services {
  printer::Dispatcher& printers;  ///< the per-printer job queues, the name resolver and the CUPS state reader
  JobHistory& jobs;               ///< the latest print jobs, shown by /status
  PrintSlots& printing;           ///< the print jobs running at once, up to their cap
};

}  // namespace printagent
