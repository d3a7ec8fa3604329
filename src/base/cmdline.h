// CmdLine: the command line as an ordered list of option/value items.
//
// An item with a name is an option ("-name"), its value the word that
// follows it or null; an item without a name is a bare value. The values that
// belong to an option are its own value and every bare value after it up to
// the next option: "-x a b -y c" gives x the values a and b, y the value c.
// Option names compare without regard to ASCII case.
#pragma once
#include <cstddef>

#include "base/result.h"
#include "base/vector.h"

struct CmdLineItem {
  const char16_t* name;   // null for a bare value
  const char16_t* value;  // null for an option given without one
};

// Process heap: a Vector of CmdLineItem and the block holding every name and
// value (each NUL-terminated) that the items point into.
struct CmdLine {
  Vector* items;
  char16_t* text;
};

// The process's own command line, the program name as the first bare value.
// Each argument is one word, exactly as the program received it (UTF-8; bytes
// that are not UTF-8 become U+0080..U+00FF). ErrorUnexpected when there is
// none.
ResultCode CmdLineCreate(CmdLine** cmdLine);
// Parses wide command-line text (blanks between items, double quotes).
ResultCode CmdLineParse(const char16_t* text, CmdLine** cmdLine);
// Null is accepted.
ResultCode CmdLineDestroy(CmdLine* cmdLine);

// 0 with the number of values of the option (count may be null); 1 with 0
// when there are none.
ResultCode CmdLineCountOption(const CmdLine* cmdLine, const char16_t* option, size_t* count);
// 0 with the index-th value of the option (null for an option without a
// value); 1 with null when there is no such value. value may be null.
ResultCode CmdLineGetOption(const CmdLine* cmdLine, const char16_t* option, size_t index, const char16_t** value);
// The item's value, and its name or, for a bare value, the name of the
// nearest option before it (both outputs may be null). 0, or 1 when the item
// has no value and no owning name is handed out; ErrorIndexOutOfRange past
// the last item.
ResultCode CmdLineGetAt(const char16_t** value, const CmdLine* cmdLine, size_t index, const char16_t** name);
