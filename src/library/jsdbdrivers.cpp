// The drivers of the database layer, by connection-string prefix.
#include "host/jserror.h"
#include "library/jsdatabase.h"
#include "library/jsodbc.h"
#include "library/jsoledb.h"
#include "library/jssqlite.h"

const DbDriver DbDrivers[] = {
    {u"sqlite:", SqliteConnect},
    {u"odbc:", OdbcConnect},
    {u"oledb:", OleDbConnect},
};
const size_t DbDriverCount = sizeof DbDrivers / sizeof DbDrivers[0];
