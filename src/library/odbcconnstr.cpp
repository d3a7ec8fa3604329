/*
 * Masks passwords in one pass over the attributes: the key is copied as written, IsSecretKey
 * judges it, and the value is scanned to its end either way but appended only when the key is not
 * secret. A value ended too early would let its tail be copied as the next key.
 */
#include "library/odbcconnstr.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Only key is lowered, so name must be given in lower case.
bool KeyIs(const char16_t* key, size_t length, const char16_t* name) {
  size_t i = 0;
  for (; i < length && name[i]; i++) {
    if (Lower(key[i]) != name[i]) return false;
  }
  return i == length && !name[i];
}

// Drivers take either key for the password.
bool IsSecretKey(const char16_t* key, size_t length) {
  while (length && IsBlank(*key)) key++, length--;
  while (length && IsBlank(key[length - 1])) length--;
  return KeyIs(key, length, u"pwd") || KeyIs(key, length, u"password");
}

}  // namespace

std::u16string OdbcMaskConnectionString(const char16_t* text, size_t length) {
  std::u16string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    // The key runs to '=' or, for a bare word, to ';'.
    size_t keyStart = i;
    while (i < length && text[i] != u'=' && text[i] != u';') i++;
    out.append(text + keyStart, i - keyStart);
    if (i == length) break;
    if (text[i] == u';') {
      out += u';';
      i++;
      continue;
    }
    bool secret = IsSecretKey(text + keyStart, i - keyStart);
    out += u'=';
    i++;
    // The value: braced (to the '}' that is not doubled) or to the next ';'.
    size_t valueStart = i;
    size_t j = i;
    while (j < length && IsBlank(text[j])) j++;
    if (j < length && text[j] == u'{') {
      j++;
      while (j < length) {
        if (text[j] == u'}') {
          // In "PWD={a}};b};X=1" the doubled brace is skipped as a pair, so the ';' after it stays
          // inside the value and the result is "PWD=;X=1".
          if (j + 1 < length && text[j + 1] == u'}') {
            j += 2;
            continue;
          }
          j++;
          break;
        }
        j++;
      }
    }
    while (j < length && text[j] != u';') j++;
    if (!secret) out.append(text + valueStart, j - valueStart);
    i = j;
  }
  return out;
}
