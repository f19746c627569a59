#include "printagent/certinstall/certinstall.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

namespace certinstall {
namespace {

TEST(FormatResult, KeepsTheCauseBehindTheMessage) {
  const base::Error cause("exit status 1", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
  const InstallResult result = formatResult("denied", "security x", cause);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "denied");
  EXPECT_EQ(result.Command, "security x");
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->message(), "denied: exit status 1");
  EXPECT_EQ(result.Err->cause(), boost::system::errc::permission_denied);
}

}  // namespace
}  // namespace certinstall
