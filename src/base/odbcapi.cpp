#include "base/odbcapi.h"

OdbcApi gOdbc;

namespace {

#define ODBC_SYMBOL(name) DYN_API_SYMBOL(gOdbc, name)

const DynSymbol kOdbcSymbols[] = {
    ODBC_SYMBOL(SQLAllocHandle), ODBC_SYMBOL(SQLFreeHandle), ODBC_SYMBOL(SQLSetEnvAttr),
    ODBC_SYMBOL(SQLDriverConnect), ODBC_SYMBOL(SQLDisconnect), ODBC_SYMBOL(SQLExecDirect),
    ODBC_SYMBOL(SQLFetch), ODBC_SYMBOL(SQLGetData), {nullptr, nullptr},
};

const char* const kOdbcNames[] = {"libodbc.so.2", "libodbc.so.1", nullptr};

}  // namespace

DynLibrary gOdbcLibrary = {"unixODBC", kOdbcNames, kOdbcSymbols, nullptr, nullptr, 0, 0, nullptr};
