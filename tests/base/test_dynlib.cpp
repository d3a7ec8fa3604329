#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct MathApi {
  double (*cos)(double);
};

int gStarts = 0, gStops = 0;
ResultCode CountStart() { gStarts++; return ResultOk; }
void CountStop() { gStops++; }
ResultCode FailStart() { return ErrorOutOfMemory; }

TEST(DynLibrary, LoadsResolvesAndStartsOnce) {
  MathApi api{};
  const DynSymbol symbols[] = {DYN_SYMBOL(api, cos, "cos"), {nullptr, nullptr}};
  const char* const names[] = {"libnosuch-zorvo.so.9", "libm.so.6", nullptr};
  DynLibrary lib = {"libm", names, symbols, CountStart, CountStop, 0, 0, nullptr};
  gStarts = gStops = 0;
  ASSERT_EQ(DynLibraryLoad(&lib), ResultOk);
  ASSERT_EQ(DynLibraryLoad(&lib), ResultOk);
  EXPECT_EQ(gStarts, 1);
  EXPECT_DOUBLE_EQ(api.cos(0.0), 1.0);
  EXPECT_TRUE(DynLibraryStarted(&lib));
  DynLibraryStop(&lib);
  DynLibraryStop(&lib);
  EXPECT_EQ(gStops, 1);
  EXPECT_FALSE(DynLibraryStarted(&lib));
}

TEST(DynLibrary, FailuresAreRememberedAndNamed) {
  MathApi api{};
  const DynSymbol missing[] = {DYN_SYMBOL(api, cos, "no_such_symbol_zorvo"), {nullptr, nullptr}};
  const char* const libm[] = {"libm.so.6", nullptr};
  const char* const none[] = {"libnosuch-zorvo.so.9", nullptr};
  DynLibrary noFile = {"nosuch", none, missing, nullptr, nullptr, 0, 0, nullptr};
  EXPECT_EQ(DynLibraryLoad(&noFile), ErrorFileNotFound);
  EXPECT_EQ(DynLibraryLoad(&noFile), ErrorFileNotFound);
  DynLibrary noSymbol = {"libm", libm, missing, nullptr, nullptr, 0, 0, nullptr};
  EXPECT_EQ(DynLibraryLoad(&noSymbol), ErrorNotImplemented);
  const DynSymbol ok[] = {DYN_SYMBOL(api, cos, "cos"), {nullptr, nullptr}};
  DynLibrary badStart = {"libm", libm, ok, FailStart, CountStop, 0, 0, nullptr};
  gStops = 0;
  EXPECT_EQ(DynLibraryLoad(&badStart), ErrorOutOfMemory);
  DynLibraryStop(&badStart);
  EXPECT_EQ(gStops, 0);  // never started, so never stopped
}

}  // namespace
