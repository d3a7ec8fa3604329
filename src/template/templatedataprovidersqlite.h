// The SQLite template data provider: datasets are the named queries of a
// data file, run over a database file, an in-memory database or the open
// handle of a script's SQLite DbConnection.
//
// Loops bind a filter, an order, an offset, a step and a limit; the
// provider wraps them around the dataset's query. Placeholders "{...}" in
// the data file and in filters are expressions whose values come from the
// enclosing loops and are bound as SQL parameters, never pasted into the
// statement; an order must be a list of the query's column names, so a
// template runs only SQL its files contain.
//
// Connections the provider opens itself are read-only (an authorizer lets
// through reading statements only), with a busy time-out of 60000 ms,
// defensive mode, untrusted schema, no FTS3 tokenizer and no extensions, and
// they stop when the request's time-out flag is set.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "template/templatedata.h"

struct sqlite3;

// A provider over a database file (path UTF-16, NUL-terminated; opened
// read-only, never created) or, for a null path, over a new in-memory
// database per data source. Each data source has a connection of its own,
// so a missing file fails CreateDataSources ("Error calling
// sqlite3_open_v2."). A connection to a file stays open for a while after
// its data source ends and serves the next data source over the same file,
// as long as the file is unchanged (same inode, size and times), together
// with the statements it has prepared; its schema is checked again when it
// is taken, and a changed schema drops those statements. Data files are
// parsed once per content (unless ZORVO_SCRIPTCACHE is off).
ResultCode SqliteProviderCreate(Heap* heap, const char16_t* path, TemplateDataProvider** provider);

// Closes the connections kept open that have been idle for a minute, or
// all of them (at the end of the process).
void SqliteProviderExpireIdle(bool all);

// A provider over a borrowed handle, which it never closes. Whoever lends
// the handle calls SqliteProviderHandleClosing before closing it: that ends
// every statement the provider's cursors hold on it, and later work over it
// fails. onFree (may be null) runs when the provider is freed, so the
// lender can drop its link.
ResultCode SqliteProviderCreateFromHandle(Heap* heap, sqlite3* db, void (*onFree)(void* user), void* user,
                                          TemplateDataProvider** provider);
void SqliteProviderHandleClosing(TemplateDataProvider* provider);

// The SQLite file system (VFS) that connections the provider opens go
// through: the host hands out the application-root jail here. Without a
// source (engine-free tests) SQLite's default is used.
typedef const char* (*SqliteProviderVfsSource)();
void SqliteProviderSetVfsSource(SqliteProviderVfsSource source);
