// UUID as scripts see it: new random UUIDs in the GUID byte order, and Nil.
#include "host/enginefixture.h"
#include "library/jsuuid.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

TEST(UuidObject, CallsGiveNewVersion4TextsInGuidOrder) {
  ScratchDir dir;
  // The version nibble sits in the third group's second byte and the
  // variant in the fourth group: the first three fields are little-endian.
  std::string script = dir.Write("u.js", R"(
    var re = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{2}4[0-9A-F]-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;
    var seen = {}, ok = true;
    for (var i = 0; i < 200; i++) {
      var u = UUID();
      if (!re.test(u) || seen[u]) ok = false;
      seen[u] = true;
    }
    Response.Write([ok, typeof UUID, UUID.Nil, Object.keys(UUID).join(',')].join('|'));
    UUID.Nil = 'x';
    Response.Write('|' + UUID.Nil + '|' + delete UUID.Nil);
  )");
  EXPECT_EQ(Request(script).body(),
            "true|function|00000000-0000-0000-0000-000000000000|Nil|00000000-0000-0000-0000-000000000000|false");
}

TEST(UuidObject, FormatWritesBytesInStoredOrder) {
  const uint8_t bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  char16_t text[37];
  UuidFormat(bytes, text);
  EXPECT_EQ(std::u16string(text), u"00010203-0405-0607-0809-AABBCCDDEEFF");
}

}  // namespace
