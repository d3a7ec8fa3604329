// The tmpleval tool: what it prints for the cases that show the language's
// behaviour end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Wraps a word in single quotes, inside which the shell treats no other character as special. A
// quote in the word closes the string, adds an escaped quote and opens it again.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs tmpleval with the arguments, and input (when given) on its stdin.
std::string Tool(const std::vector<std::string>& args, const std::string& env = "",
                 const std::string* input = nullptr) {
  // env stands before the command as a shell assignment, such as TZ=Asia/Tokyo, and is not quoted.
  std::string command = env + " " + ZORVO_BINARY_DIR "/tmpleval";
  for (const std::string& a : args) command += " " + Quote(a);
  // mkstemp writes the chosen name into this array, so it cannot be a constant string.
  char path[] = "/tmp/zorvo-tmpleval-XXXXXX";
  if (input) {
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(input->size()), write(fd, input->data(), input->size()));
    close(fd);
    command += std::string(" < ") + path;
  }
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The exit status is not looked at; the printed text has to show errors.
  if (p) pclose(p);
  // Removed after pclose, since the shell opens the file while the command runs.
  if (input) unlink(path);
  return out;
}

TEST(Tmpleval, DoneWhen) {
  // Parsing and evaluation report apart: "result 0" with "value none" is a statement that parsed
  // but has no value, as for 1 / 0, while "result 1 kind 0" is text that gave no statement. With
  // -tokens each line is a token number and, where there is one, its text.
  struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"-tokens", "x-1"}, "38 \"x\"\n22 \"-1\"\n"},
      {{"-tokens", "[my table].[my field]"}, "37 \"my table\"\n38 \"my field\"\n"},
      {{"-tokens", "a <= (b)"}, "38 \"a\"\n1 \" \"\n15\n1 \" \"\n9\n38 \"b\"\n10\n"},
      {{"1 + 2 * 3"}, "result 0 kind 4\nvalue \"7\"\n"},
      {{"for rows limit=10 start=5"}, "result 0 kind 9\nname rows\nparam limit 10\nparam start 5\n"},
      {{"include \"header.html\""}, "result 0 kind 13\nparam - header.html\n"},
      {{"set a={x + 1} b"}, "result 0 kind 16\nname x\nparam a {x + 1}\nparam b -\n"},
      {{"count(rows)"}, "result 0 kind 4\nname rows*\nvalue none\n"},
      {{"include header.html"}, "result 1 kind 0\n"},
      {{"extrude x"}, "result 1 kind 0\n"},
      {{" x"}, "error 0x8001ffff\n"},
      {{"\"2.5\" * 2"}, "result 0 kind 4\nvalue \"5\"\n"},
      {{"1 / 0"}, "result 0 kind 4\nvalue none\n"},
      {{"\"x\" + true"}, "result 0 kind 4\nvalue \"xTrue\"\n"},
      {{"\"b\" < \"aa\""}, "result 0 kind 4\nvalue \"False\"\n"},
      {{"price * 2", "price=2.5"}, "result 0 kind 4\nname price\nvalue \"5\"\n"},
      {{"d.price", "D.PRICE=x"}, "result 0 kind 2\nname d.price\nvalue \"x\"\n"},
      {{"99999999999999 * 99999999999999"}, "result 0 kind 4\nvalue none\n"},
      {{"1234567890123456.5 + 0"}, "result 0 kind 4\nvalue none\n"},
      {{"round(-1.4)"}, "result 0 kind 4\nvalue \"-1\"\n"},
      {{"roundup(-1.5)"}, "result 0 kind 4\nvalue \"-2\"\n"},
      {{"format(1.2451, \"0.0\")"}, "result 0 kind 4\nvalue \"1.2\"\n"},
      {{"format(3000000000, \"USD\")"}, "result 0 kind 4\nvalue \"$3000000000.00\"\n"},
      {{"format(0.9999, \"BHD\")"}, "result 0 kind 4\nvalue \"BD1.000\"\n"},
      {{"format(-12.345, \"USD\")"}, "result 0 kind 4\nvalue \"($12.35)\"\n"},
      {{"format(1234.5, \"JPY\")"}, "result 0 kind 4\nvalue \"\xc2\xa5" "1235\"\n"},
      {{"format(2.996, \"#.##\")"}, "result 0 kind 4\nvalue \"3.00\"\n"},
      {{"-now", "1359727509", "now"}, "result 0 kind 4\nvalue \"1st Feb, 2013 2:05:09 PM\"\n"},
      {{"-now", "1359727509", "format(now, \"dd/mm/yyyy HH:mm\")"}, "result 0 kind 4\nvalue \"01/02/2013 14:05\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.output, Tool(c.args)) << c.args.back();
  // The instant is 14:05 UTC and 23:05 in Tokyo. The hour stays 2; TZ changes the zone name alone.
  EXPECT_EQ("result 0 kind 4\nvalue \"2:05 JST\"\n",
            Tool({"-now", "1359727509", "format(now, \"h:mm z\")"}, "TZ=Asia/Tokyo"));
  // Ends after two bytes of a three-byte UTF-8 character, which must give an error code.
  const std::string cut = "a\xe2\x82";
  EXPECT_EQ("error 0x80010001\n", Tool({"-tokens", "-"}, "", &cut));
  std::string deep(200, '(');
  deep += "1" + std::string(200, ')');
  EXPECT_EQ("result 0 kind 4\nvalue \"1\"\n", Tool({deep}));
  // Nesting this deep must end in a result, not exhaust the stack. The text has 200001 bytes and
  // goes through stdin because Linux limits a single argument to 128 KiB.
  std::string deeper(100000, '(');
  deeper += "1" + std::string(100000, ')');
  EXPECT_EQ("result 1 kind 0\n", Tool({"-"}, "", &deeper));
}

}  // namespace
