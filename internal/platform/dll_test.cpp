/*
 * Windows-only test that a system library loads, resolves and calls a function, names the missing
 * symbol or library in its errors, and hands its module over when moved.
 */
#include "internal/platform/dll.hpp"

#include <gtest/gtest.h>

namespace brindlecove::platform {
namespace {

#ifdef _WIN32
TEST(SystemLibraryTest, LoadsFromSystemFolderAndReportsMissingPieces) {
  auto k = SystemLibrary::Load("kernel32.dll");
  ASSERT_TRUE(k) << k.error().Text();
  using TickFn = unsigned long long(__stdcall*)();
  auto tick = k->Get<TickFn>("GetTickCount64");
  ASSERT_TRUE(tick) << tick.error().Text();
  EXPECT_GT((*tick)(), 0u);

  auto missingFn = k->Get<TickFn>("NoSuchFunctionAnywhere");
  ASSERT_FALSE(missingFn);
  EXPECT_NE(missingFn.error().Text().find("NoSuchFunctionAnywhere"), std::string::npos);

  auto missing = SystemLibrary::Load("brindlecove-no-such-library.dll");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("brindlecove-no-such-library.dll"), std::string::npos);

  // Moving hands the module over; the moved-from one no longer resolves anything.
  SystemLibrary moved = std::move(*k);
  EXPECT_TRUE(moved.Get<TickFn>("GetTickCount64"));
  // The moved-from object has a null handle, so Proc reports the library as not loaded.
  EXPECT_FALSE(k->Get<TickFn>("GetTickCount64"));
}
#endif

}  // namespace
}  // namespace brindlecove::platform
