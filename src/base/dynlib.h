// Libraries that only some script classes or features need are opened with
// dlopen the first time a script needs them, so a process that never uses
// them pays nothing for them at start-up (every CGI request is a new
// process).
//
// A user of such a library declares one DynLibrary with the file names to
// try, the symbols it calls and optional start and stop hooks, and keeps
// the resolved function pointers in a struct of its own:
//
//     struct CurlApi { CURL* (*easy_init)(); ... } gCurl;
//     const DynSymbol kCurlSymbols[] = {
//         DYN_SYMBOL(gCurl, easy_init, "curl_easy_init"), ..., {nullptr, nullptr}};
//     const char* const kCurlNames[] = {"libcurl.so.4", nullptr};
//     DynLibrary gCurlLibrary = {"libcurl", kCurlNames, kCurlSymbols, CurlStart, CurlStop};
//
//     if (DynLibraryLoad(&gCurlLibrary) < 0) return JsFail(cx, ..., u"Error ...");
//
// The headers of the library are included for its types only; nothing links
// against it. Loading is done once per process; a failure is remembered (and
// logged once, naming the missing file or symbol) so later calls fail at once.
// Workers run one script at a time, so first use needs no lock.
#pragma once
#include "base/result.h"

struct DynSymbol {
  const char* name;  // null ends the list
  void** slot;       // where the resolved address is stored
};

// Takes the address of a function-pointer member as a generic slot.
#define DYN_SYMBOL(api, member, name) \
  { (name), reinterpret_cast<void**>(&(api).member) }

// A member with the function's own name and exact type, taken from the
// library's header (DYN_API_MEMBER(SQLGetData);), and its row when the member
// carries the symbol's name (DYN_API_SYMBOL(gOdbc, SQLGetData)).
#define DYN_API_MEMBER(function) decltype(&::function) function
#define DYN_API_SYMBOL(api, function) DYN_SYMBOL(api, function, #function)

struct DynLibrary {
  const char* label;               // "libcurl": for log lines and messages
  const char* const* fileNames;    // tried in order; null-terminated
  const DynSymbol* symbols;        // null-terminated
  ResultCode (*start)();           // optional: the library's global start-up
  void (*stop)();                  // optional: undoes start
  // State, zero-initialised.
  int state;                       // 0 not tried, 1 loaded and started, -1 failed
  ResultCode failure;              // the failure once state is -1
  void* handle;
};

// Opens the library, resolves every symbol and runs its start hook, once.
// ResultOk when usable; ErrorFileNotFound when no file could be opened,
// ErrorNotImplemented when a symbol is missing, or the start hook's failure.
ResultCode DynLibraryLoad(DynLibrary* library);

// True when the library was loaded and started in this process.
bool DynLibraryStarted(const DynLibrary* library);

// Runs the stop hook when the library was started (teardown calls only
// what was started). The library stays mapped: finalizers that run later may
// still hold its pointers, and unmapping buys nothing at exit.
void DynLibraryStop(DynLibrary* library);
