/*
 * Runs a DynLibrary through loading, repeated loading, stopping and failing, using the system's
 * math library as the real target. The start and stop callbacks count into two file-wide counters,
 * so each test resets the ones it reads before loading. LoggedBy wraps a load and hands back the
 * text that it printed, which lets the second test tell a fresh failure from a remembered one.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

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
  // Neither this table nor the name list carries a length; null entries end both.
  const DynSymbol symbols[] = {DYN_SYMBOL(api, cos, "cos"), {nullptr, nullptr}};
  // The first name cannot be opened, so the load succeeds only by going on to the second.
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

// Runs load with standard error (where log lines go) caught in a file.
std::string LoggedBy(DynLibrary* library, ResultCode* result) {
  // Text still buffered must reach the real standard error before descriptor 2 is swapped.
  fflush(stderr);
  int saved = dup(2);
  FILE* caught = tmpfile();
  dup2(fileno(caught), 2);
  *result = DynLibraryLoad(library);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(caught);
  // An int keeps EOF distinct from a 0xFF byte.
  for (int c; (c = fgetc(caught)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(caught);
  return text;
}

TEST(DynLibrary, FailuresAreRememberedAndNamed) {
  MathApi api{};
  const DynSymbol missing[] = {DYN_SYMBOL(api, cos, "no_such_symbol_zorvo"), {nullptr, nullptr}};
  const char* const libm[] = {"libm.so.6", nullptr};
  const char* const none[] = {"libnosuch-zorvo.so.9", nullptr};
  DynLibrary noFile = {"nosuch", none, missing, nullptr, nullptr, 0, 0, nullptr};
  ResultCode r = ResultOk;
  std::string line = LoggedBy(&noFile, &r);
  EXPECT_EQ(r, ErrorFileNotFound);
  EXPECT_NE(line.find("Error loading library nosuch: libnosuch-zorvo.so.9"), std::string::npos) << line;
  // Remembered: no second attempt, no second log line.
  EXPECT_EQ(LoggedBy(&noFile, &r), "");
  EXPECT_EQ(r, ErrorFileNotFound);
  DynLibrary noSymbol = {"libm", libm, missing, nullptr, nullptr, 0, 0, nullptr};
  line = LoggedBy(&noSymbol, &r);
  EXPECT_EQ(r, ErrorNotImplemented);
  EXPECT_NE(line.find("symbol no_such_symbol_zorvo missing"), std::string::npos) << line;
  const DynSymbol ok[] = {DYN_SYMBOL(api, cos, "cos"), {nullptr, nullptr}};
  DynLibrary badStart = {"libm", libm, ok, FailStart, CountStop, 0, 0, nullptr};
  gStops = 0;
  // The start callback's own code must come back from the load.
  EXPECT_EQ(DynLibraryLoad(&badStart), ErrorOutOfMemory);
  DynLibraryStop(&badStart);
  EXPECT_EQ(gStops, 0);  // never started, so never stopped
}

}  // namespace
