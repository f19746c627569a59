#pragma once

#include "base/worker_pool.hpp"
#include "printagent/job_history.hpp"
#include "printagent/print_slots.hpp"
#include "printagent/printer/printer.hpp"

#include <cstddef>

namespace printagent {

/// The decoding workers of an agent: large print bodies are parsed and decoded two at a time
/// beside the io threads.
constexpr std::size_t kDecodingThreads = 2;

/// The runtime services the API's handlers reach: objects made once at start-up that hold the
/// agent's shared state and outlive the server. Each guards its own state, so handlers on any
/// thread use them as they are.
struct Services {
  printer::Dispatcher& printers;  ///< the per-printer job queues, the name resolver and the CUPS state reader
  JobHistory& jobs;               ///< the latest print jobs, shown by /status
  PrintSlots& printing;           ///< the print jobs running at once, up to their cap
  base::WorkerPool& decoding;     ///< the threads that parse and decode large print bodies
};

}  // namespace printagent
