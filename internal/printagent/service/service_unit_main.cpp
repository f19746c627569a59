// Writes the systemd user unit that runs the program at the path given to standard output.
//   service_unit /usr/bin/print-agent > brelin-print-agent.service

#include "printagent/service/service_linux.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: service_unit PROGRAM\n", stderr);
    return 2;
  }
  const auto unit = service::SystemdUnit(argv[1], {});
  if (!unit) {
    std::fprintf(stderr, "service_unit: %s\n", unit.error().message().c_str());
    return 1;
  }
  std::fputs(unit->c_str(), stdout);
  return 0;
}
