// Writes the systemd user unit that runs the program at the path given, without flags, to a file.
//   service_unit /usr/bin/print-agent build/packaging/brelin-print-agent.service

#include "printagent/service/service.hpp"
#include "printagent/service/service_linux.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: service_unit PROGRAM OUTPUT\n", stderr);
    return 2;
  }
  const auto unit = service::SystemdUnit(argv[1], {});
  if (!unit) {
    std::fprintf(stderr, "service_unit: %s\n", unit.error().message().c_str());
    return 1;
  }
  if (const auto written = service::replaceFile(argv[2], *unit); !written) {
    std::fprintf(stderr, "service_unit: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
