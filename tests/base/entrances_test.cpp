/*
 * Checks that TANDRIL_ENTRANCES replaces the built-in list, with spaces trimmed and empty entries
 * dropped, and that a value with no entries left falls back to it.
 */
#include "base/entrances.h"

#include <gtest/gtest.h>

#include "tests/base/test_env.h"

namespace base {
namespace {

using testutil::SetEnv;

TEST(Entrances, EnvironmentReplacesBuiltins) {
  SetEnv("TANDRIL_ENTRANCES", nullptr);
  EXPECT_EQ(OfficialEntrances(), BuiltinEntrances());
  ASSERT_EQ(BuiltinEntrances().size(), 2u);
  SetEnv("TANDRIL_ENTRANCES", " ws://127.0.0.1:1/ws, ,ws://127.0.0.1:2/ws ");
  EXPECT_EQ(OfficialEntrances(), (std::vector<std::string>{"ws://127.0.0.1:1/ws", "ws://127.0.0.1:2/ws"}));
  SetEnv("TANDRIL_ENTRANCES", " , ");
  EXPECT_EQ(OfficialEntrances(), BuiltinEntrances());
  // Later tests in this process share the environment.
  SetEnv("TANDRIL_ENTRANCES", nullptr);
}

}  // namespace
}  // namespace base
