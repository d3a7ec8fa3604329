// Response.Headers and Response.Cookies through whole requests: the head
// lines they write and rebuild, attribute checks, console mode, and
// enciphered cookies read back by Request.Cookies.Decrypt.
#include <string>
#include <vector>

#include "enginefixture.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Run writes the script to page.js and passes it through a whole request, so the tests compare the
// head and body as sent, not the state of the objects.
class CollectionsTest : public ::testing::Test {
 protected:
  // The host settings are shared by the tests of this process, so console mode must not outlast
  // the one test that turns it on.
  void TearDown() override { gHostSettings.ConsoleMode = false; }
  Answer Run(const std::string& script, const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    return Request(dir.Write("page.js", script), vars);
  }
  // Returns the lines that start with prefix, in order and with case respected. For "A: 1\r\nB:
  // 2", start goes 0, 6, 12: the last line has no line break and ends at size 10, and 12 then ends
  // the loop.
  static std::vector<std::string> Lines(const std::string& head, const std::string& prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= head.size()) {
      size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(start, end - start);
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
      start = end + 2;
    }
    return out;
  }
  ScratchDir dir;
};

// Lookup and deletion ignore case, but a listing shows each spelling that was assigned: X-Two and
// x-two are both keys, and both read as 3. The head carries the value under the later spelling.
TEST_F(CollectionsTest, HeadersReadUnderAnyCaseAndDeleteFromTheHead) {
  Answer a = Run(
      "var h=Response.Headers; h['X-Test']='v'; h['X-Two']=2; h['x-two']=3; delete h['X-TEST'];"
      "Response.ContentType='text/plain';"
      "Response.Write([h['x-test'], h['X-TWO'], h['content-type'], typeof h.toString, Object.keys(h).join(',')].join('|'));");
  EXPECT_EQ(a.body(), "|3|text/plain|function|X-Two,x-two,Content-Type");
  EXPECT_TRUE(Lines(a.head(), "X-Test").empty()) << a.head();
  EXPECT_EQ(Lines(a.head(), "x-two"), std::vector<std::string>{"x-two: 3"}) << a.head();
}

// Attributes come out in a fixed order, not in the order of assignment: Path was set first but
// follows Expires. An unknown attribute is not written, and setting Version to undefined, setting
// Expires to null or deleting HttpOnly removes each from the line. The number 1 is stored as the
// literal js:1, with its colon escaped.
TEST_F(CollectionsTest, CookieLinesAreRebuiltAfterEveryChange) {
  Answer a = Run(
      "var c=Response.Cookies; c.a=1; c.a.Path='/'; c.a.Secure=true; c.a.HttpOnly=true; c.a.Domain='example.org';"
      "c.a.Version=1; c.a.Comment='a b;c'; c.a.Port=8080; c.a.Expires=new Date(0); c.a.Other='not written';"
      "c.b='x'; c.b={s:'a;b'}; c.gone=1; delete c.gone; c.a.Version=undefined;"
      "Response.Headers['Set-Cookie']='manual=1'; c.z=null; c.z.Expires=60; c.z.Expires=null; delete c.a.HttpOnly;"
      "Response.Write(c.a + '|' + (c.b.Value.s) + '|' + c.a.Expires);");
  EXPECT_EQ(a.body(), "1|a;b|Thu, 01 Jan 1970 00:00:00 GMT");
  // The line set by hand through Headers survives the later cookie changes, which rebuild only the
  // lines made from Cookies.
  std::vector<std::string> expected = {
      "Set-Cookie: manual=1",
      "Set-Cookie: a=js%3A1; Domain=example.org; Port=8080; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; Secure; "
      "Comment=a%20b%3Bc",
      "Set-Cookie: b=js%3A%28%7Bs%3A%22a%3Bb%22%7D%29",
      "Set-Cookie: z=js%3Anull",
  };
  EXPECT_EQ(Lines(a.head(), "Set-Cookie"), expected) << a.head();
}

// A semicolon would start another attribute and a line break another header, so such attribute
// values throw. A cookie name is escaped instead: 'a b;c' becomes a%20b%3Bc. Assigning to Encrypt
// makes no cookie, as that name belongs to the method.
TEST_F(CollectionsTest, AttributeTextThatCouldBendTheHeadIsRefused) {
  Answer a = Run(
      "var c=Response.Cookies, out=[]; c.a=1;"
      "['Path','Domain','Port','Version','Secure','HttpOnly'].forEach(function(n){"
      "  try { c.a[n]='x; Evil=1'; out.push(n+':kept') } catch(e) { out.push(n+':'+e.message) } });"
      "try { c.a.Path='/\\r\\nX: y' } catch(e) { out.push('crlf:'+e.message) }"
      "try { Response.Headers['X-A: b']=1 } catch(e) { out.push(e.message) }"
      "try { c['']=1 } catch(e) { out.push(e.message) }"
      "c['a b;c']=2; c.Encrypt=3;"
      "Response.Write(out.join('|'));");
  EXPECT_EQ(a.body(),
            "Path:Error assigning Cookie Object property value|Domain:Error assigning Cookie Object property value|"
            "Port:Error assigning Cookie Object property value|Version:Error assigning Cookie Object property value|"
            "Secure:Error assigning Cookie Object property value|HttpOnly:Error assigning Cookie Object property value|"
            "crlf:Error assigning Cookie Object property value|Error invalid header name passed|"
            "Error invalid value for cookie name (zero length string)");
  // Cookie a has no attributes at all, which shows that a refused value leaves nothing behind.
  std::vector<std::string> expected = {"Set-Cookie: a=js%3A1", "Set-Cookie: a%20b%3Bc=js%3A2"};
  EXPECT_EQ(Lines(a.head(), "Set-Cookie"), expected) << a.head();
}

TEST_F(CollectionsTest, ConsoleModeKeepsValuesAndWritesNoHead) {
  gHostSettings.ConsoleMode = true;
  Answer a = Run(
      "Response.Cookies.a={x:1}; Response.Cookies.a.Path='/'; Response.Headers['X-T']='v';"
      "Response.Write(Response.Cookies.a.Value.x, Response.Cookies.a.Path, Response.Headers['x-t']);");
  // Compares the entire output and not only a body, so a stray header line would fail the test.
  EXPECT_EQ(a.out, "1/v");
}

// Encrypt takes one rule or a list and uses the first of the list: d opens with the k2 rule but
// not with r. An unknown hash or algorithm sets no cookie and does not throw.
TEST_F(CollectionsTest, EncryptedCookiesReadBackAndRefuseTampering) {
  Answer a = Run(
      "var r={Key:'k1',Hash:'SHA256',Algorithm:'AES'};"
      "Response.Cookies.Encrypt('s', r, {n:5, t:'\\u20ac'});"
      "Response.Cookies.Encrypt('d', [{Key:'k2',Hash:'MD5',Algorithm:'3DES'}, r], 'second');"
      "Response.Cookies.Encrypt('u', {Key:'k', Hash:'NOPE', Algorithm:'AES'}, 1);"
      "Response.Cookies.Encrypt('v', {Key:'k', Hash:'SHA1', Algorithm:'NOPE'}, 1);"
      "Response.Write(typeof Response.Cookies.u, typeof Response.Cookies.v);");
  EXPECT_EQ(a.body(), "undefinedundefined");
  std::vector<std::string> lines = Lines(a.head(), "Set-Cookie: ");
  ASSERT_EQ(lines.size(), 2u) << a.head();
  // "Set-Cookie: " is 12 characters long; what follows is joined the way a browser sends cookies
  // back.
  std::string cookie = lines[0].substr(12) + "; " + lines[1].substr(12);
  // Decrypt tries the rules of a list in turn, so s opens with r although o comes first. A rule
  // that differs only in its hash gives undefined.
  Answer b = Run(
      "var r={Key:'k1',Hash:'SHA256',Algorithm:'AES'}, o={Key:'k2',Hash:'MD5',Algorithm:'3DES'};"
      "var s=Request.Cookies.Decrypt('s', [o, r]);"
      "Response.Write(s.n, s.t === '\\u20ac', '|', Request.Cookies.Decrypt('d', o), '|', Request.Cookies.Decrypt('d', r),"
      "  '|', Request.Cookies.Decrypt('s', {Key:'k1',Hash:'SHA1',Algorithm:'AES'}));",
      {{"HTTP_COOKIE", cookie}});
  EXPECT_EQ(b.body(), "5true|second|undefined|undefined");
}

// The members are made when first named; a listing must not tell, and a
// deleted one must not come back.
TEST_F(CollectionsTest, ResponseMembersListInOrderAndStayDeleted) {
  // These 14 names are expected both from the loop over the object and from its own property
  // names. Headers and Cookies do not appear in either listing.
  const std::string all =
      "Write,BinaryWrite,Flush,Clear,SendFile,End,Rewrite,ContentType,Charset,Expires,Status,Buffer,Limit,Compress";
  // Rewrite is deleted twice, then looked up by typeof and by "in"; neither lookup may create it
  // again, and the key count drops from 14 to 13.
  Answer a = Run(R"(var k = []; for (var n in Response) k.push(n);
    var before = Object.getOwnPropertyNames(Response).join();
    Response.Write(k.join(), "|", before, "|", Response.Limit, Response.Compress, "|");
    delete Response.Rewrite; delete Response.Rewrite;
    Response.Write(typeof Response.Rewrite, "Rewrite" in Response, Object.keys(Response).length);)");
  EXPECT_EQ(a.body(), all + "|" + all + "|0false|undefinedfalse13");
}

}  // namespace
