/*
 * Describes unixODBC to the loader: the library file names, the functions to find and the gOdbc
 * table that receives them. Callers load gOdbcLibrary before they call through gOdbc.
 */
#include "base/odbcapi.h"

// Static storage starts it zeroed, so no member may be called before a successful load.
OdbcApi gOdbc;

namespace {

#define ODBC_SYMBOL(name) DYN_API_SYMBOL(gOdbc, name)

// No count goes with this table: the row of two nulls ends it, so new rows belong above that one.
const DynSymbol kOdbcSymbols[] = {
    ODBC_SYMBOL(SQLAllocHandle),
    ODBC_SYMBOL(SQLFreeHandle),
    ODBC_SYMBOL(SQLSetEnvAttr),
    ODBC_SYMBOL(SQLDriverConnect),
    ODBC_SYMBOL(SQLDisconnect),
    ODBC_SYMBOL(SQLExecDirect),
    ODBC_SYMBOL(SQLFetch),
    ODBC_SYMBOL(SQLGetData),
    ODBC_SYMBOL(SQLDriverConnectW),
    ODBC_SYMBOL(SQLGetDiagRecW),
    ODBC_SYMBOL(SQLSetConnectAttrW),
    ODBC_SYMBOL(SQLGetConnectAttrW),
    ODBC_SYMBOL(SQLEndTran),
    ODBC_SYMBOL(SQLSetStmtAttrW),
    ODBC_SYMBOL(SQLPrepareW),
    ODBC_SYMBOL(SQLNumParams),
    ODBC_SYMBOL(SQLBindParameter),
    ODBC_SYMBOL(SQLExecute),
    ODBC_SYMBOL(SQLNumResultCols),
    ODBC_SYMBOL(SQLRowCount),
    ODBC_SYMBOL(SQLMoreResults),
    ODBC_SYMBOL(SQLDescribeColW),
    ODBC_SYMBOL(SQLColAttributeW),
    ODBC_SYMBOL(SQLBindCol),
    ODBC_SYMBOL(SQLFreeStmt),
    ODBC_SYMBOL(SQLCancel),
    ODBC_SYMBOL(SQLTablesW),
    ODBC_SYMBOL(SQLColumnsW),
    ODBC_SYMBOL(SQLGetInfoW),
    {nullptr, nullptr},
};

const char* const kOdbcNames[] = {"libodbc.so.2", "libodbc.so.1", nullptr};

}  // namespace

DynLibrary gOdbcLibrary = {"unixODBC", kOdbcNames, kOdbcSymbols, nullptr, nullptr, 0, 0, nullptr};
