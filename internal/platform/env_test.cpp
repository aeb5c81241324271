/*
 * Tests environment access: set, look up and unset round-trips with UTF-8 and empty values,
 * rejection of bad names, and nested restoration by ScopedEnv.
 */
#include "internal/platform/env.hpp"

#include <gtest/gtest.h>

namespace brindlecove::platform {
namespace {

TEST(EnvTest, SetLookupUnset) {
  const std::string name = "BC_PLATFORM_ENV_TEST";
  ASSERT_TRUE(Unsetenv(name));
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");

  // UTF-8 values round-trip (the wide functions on Windows).
  const std::string value = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
  ASSERT_TRUE(Setenv(name, value));
  EXPECT_EQ(Getenv(name), value);
  EXPECT_EQ(LookupEnv(name), value);

  // Set to empty is still set.
  ASSERT_TRUE(Setenv(name, ""));
  ASSERT_TRUE(LookupEnv(name).has_value());
  EXPECT_EQ(*LookupEnv(name), "");

  // Long values.
  std::string longValue(5000, 'v');
  ASSERT_TRUE(Setenv(name, longValue));
  EXPECT_EQ(Getenv(name), longValue);

  ASSERT_TRUE(Unsetenv(name));
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_TRUE(Unsetenv(name)) << "unsetting an unset variable is fine";
}

TEST(EnvTest, InvalidNamesFail) {
  EXPECT_FALSE(Setenv("", "x"));
  EXPECT_FALSE(Setenv("A=B", "x"));
}

TEST(EnvTest, ScopedEnvRestores) {
  const std::string name = "BC_PLATFORM_SCOPED";
  ASSERT_TRUE(Setenv(name, "before"));
  {
    ScopedEnv s(name, "during");
    EXPECT_EQ(Getenv(name), "during");
    {
      // The inner scope unsets the variable; leaving it brings back "during", and leaving the
      // outer scope brings back "before".
      ScopedEnv gone(name, std::nullopt);
      EXPECT_EQ(LookupEnv(name), std::nullopt);
    }
    EXPECT_EQ(Getenv(name), "during");
  }
  EXPECT_EQ(Getenv(name), "before");
  ASSERT_TRUE(Unsetenv(name));
  {
    // The variable was unset before this scope began, so destruction must unset it again rather
    // than leave "x".
    ScopedEnv s(name, "x");
  }
  EXPECT_EQ(LookupEnv(name), std::nullopt);
}

}  // namespace
}  // namespace brindlecove::platform
