// The drivers of the database layer, by connection-string prefix. A driver
// built in its own file takes the place of its stand-in here.
#include "host/jserror.h"
#include "library/jsdatabase.h"
#include "library/jsodbc.h"
#include "library/jssqlite.h"

namespace {

// Stand-ins answer as their driver does when its library is missing.
bool OleDbUnavailable(JSContext* cx, bool, const char16_t*, size_t, JS::MutableHandleObject) {
  return JsFail(cx, ErrorFailure, u"Error initializing MSDASC");
}

}  // namespace

const DbDriver DbDrivers[] = {
    {u"sqlite:", SqliteConnect},
    {u"odbc:", OdbcConnect},
    {u"oledb:", OleDbUnavailable},
};
const size_t DbDriverCount = sizeof DbDrivers / sizeof DbDrivers[0];
