#pragma once

// What the integration tests share: the test-support pieces they use (none of them links the
// agent's own code) and the raw HTTP/1.1 client.

#include "raw_client.hpp"
#include "support/agent_process.hpp"
#include "support/agent_suite.hpp"
#include "support/command.hpp"
#include "support/escpos_printer.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/loopback_printer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace agenttest {

using testsupport::agentBinary;
using testsupport::AgentProcess;
using testsupport::AgentStart;
using testsupport::AgentSuite;
using testsupport::CommandOutput;
using testsupport::EscPosPrinter;
using testsupport::FakePrograms;
using testsupport::filesIn;
using testsupport::freePort;
using testsupport::kSanitizedBuild;
using testsupport::LoopbackPrinter;
using testsupport::PrinterState;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScopedEnv;
using testsupport::ScopedWorkingDirectory;
using testsupport::TempDir;
using testsupport::withoutLogStamps;
using testsupport::writeFile;
using testsupport::writeScript;

}  // namespace agenttest
