/*
 * Sets the environment variable to one value after another and checks the period read back, which
 * falls back to 86400 seconds, a day, for unusable text.
 */
#include "printagent/cert_keeper.hpp"

#include "printagent/certs/test_support.hpp"

#include <gtest/gtest.h>

namespace printagent {
namespace {

using testsupport::ScopedEnv;

TEST(CertCheckPeriod, IsADayUnlessATestShortensItToAWholeNumberOfSeconds) {
  struct Case {
    const char* value;
    long long seconds;
  };
  // 86401 falls back too, though it is a whole number: the variable can't lengthen the period.
  for (const Case& c : {Case{nullptr, 86400}, Case{"1", 1}, Case{"3600", 3600}, Case{"86400", 86400},
                        Case{"0", 86400}, Case{"-5", 86400}, Case{"86401", 86400}, Case{"", 86400},
                        Case{"12s", 86400}, Case{" 5", 86400}, Case{"ten", 86400}}) {
    const ScopedEnv period("PRINT_AGENT_TEST_CERT_CHECK_SECONDS", c.value);
    EXPECT_EQ(certCheckPeriod().count(), c.seconds) << (c.value != nullptr ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace printagent
