#include "base/entrances.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace base {
namespace {

TEST(Entrances, EnvironmentReplacesBuiltins) {
  unsetenv("TANDRIL_ENTRANCES");
  EXPECT_EQ(OfficialEntrances(), BuiltinEntrances());
  ASSERT_EQ(BuiltinEntrances().size(), 2u);
  setenv("TANDRIL_ENTRANCES", " ws://127.0.0.1:1/ws, ,ws://127.0.0.1:2/ws ", 1);
  EXPECT_EQ(OfficialEntrances(), (std::vector<std::string>{"ws://127.0.0.1:1/ws", "ws://127.0.0.1:2/ws"}));
  setenv("TANDRIL_ENTRANCES", " , ", 1);
  EXPECT_EQ(OfficialEntrances(), BuiltinEntrances());
  unsetenv("TANDRIL_ENTRANCES");
}

}  // namespace
}  // namespace base
