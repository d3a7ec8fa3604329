// The checks every document must pass, shared by the corpus test, the fuzz
// entry point and its replay test:
//  - the lexer in mode 2 gives the input back (less the second brace of a
//    "{{" it reads as one literal brace);
//  - the builder raises the start and the end of the document once each,
//    and as many element closes as opens;
//  - the tokens handed to the handlers with an origin other than 1, joined
//    in event order, are the input less byte-order marks and the characters
//    the lexer drops or replaces (mode 1): what a template copies through.
// The only failure the builder may report is ErrorUnexpected, for the two
// inputs it refuses by design (a start tag that cannot follow the html
// element, an unterminated "<!--" or "<?").
#pragma once
#include <string>
#include <vector>

#include "template/htmleventrecorder.h"

namespace htmlcheck {

inline std::string Utf8Lenient(const std::string& bytes, int mode) {
  std::string out;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    i += HtmlUtf8DecodeLenient(b + i, bytes.size() - i, &cp);
    if (mode == 1) {
      if (cp <= 8 || (cp >= 14 && cp <= 31) || (cp >= 0xd800 && cp <= 0xdbff)) continue;
      if ((cp >= 0xdc00 && cp <= 0xdfff) || (cp >= 0x30000 && cp <= 0xdffff)) cp = 0xfffd;
    }
    uint8_t enc[4];
    out.append(reinterpret_cast<char*>(enc), HtmlUtf8EncodeLenient(cp, enc));
  }
  return out;
}

// got equals want, where want may also hold the second brace of "{{" and
// (when boms) byte-order marks that got lacks.
inline bool SameLessDropped(const std::string& want, const std::string& got, bool boms, std::string* why) {
  size_t i = 0, j = 0;
  while (i < want.size() || j < got.size()) {
    if (boms && want.compare(i, 3, "\xef\xbb\xbf") == 0 && got.compare(j, 3, "\xef\xbb\xbf") != 0) {
      i += 3;
    } else if (i < want.size() && j < got.size() && want[i] == got[j]) {
      i++;
      j++;
    } else if (i > 0 && i < want.size() && want[i] == '{' && want[i - 1] == '{') {
      i++;
    } else {
      *why = "differs at input byte " + std::to_string(i) + ": «" + want.substr(i, 40) + "» vs «" +
             got.substr(j, 40) + "»";
      return false;
    }
  }
  return true;
}

// Lexes text (UTF-8, decoded leniently) in mode; the joined token texts,
// less BOM tokens when dropBoms.
inline ResultCode LexJoined(const std::string& bytes, int mode, bool dropBoms, std::string* joined) {
  Stream* in = nullptr;
  ResultCode rc = HtmlRecordStreamFromUtf8(bytes, &in);
  if (Failed(rc)) return rc;
  HtmlLexer* lx = nullptr;
  rc = HtmlLexerCreate(ProcessHeap(), mode, 0xfffd, 0, nullptr, nullptr, in, &lx);
  while (Succeeded(rc)) {
    HtmlToken* t = nullptr;
    rc = HtmlLexerNextToken(lx, &t);
    if (rc != ResultOk) break;
    if (!(dropBoms && t->type == HtmlTokenBom)) {
      size_t at = joined->size();
      joined->resize(at + t->length);
      HtmlTokenCopyAll(t, &(*joined)[at]);
    }
    HtmlTokenRelease(t);
  }
  HtmlLexerDestroy(lx);
  StreamClose(in, 0);
  return rc == ResultFalse ? ResultOk : rc;
}

// True when the document passes; why says what failed.
inline bool CheckDocument(const std::string& bytes, std::string* why) {
  std::string exact;
  ResultCode rc = LexJoined(bytes, 2, false, &exact);
  if (Failed(rc)) {
    *why = "mode-2 lexing failed " + std::to_string(rc);
    return false;
  }
  if (!SameLessDropped(Utf8Lenient(bytes, 2), exact, false, why)) {
    *why = "mode-2 round trip " + *why;
    return false;
  }
  std::string lexed;
  rc = LexJoined(bytes, 1, true, &lexed);
  if (Failed(rc)) {
    *why = "mode-1 lexing failed " + std::to_string(rc);
    return false;
  }
  HtmlEventRecorder rec(false, true);
  rc = HtmlRecordText(bytes, &rec);
  if (rc == ErrorUnexpected) return true;
  if (Failed(rc)) {
    *why = "parse failed " + std::to_string(rc);
    return false;
  }
  if (rec.perSlot[0] != 1 || rec.perSlot[2] != 1) {
    *why = "document start/end raised " + std::to_string(rec.perSlot[0]) + "/" + std::to_string(rec.perSlot[2]);
    return false;
  }
  if (rec.perSlot[9] != rec.perSlot[13]) {
    *why = "opens " + std::to_string(rec.perSlot[9]) + " closes " + std::to_string(rec.perSlot[13]);
    return false;
  }
  if (rec.Joined() != lexed) {
    SameLessDropped(lexed, rec.Joined(), false, why);
    *why = "handlers' tokens are not the lexer's: " + *why;
    return false;
  }
  if (!SameLessDropped(Utf8Lenient(bytes, 1), rec.Joined(), true, why)) {
    *why = "handlers' tokens are not the input: " + *why;
    return false;
  }
  return true;
}

}  // namespace htmlcheck
