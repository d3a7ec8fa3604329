// The whois helpers that need no server: registrable names under the
// second-level suffixes, the names a server may have, the query lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/heap.h"
#include "library/jswhois.h"

namespace {

std::string Registrable(const std::string& name) {
  size_t start = 0;
  ResultCode rc = WhoisRegistrableName(name.data(), name.size(), &start);
  if (rc != ResultOk) return "(none: " + std::to_string(rc) + ")";
  return name.substr(start);
}

TEST(WhoisNames, RegistrableNameStepsOverSecondLevelSuffixes) {
  const struct {
    const char* name;
    const char* registrable;
  } cases[] = {
      {"example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"example.co.uk", "example.co.uk"},
      {"www.example.CO.UK", "example.CO.UK"},  // the list compares ignoring case
      {"shop.example.com.au", "example.com.au"},
      {"example.uk", "example.uk"},
      {"co.com", "co.com"},  // not a suffix under .com
  };
  for (const auto& c : cases) EXPECT_EQ(Registrable(c.name), c.registrable) << c.name;
  for (const char* bare : {"co.uk", "com.au", "CO.UK"}) EXPECT_EQ(Registrable(bare), "(none: 1)") << bare;
}

TEST(WhoisNames, ServerNamesMustBePlainHostNamesThatFitTheBuffer) {
  for (const char* good : {"whois.verisign-grs.com", "WHOIS.NIC.UK", "127.0.0.3", "a"})
    EXPECT_TRUE(WhoisServerNameValid(good, std::strlen(good))) << good;
  for (const char* bad : {"", "bad_host", "a b", "host\r\nx", "whois.example:43", "h\xc3\xa9.test"})
    EXPECT_FALSE(WhoisServerNameValid(bad, std::strlen(bad))) << bad;
  std::string longest(255, 'a'), tooLong(256, 'a');
  EXPECT_TRUE(WhoisServerNameValid(longest.data(), longest.size()));
  EXPECT_FALSE(WhoisServerNameValid(tooLong.data(), tooLong.size()));
}

TEST(WhoisNames, QueryLinesFollowTheServerTable) {
  const struct {
    const char* host;
    const char* line;
  } cases[] = {
      {"whois.verisign-grs.com", "example.com\r\n"},
      {"whois.denic.de", "-T dn,ace -C US-ASCII example.com\r\n"},
      {"WHOIS.DENIC.DE", "-T dn,ace -C US-ASCII example.com\r\n"},
      {"whois.dk-hostmaster.dk", "-C US-ASCII ace example.com\r\n"},
      {"whois.jprs.jp", "example.com/e\r\n"},
  };
  for (const auto& c : cases) {
    char* line = nullptr;
    ASSERT_EQ(WhoisQueryLine(ProcessHeap(), c.host, "example.com", &line), ResultOk);
    EXPECT_STREQ(line, c.line) << c.host;
    MemoryFree(ProcessHeap(), 0, line);
  }
}

}  // namespace
