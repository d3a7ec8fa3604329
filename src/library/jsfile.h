// The File and Dir script objects: files under the application root opened
// as streams, copied, compared, renamed, deleted, listed and queried. Every
// path a script gives is confined to the root before a file is touched.
#pragma once
#include <string>

#include <jsapi.h>

#include "base/result.h"

struct Moniker;

// Defines File and Dir (read-only, permanent) on global. 0, or
// ErrorUnexpected after a logged failure.
ResultCode JavascriptFileRegister(JSContext* cx, JS::HandleObject global);

// The native path of a script's pattern text: when its last component holds
// '*' or '?', the part before it is confined to the root and the component is
// appended as it is (a single component goes on the script directory base);
// an empty text is the base itself; any other text is confined whole. A
// pattern text that names an existing entry (Linux names may hold '*' and
// '?') is that entry, which must lie in the root like any other path.
// 0, or the jail's failure (ErrorAccessDenied for every way out of the root).
ResultCode FileSplitPattern(const std::u16string& text, const Moniker* root, const Moniker* base,
                            std::u16string* native);
