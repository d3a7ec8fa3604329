/*
 * Opens a library on first demand and records the outcome in the caller's DynLibrary, whose state
 * field steers each call. DynLibraryLoad moves it from 0 to 1, or through Fail to -1, and later
 * loads answer from that record without trying again. DynLibraryStop moves 1 to -1, so a stopped
 * library is not started again.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include <string>

#include "base/log.h"

namespace {

// Each byte becomes the unit of the same value, so a UTF-8 sequence in a dlerror text comes out as
// one unit per byte. Null gives an empty string.
std::u16string Widen(const char* text) {
  std::u16string out;
  for (; text && *text; text++) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

ResultCode Fail(DynLibrary* library, ResultCode code, const char16_t* message, const char* what) {
  library->state = -1;
  library->failure = code;
  std::u16string label = Widen(library->label), detail = Widen(what);
  LOG(LogError, code, message, "S;S", label.c_str(), detail.c_str());
  return code;
}

}  // namespace

ResultCode DynLibraryLoad(DynLibrary* library) {
  if (library->state == 1) return ResultOk;
  if (library->state == -1) return library->failure;
  void* handle = nullptr;
  std::string tried;
  for (const char* const* name = library->fileNames; *name && !handle; name++) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace,
    // so two libraries that bundle the same names cannot collide.
    handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (!tried.empty()) tried += "; ";
      tried += why ? why : *name;
    }
  }
  if (!handle) return Fail(library, ErrorFileNotFound, u"Error loading library {0}: {1}", tried.c_str());
  for (const DynSymbol* s = library->symbols; s && s->name; s++) {
    dlerror();
    void* address = dlsym(handle, s->name);
    if (!address) return Fail(library, ErrorNotImplemented, u"Error loading library {0}: symbol {1} missing", s->name);
    *s->slot = address;
  }
  library->handle = handle;
  if (library->start) {
    ResultCode r = library->start();
    if (Failed(r)) return Fail(library, r, u"Error starting library {0}{1}", "");
  }
  // Set last, after the start hook has succeeded: DynLibraryStop tests for 1 and so does not run
  // the stop hook for a library whose start failed.
  library->state = 1;
  return ResultOk;
}

bool DynLibraryStarted(const DynLibrary* library) { return library->state == 1; }

void DynLibraryStop(DynLibrary* library) {
  if (library->state != 1) return;
  if (library->stop) library->stop();
  // A later load must not run start again over a library that is going away.
  library->state = -1;
  library->failure = ErrorFailure;
}
