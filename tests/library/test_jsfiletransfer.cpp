// The listings the file transfer and mail classes turn into script objects,
// and the script errors of bad arguments (no peer is reached).
#include "host/enginefixture.h"
#include "library/jsftpclient.h"
#include "library/jspop3client.h"
#include "library/mailfixture.h"

using namespace mailtest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Calls the listing converters directly with server text, so no connection is needed. The result
// is kept as the script global "listing", which lets a test question it further with Run after the
// helper has returned.
class ListingTest : public ScriptRealm {
 protected:
  std::string Ftp(const std::u16string& text) {
    JS::RootedValue v(cx);
    EXPECT_TRUE(FtpListingToArray(cx, text, &v));
    // Attributes of 0 leave the property configurable, so each call can define "listing" again
    // over the last one.
    JS_DefineProperty(cx, *global, "listing", v, 0);
    return Run("JSON.stringify(listing)");
  }
  std::string Pop3(const std::string& text) {
    JS::RootedValue v(cx);
    EXPECT_TRUE(Pop3ListingToArray(cx, text, &v));
    JS_DefineProperty(cx, *global, "listing", v, 0);
    return Run("JSON.stringify(listing)");
  }
};

TEST_F(ListingTest, FtpLinesBecomeEntries) {
  // Name is the last word of the line, so "a b.txt" yields "b.txt"; RawListing keeps the whole
  // line without its break.
  EXPECT_EQ(Ftp(u"-rw-r--r--   1 u  g   42 Dec 27 20:00 a b.txt\r\n"),
            R"([{"Directory":false,"Link":false,"File":true,"HardLinks":1,"User":"u","Group":"g","Size":42,)"
            R"("Name":"b.txt","RawListing":"-rw-r--r--   1 u  g   42 Dec 27 20:00 a b.txt"}])");
  // Every kind of line break splits; one at the very end closes the last line.
  EXPECT_EQ(Run("JSON.stringify(listing.map(function (e) { return e.Name; }))"), R"(["b.txt"])");
  // The breaks are LF, CR and a closing LF CR pair, and exactly three entries must come out, with
  // no empty one. For the link, the last word is the target "t".
  Ftp(u"drwxr-xr-x 2 u g 4096 Jan  1 00:00 dir\nlrwxrwxrwx 1 u g 3 Jan  1 00:00 l -> t\r-rw 1 u g 7 x f\n\r");
  EXPECT_EQ(Run("listing.map(function (e) { return [e.Directory, e.Link, e.File, e.Name, e.Size].join(); }).join('|')"),
            "true,false,false,dir,4096|false,true,false,t,3|false,false,true,f,7");
  EXPECT_EQ(Ftp(u""), "[]");
  // A line too short for the columns still becomes an entry. JSON.stringify drops undefined
  // properties, hence no User or Group, and writes both null and NaN as null.
  EXPECT_EQ(Ftp(u"total"), R"([{"Directory":false,"Link":false,"File":true,"HardLinks":null,"Size":null,)"
                           R"("Name":"total","RawListing":"total"}])");
}

TEST_F(ListingTest, Pop3LinesWithTwoNumbers) {
  EXPECT_EQ(Pop3("+OK 2 messages (3520 octets)\r\n1 120\r\n2 3400\r\n.\r\n"),
            R"([{"id":1,"size":120},{"id":2,"size":3400}])");
  // The first two numbers standing next to each other count: 7 is followed by a word, so 3 and 9
  // are taken, and the later 4 5 is ignored. Lines without such a pair, like the status line and
  // the closing dot above, give no entry.
  EXPECT_EQ(Pop3("x 7\tnumbers 3  9 and 4 5\n\n"), R"([{"id":3,"size":9}])");
  EXPECT_EQ(Pop3(""), "[]");
}

TEST_F(ListingTest, ArgumentErrors) {
  // A result starting with "throw: " is an error's message as Run reports it. "200200 OK" is the
  // number 200 joined to the text "200 OK".
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"new FtpClient('h').Get()", "throw: Error no path argument supplied"},
      {"new SFtpClient('h').Put()", "throw: Error sftp path argument not supplied"},
      {"new SFtpClient('h').Put('p')", "throw: Error stream argument not supplied"},
      {"new SFtpClient('h').Permissions('p')", "throw: Error permission argument not supplied"},
      {"new SFtpClient('h').Move('p')", "throw: Error sftp destination argument not supplied"},
      {"new FtpClient('h').Delete()", "throw: Error ftp path argument not supplied"},
      {"var f = new FtpClient(); f.ConnectTimeout = Symbol()", "throw: Error converting timeout value to integer"},
      {"var f = new FtpClient(); f.ConnectTimeout = 5; f.ConnectTimeout", "5"},
      {"FtpClient.prototype.Get.call({}, 'x')", "throw: Error file transfer member called on an object of another kind"},
      {"new Pop3Client().Send()", "throw: Error request has not been opened"},
      {"new ImapClient().Open('GET')", "throw: Error not enough arguments - need at least method and imap endpoint"},
      {"var p = new ImapClient(); p.Open('GET', 'pop3://h/'); 1", "throw: Error creating imap Client Stream"},
      {"new Pop3Client().Status + new Pop3Client().StatusText", "200200 OK"},
      {"new ImapClient().GetAllResponseHeaders() === '' && new ImapClient().GetResponseHeader('x') === undefined",
       "true"},
  };
  // The scripts of one test share a global, so each row builds the object it needs instead of
  // relying on an earlier f or p.
  for (const Case& c : cases) EXPECT_EQ(Run(c.script), c.result) << c.script;
}

}  // namespace
