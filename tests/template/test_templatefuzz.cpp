// Replays the parse-then-evaluate fuzz entry point over a corpus of
// placeholders and deterministic mutations of them (the sanitizer build runs
// the same cases under ASan and UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "template/templatefuzz.h"

namespace {

// Each seed is replayed unchanged first and then serves two roles in the mutations, as the text
// that is edited and as the donor of pieces spliced into another. An entry added here changes
// which seeds the random draws select, and so the whole run of mutated inputs.
const char* const kSeeds[] = {
    "price * 2", "x.y", "[my table].[my field] + 1", "1 + 2 * 3", "if a = 1", "if(a, 1, 2)", "else if b",
    "for rows limit=10 start=5", "include \"header.html\"", "include file='a.html' field=data.body",
    "include header footer=1", "mymacro title='Hello' n={x + 1}", "set a={x} b={y.z}", "*comment*", "{literal",
    "format(now, \"dth mmm, yyyy h:mm:ss AM/PM z\")", "format(a, \"#.##\") + format(b, \"USD\")",
    "format(1234.5, \"JPY\")", "format(c, \"BHD\") + format(d, \"0.00%\")", "count(rows) + sum(a.price * b)",
    "notblank(\"\", x, \"z\")", "round(-1.4) + rounddown(a) + roundup(b)", "random(5, 10) + random(a) + random()",
    "not (a and b) or c != d", "a <= b & c >= d | e <> f", "a % b / c - d", "\"x\" + true + now",
    "99999999999999 * 99999999999999", "1234567890123456.5 + 0", "a -1", "x-1", "(((((x)))))",
    "if(x, (y + 1), format(z, \"0.0000\"))", "extend base=\"p.html\"", "extrude x", "break", "/for", "/if",
    "format(now, \"dd/mm/yyyy HH:mm\")", "a.b.c.d", "\xed\xa0\x80 + '\xf0\x9f\x98\x80'",
};

// Bytes that matter to the grammar, for insertions.
const char kAlphabet[] = "()[]{}\"'.,=<>!&|+-*/% \t0123456789aAfFnNrRsStTxX\xc3\xa9\xe2\x82\xac\xf0\x80";

// Applies one to four random edits to a copy of the seed, each one working on the result of the
// edit before it. The text may become empty on the way; the edits that need an existing byte then
// do nothing.
std::string Mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; i++) {
    // The position runs from 0 to the size inclusive, so an insertion can also append. Erasing and
    // overwriting need a byte at the position and test for that themselves.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        // The minus one keeps the literal's terminating zero out of the draw.
        s.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        break;
      case 1:
        // Up to three bytes go; erase stops at the end of the text when fewer remain.
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      case 2:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng() & 0xff);
        break;
      case 3:
        s = s.substr(0, at);  // a cut text, possibly inside a sequence
        break;
      default: {
        const std::string other = kSeeds[rng() % (sizeof kSeeds / sizeof kSeeds[0])];
        // Splices in a prefix of another seed, from nothing up to the whole seed, which can also
        // break off inside a token.
        s.insert(at, other.substr(0, rng() % (other.size() + 1)));
        break;
      }
    }
  }
  return s;
}

TEST(TemplateFuzz, ReplaySeedsAndMutations) {
  for (const char* seed : kSeeds) {
    // No result is checked: a case passes when the call returns.
    templatefuzz::FuzzOne(reinterpret_cast<const uint8_t*>(seed), strlen(seed));
  }
  // The constant seed makes each run produce the same inputs, so a failing case can be reproduced.
  std::mt19937 rng(1841);
  for (int i = 0; i < 100000; i++) {
    std::string input = Mutate(kSeeds[rng() % (sizeof kSeeds / sizeof kSeeds[0])], rng);
    templatefuzz::FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

TEST(TemplateFuzz, DeepAndLongInputs) {
  std::vector<std::string> inputs = {
      std::string(5000, '('), std::string(5000, ')'), std::string(20000, '!') + "x",
      "set a={" + std::string(3000, '('), std::string(3000, '-') + "1",
  };
  std::string chain = "x";
  // The names repeat after x69, so the 2000 added terms refer to only 70 names besides x.
  for (int i = 0; i < 2000; i++) chain += " + x" + std::to_string(i % 70);
  inputs.push_back(chain);
  std::string calls;
  // Builds "if(a, if(a, ... 1, 2), 2)", 250 calls deep, with the inner call as the second
  // argument.
  for (int i = 0; i < 250; i++) calls += "if(a, ";
  calls += "1";
  for (int i = 0; i < 250; i++) calls += ", 2)";
  inputs.push_back(calls);
  for (const std::string& in : inputs) {
    templatefuzz::FuzzOne(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
