// The drivers of the database layer, by connection-string prefix. A driver
// built in its own file takes the place of its stand-in here.
#include "base/log.h"
#include "host/jserror.h"
#include "library/jsdatabase.h"
#include "library/jssqlite.h"

namespace {

// Stand-ins answer as their driver does when its library is missing.
bool OdbcUnavailable(JSContext* cx, bool, const char16_t*, size_t, JS::MutableHandleObject) {
  // The ODBC environment could not be made: the script ends without a
  // script error, as for any environment failure of that driver.
  LOG(LogWarning, ErrorNotImplemented, u"ODBC connections are not available in this build");
  return JavascriptStopScript(cx);
}

bool OleDbUnavailable(JSContext* cx, bool, const char16_t*, size_t, JS::MutableHandleObject) {
  return JsFail(cx, ErrorFailure, u"Error initializing MSDASC");
}

}  // namespace

const DbDriver DbDrivers[] = {
    {u"sqlite:", SqliteConnect},
    {u"odbc:", OdbcUnavailable},
    {u"oledb:", OleDbUnavailable},
};
const size_t DbDriverCount = sizeof DbDrivers / sizeof DbDrivers[0];
