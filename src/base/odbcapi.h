// unixODBC's driver manager, opened on first use (see dynlib.h). Members
// carry the library's own names and types:
//
//     if (DynLibraryLoad(&gOdbcLibrary) < 0) return ...;  // the feature's error
//     gOdbc.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
//
// The driver manager has no global start-up of its own: the environment
// handle belongs to whoever allocates it. A further call is one more member
// and one more row in odbcapi.cpp.
#pragma once
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "base/dynlib.h"

struct OdbcApi {
  DYN_API_MEMBER(SQLAllocHandle);
  DYN_API_MEMBER(SQLFreeHandle);
  DYN_API_MEMBER(SQLSetEnvAttr);
  DYN_API_MEMBER(SQLDriverConnect);
  DYN_API_MEMBER(SQLDisconnect);
  DYN_API_MEMBER(SQLExecDirect);
  DYN_API_MEMBER(SQLFetch);
  DYN_API_MEMBER(SQLGetData);
  DYN_API_MEMBER(SQLDriverConnectW);
  DYN_API_MEMBER(SQLGetDiagRecW);
  DYN_API_MEMBER(SQLSetConnectAttrW);
  DYN_API_MEMBER(SQLGetConnectAttrW);
  DYN_API_MEMBER(SQLEndTran);
  DYN_API_MEMBER(SQLSetStmtAttrW);
  DYN_API_MEMBER(SQLPrepareW);
  DYN_API_MEMBER(SQLNumParams);
  DYN_API_MEMBER(SQLBindParameter);
  DYN_API_MEMBER(SQLExecute);
  DYN_API_MEMBER(SQLNumResultCols);
  DYN_API_MEMBER(SQLRowCount);
  DYN_API_MEMBER(SQLMoreResults);
  DYN_API_MEMBER(SQLDescribeColW);
  DYN_API_MEMBER(SQLColAttributeW);
  DYN_API_MEMBER(SQLBindCol);
  DYN_API_MEMBER(SQLFreeStmt);
  DYN_API_MEMBER(SQLCancel);
  DYN_API_MEMBER(SQLTablesW);
  DYN_API_MEMBER(SQLColumnsW);
  DYN_API_MEMBER(SQLGetInfoW);
};

extern OdbcApi gOdbc;
extern DynLibrary gOdbcLibrary;
