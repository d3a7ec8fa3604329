// TemplateEngine. Slot 0 holds the private block, slot 1 the array of the
// objects handed to AddDataset (so they live as long as the template), slot
// 2 the DataSource value. Settings stay for every run; the data-source
// provider lives for one run. While a run is going on, the members that
// would free its state refuse ("Error template is executing").
#include "template/jstemplateengine.h"

#include <cstdio>
#include <string>
#include <vector>

#include <js/Array.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <cstring>

#include "base/moniker.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "host/jsutil.h"
#include "host/processrequest.h"
#include "library/jsdatabase.h"
#include "template/jstemplatedata.h"
#include "template/jstemplatestop.h"
#include "template/templatedataproviderodbc.h"
#include "template/templatedataprovidersqlite.h"
#include "template/templateengine.h"
#include "template/templateproperties.h"

namespace {
// One flag for the whole process, raised through TemplateScriptStopSeen and read only by taking
// it. TemplateEngineRun uses it to tell a failed read that was really a stop from a template
// error.
bool gStopSeen = false;
}  // namespace

void TemplateScriptStopSeen() { gStopSeen = true; }
// Reading clears the flag, so each stop is reported once: after one TemplateScriptStopSeen the
// first call gives true and the next gives false.
bool TemplateScriptStopTake() {
  bool seen = gStopSeen;
  gStopSeen = false;
  return seen;
}

namespace {

constexpr uint32_t kDatasetsSlot = 1;
constexpr uint32_t kDataSourceSlot = 2;

// Native state of one TemplateEngine object. Template_Construct allocates it and TemplateFinalize
// deletes it. The members reach it through Block, which also guards it while a run is going on.
struct TemplateBlock : JsPrivateBlock {
  ScriptObjectProvider provider;
  TemplateProperties* properties = nullptr;
  // Tells "never set" from "set". While it is false a run uses the application root. ClearRoots
  // resets it, and Template_SetRootDirectory sets it only after every root has been made.
  bool rootsSet = false;
  // Owned; ClearRoots destroys them. The order matters, because AddFile and Template_SetInput try
  // the roots from first to last and stop at the first one that has the file.
  std::vector<Moniker*> roots;
  // Owned, or null when no template was chosen or none was found. A run with a null input writes
  // nothing and still succeeds.
  Moniker* input = nullptr;
  bool inputEmpty = false;
  // Macro and data files are read once into memory, so every run reads
  // them from the start whatever stream they came from.
  std::string macros, data;
  // Kept apart from the text because an added file may be empty: has is then true with no bytes,
  // and the next file is still put after a line break.
  bool hasMacros = false, hasData = false;
  // True only around the TemplateRunFile call in TemplateEngineRun. Getters of the datasets can
  // run script in that time, and that script can reach this same object.
  bool running = false;
};

// Leaves the block as if RootDirectory had never been set, so the next file lookup or run goes
// back to the application root.
void ClearRoots(TemplateBlock* b) {
  for (Moniker* m : b->roots) MonikerDestroy(m);
  b->roots.clear();
  b->rootsSet = false;
}

void TemplateFinalize(JS::GCContext*, JSObject* obj);
void TemplateTrace(JSTracer* trc, JSObject* obj);

// The entries are positional: finalize is the seventh and trace the tenth. The trace hook is
// needed because the datasets sit in native memory, where the collector finds them only through
// it; the reserved slots it traces by itself.
const JSClassOps kTemplateOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, TemplateFinalize, nullptr, nullptr, TemplateTrace};
// Three reserved slots cover indexes 0 to 2. Foreground finalizing keeps TemplateFinalize off the
// collector's background thread, which matters because it releases native objects.
const JSClass kTemplateClass = {"TemplateEngine", JSCLASS_HAS_RESERVED_SLOTS(3) | JSCLASS_FOREGROUND_FINALIZE,
                                &kTemplateOps};

void TemplateFinalize(JS::GCContext*, JSObject* obj) {
  auto* b = JsGetPrivateAs<TemplateBlock>(obj, &kTemplateClass);
  // An object can be collected without a block, when Template_Construct made the object but could
  // not allocate the block.
  if (!b) return;
  ScriptObjectProviderDestroy(&b->provider);
  if (b->properties) b->properties->ops->Release(b->properties);
  ClearRoots(b);
  if (b->input) MonikerDestroy(b->input);
  delete b;
  JsSetPrivate(obj, nullptr);
}

void TemplateTrace(JSTracer* trc, JSObject* obj) {
  auto* b = JsGetPrivateAs<TemplateBlock>(obj, &kTemplateClass);
  if (b) ScriptObjectProviderTrace(trc, &b->provider);
}

// Every member fetches its block here. It returns null with an error already raised, so callers
// just return false. Pass forChange as true for whatever frees or replaces state that a run reads,
// and for starting a run, which also rules out a nested run on the same object.
TemplateBlock* Block(JSContext* cx, const JS::CallArgs& args, bool forChange) {
  auto* b = JsThisPrivateAs<TemplateBlock>(cx, args, &kTemplateClass, u"Error Template object has no internal context",
                                           ErrorUnexpected);
  if (b && forChange && b->running) {
    JsFail(cx, ErrorUnexpected, u"Error template is executing");
    return nullptr;
  }
  return b;
}

// The monikers are borrowed from the current request's Private and must not be destroyed. Without
// a Private both are null; callers ignore the return value and work with the pointers, so script
// needs a null test before it is used as a containment argument.
bool Monikers(JSContext* cx, Moniker** app, Moniker** script) {
  Private* p = JavascriptCurrentPrivate(cx);
  *app = p ? p->applicationRoot : nullptr;
  *script = p ? p->scriptDirectory : nullptr;
  return p != nullptr;
}

// ---------------------------------------------------------------- members

bool Template_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Works with and without "new": a plain call makes an object of the same class.
  JS::RootedObject obj(cx, args.isConstructing() ? JS_NewObjectForConstructor(cx, &kTemplateClass, args)
                                                 : JS_NewObject(cx, &kTemplateClass));
  if (!obj) return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating Template object");
  auto* b = new (std::nothrow) TemplateBlock;
  if (!b) return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating template context");
  b->getStream = nullptr;
  ScriptObjectProviderInit(&b->provider);
  // From here on the finalizer owns the block. Nothing after this point can fail, so no path has
  // to undo it.
  JsSetPrivate(obj, b);
  // The AddDataset list is made by the first AddDataset: a page without one
  // never sets up arrays in its realm.
  args.rval().setObject(*obj);
  return true;
}

bool Template_AddProperty(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error property name and value must be present");
  args.rval().setUndefined();
  // A null or undefined name is ignored without an error, and nothing is created for it.
  if (args[0].isNullOrUndefined()) return true;
  std::u16string name, value;
  // A null value is not the same as empty text: it is stored as a null pointer with length 0,
  // while "" gets a one-byte block holding just the terminator when it replaces a value.
  bool nullValue = args[1].isNullOrUndefined();
  // Both conversions can run script and throw, so they come before anything is changed; a failure
  // here leaves the properties as they were.
  if (!JsValueToU16(cx, args[0], &name)) return false;
  if (!nullValue && !JsValueToU16(cx, args[1], &value)) return false;
  // The set is made on first use. When QueryString was assigned earlier, its set is already there
  // and this property joins it.
  if (!b->properties && Failed(PropertiesCreate(&b->properties, ProcessHeap(), nullptr, 0)))
    return JsFail(cx, ErrorOutOfMemory, u"Error template properties create failed");
  // A script-set property replaces one of the same name, so request text
  // (QueryString) never shadows it.
  std::string utf8 = JsUtf16ToUtf8(name.data(), name.size());
  const TemplateProperty* existing = PropertiesLookup(b->properties, utf8.data(), utf8.size());
  if (existing) {
    std::string v = JsUtf16ToUtf8(value.data(), value.size());
    // The lookup hands out a const pointer into the set, and the value is swapped in place. The
    // new text must come from the set's own heap, since that heap also frees it.
    auto* p = const_cast<TemplateProperty*>(existing);
    char* copy = nullptr;
    if (!nullValue) {
      // The copy is made before the old value is freed, so running out of memory keeps the old
      // value. Replacing "3" by "42" allocates 3 bytes and records a length of 2, without the
      // terminating zero.
      copy = static_cast<char*>(MemoryAlloc(b->properties->heap, 0, v.size() + 1));
      if (!copy) return JsFail(cx, ErrorOutOfMemory, u"Error template properties add properties failed");
      memcpy(copy, v.data(), v.size());
      copy[v.size()] = 0;
    }
    if (p->value) MemoryFree(b->properties->heap, 0, p->value);
    p->value = copy;
    p->valueLength = nullValue ? 0 : static_cast<uint32_t>(v.size());
    return true;
  }
  // The pair only points into the local strings name and value, so it is good for the call below
  // and no longer. With a null value the size is 0 too, since value was never filled.
  TemplatePropertyPair pair{name.c_str(), static_cast<ptrdiff_t>(name.size()), nullValue ? nullptr : value.c_str(),
                            static_cast<ptrdiff_t>(value.size())};
  ResultCode rc = PropertiesAddList(b->properties, &pair, 1);
  if (Failed(rc)) return JsFail(cx, rc, u"Error template properties add properties failed");
  return true;
}

// The failures that count as "no such file". AddFile passes over them quietly, so a page can name
// an optional macro or data file.
bool Missing(ResultCode rc) {
  return rc == ErrorFileNotFound || rc == ErrorPathNotFound || rc == ErrorAccessDenied;
}

// AddMacro and AddData.
bool AddFile(JSContext* cx, const JS::CallArgs& args, bool macro) {
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  if (args.length() < 1)
    return JsFail(cx, ErrorInvalidArgument,
                  macro ? u"Error no argument passed to add macro" : u"Error no argument passed to add data");
  if (args[0].isNull())
    return JsFail(cx, ErrorInvalidArgument, macro ? u"Error invalid argument passed to add macro"
                                                  : u"Error invalid argument passed to add data");
  std::string bytes;
  // A stream argument is read as it is. Anything else is turned into text and taken as a path.
  if (JsIsStreamProvider(args[0])) {
    Stream* s = nullptr;
    ResultCode rc = JsStreamFromValue(cx, args[0], &s);
    if (rc != 0) {
      // A script exception that is already pending keeps its own message. Without one, a result
      // that is nonzero but not a failure code is reported as ErrorFailure.
      if (JS_IsExceptionPending(cx)) return false;
      return JsFail(cx, Failed(rc) ? rc : ErrorFailure,
                    macro ? u"Error retrieving stream from argument passed to add macro"
                          : u"Error retrieving stream from argument passed to add data");
    }
    rc = StreamReadToEnd(s, &bytes);
    if (Failed(rc))
      return JsFail(cx, rc, macro ? u"Error retrieving stream from argument passed to add macro"
                                  : u"Error retrieving stream from argument passed to add data");
  } else {
    std::u16string path;
    if (!JsValueToU16(cx, args[0], &path))
      return JsFail(cx, ErrorInvalidArgument, macro ? u"Error could not convert maccro argument to file path"
                                                    : u"Error could not convert data argument to file path");
    if (path.empty())
      return JsFail(cx, ErrorInvalidArgument,
                    macro ? u"Error invalid macro file path argument" : u"Error invalid data file path argument");
    Moniker* app = nullptr;
    Moniker* script = nullptr;
    Monikers(cx, &app, &script);
    Stream* s = nullptr;
    ResultCode rc = 0;
    // Two passes. The first turns the path into one relative to the root that holds the script's
    // directory; the second looks for that relative path in each root in turn. So a file in a
    // later root can stand in for one missing from the first.
    if (b->rootsSet && !b->roots.empty()) {
      std::u16string relative = path;
      for (Moniker* root : b->roots) {
        // MonikerContains gives 0 for "contains". With no script directory, or one outside every
        // root, relative stays the path as passed.
        if (!script || MonikerContains(root, script) != 0) continue;
        Moniker* m = nullptr;
        rc = MonikerJailString(path.data(), static_cast<int32_t>(path.size()), ProcessHeap(), root, script, &m);
        // A path the jail refuses adds nothing and raises no error, here and in the lookups below.
        if (rc == ErrorAccessDenied) return true;
        if (Failed(rc)) return JsFail(cx, rc, macro ? u"Error creating jail for macro file" : u"Error creating jail for data file");
        std::u16string full(m->text), r(root->text);
        MonikerDestroy(m);
        // The root's text ends in '/', so cutting it off leaves no leading separator. With roots
        // /a/ and /b/ and a script in /a/sub/, "m.txt" resolved to /a/sub/m.txt becomes
        // "sub/m.txt", which is then looked up in both roots.
        relative = full.compare(0, r.size(), r) == 0 ? full.substr(r.size()) : path;
        break;
      }
      for (Moniker* root : b->roots) {
        Moniker* m = nullptr;
        rc = MonikerJailString(relative.data(), static_cast<int32_t>(relative.size()), ProcessHeap(), root, nullptr, &m);
        if (Succeeded(rc)) {
          // The moniker is needed only to open the file, so it goes at once, whether or not the
          // open succeeded.
          rc = TemplateOpenFile(m, &s);
          MonikerDestroy(m);
        }
        if (Succeeded(rc)) break;
        // Only a missing file or path moves on to the next root. A denied one ends the search
        // quietly, and any other failure is an error.
        if (rc == ErrorFileNotFound || rc == ErrorPathNotFound) continue;
        if (rc == ErrorAccessDenied) return true;
        return JsFail(cx, rc, macro ? u"Error creating jail for macro file" : u"Error creating jail for data file");
      }
      // No root had the file, which is treated like any missing optional file.
      if (!s) return true;
    } else {
      Moniker* m = nullptr;
      rc = MonikerJailString(path.data(), static_cast<int32_t>(path.size()), ProcessHeap(), app, script, &m);
      if (rc == ErrorAccessDenied) return true;
      if (Failed(rc)) return JsFail(cx, rc, macro ? u"Error retrieving macro file path" : u"Error retrieving data file path");
      rc = TemplateOpenFile(m, &s);
      if (Failed(rc)) {
        bool quiet = Missing(rc);
        // Order matters: for a missing file the left side is true and JsFail is not called.
        // Otherwise JsFail raises the error and its false becomes the return value. The message
        // uses the moniker's text, so the moniker is destroyed only afterwards.
        bool ok = quiet || JsFail(cx, rc, macro ? u"Error opening macro filename {0}" : u"Error opening data filename {0}",
                                  "S", m->text);
        MonikerDestroy(m);
        return ok;
      }
      MonikerDestroy(m);
    }
    rc = StreamReadToEnd(s, &bytes);
    // Closed before the result is tested, so a failed read closes it too. Only a stream opened
    // here by path is closed; one taken from a script value is left open.
    StreamClose(s, 0);
    if (Failed(rc))
      return JsFail(cx, rc, macro ? u"Error opening macro filename {0}" : u"Error opening data filename {0}", "S",
                    path.c_str());
  }
  std::string& target = macro ? b->macros : b->data;
  bool& has = macro ? b->hasMacros : b->hasData;
  // A label at the start of the next file stands at a line start.
  if (has) target.push_back('\n');
  // Text accumulates over the calls: adding "A" and then "B" gives "A\nB", with no line break
  // before the first.
  target += bytes;
  has = true;
  return true;
}

bool Template_AddMacro(JSContext* cx, unsigned argc, JS::Value* vp) {
  return AddFile(cx, JS::CallArgsFromVp(argc, vp), true);
}
bool Template_AddData(JSContext* cx, unsigned argc, JS::Value* vp) {
  return AddFile(cx, JS::CallArgsFromVp(argc, vp), false);
}

bool Template_AddDataset(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error must supply data label and object");
  std::string label;
  if (!JsValueToUtf8(cx, args[0], &label))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert label argument to string");
  if (label.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error invalid label argument - 0 length");
  // A null object is accepted and ignored, while undefined or a plain value is an error below.
  if (args[1].isNull()) return true;
  JS::RootedObject object(cx);
  if (!args[1].isObject() || !(object = &args[1].toObject()))
    return JsFail(cx, ErrorInvalidArgument, u"Error converting object argument to an object");
  JS::RootedObject types(cx);
  if (args.length() > 2 && !args[2].isNullOrUndefined()) {
    if (!args[2].isObject()) return JsFail(cx, ErrorInvalidArgument, u"Error converting type argument to an object");
    types = &args[2].toObject();
  }
  JS::RootedObject thisObj(cx, &args.thisv().toObject());
  JS::RootedObject list(cx);
  // The list is made once and then reused through the slot. It is stored right after it is made,
  // and the rooted handle covers it until then.
  JS::Value held = JS::GetReservedSlot(thisObj, kDatasetsSlot);
  if (held.isObject()) {
    list = &held.toObject();
  } else {
    list = JS::NewArrayObject(cx, 0);
    if (!list) return JsFail(cx, ErrorOutOfMemory, u"Error creating provider vector");
    JS::SetReservedSlot(thisObj, kDatasetsSlot, JS::ObjectValue(*list));
  }
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, list, &length)) return false;
  JS::RootedValue v(cx, JS::ObjectValue(*object));
  // Each dataset takes two elements, the object and then its types. With two datasets the length
  // is 4, so the third goes to 4 and 5. Missing types are stored as null, which keeps the pairs
  // aligned.
  if (!JS_SetElement(cx, list, length, v)) return false;
  v = types ? JS::ObjectValue(*types) : JS::NullValue();
  if (!JS_SetElement(cx, list, length + 1, v)) return false;
  // The provider comes last, after the script-side list already holds both objects. If it fails,
  // the pair stays in the list, where it only keeps the two objects alive.
  ResultCode rc = ScriptObjectProviderAddDataset(&b->provider, cx, label.data(), label.size(), object, types);
  if (Failed(rc)) {
    if (JS_IsExceptionPending(cx)) return false;
    return JsFail(cx, rc, u"Error adding data object to provider list");
  }
  return true;
}

// ---------------------------------------------------------------- data source

ResultCode TemplateEngineOpenDataSource(JSContext* cx, JS::HandleObject obj, TemplateDataProvider** provider) {
  *provider = nullptr;
  // The value is interpreted anew for each run, so a text source is opened at the start of every
  // run and released at its end. Success with a null provider means the run has no data source;
  // undefined, null and empty text give that.
  JS::RootedValue value(cx, JS::GetReservedSlot(obj, kDataSourceSlot));
  if (value.isNullOrUndefined()) return 0;
  if (value.isObject()) {
    JS::RootedObject o(cx, &value.toObject());
    // Only a DbConnection is used as an object. Any other object goes on to the text conversion
    // below, like a plain value.
    if (JS::GetClass(o) == &DbConnectionClass) {
      DbContext* connection = DbContextFromObject(o);
      if (!connection || !DbContextIsOpen(connection)) {
        JsFail(cx, ErrorFailure, u"Error database connection is closed");
        return ErrorFailure;
      }
      if (connection->kind != DbDriverSqlite) {
        JsFail(cx, 0, u"using {0} data source type not yet implemented", "d", connection->kind);
        return ErrorNotImplemented;
      }
      ResultCode rc = JsTemplateSqliteProviderFromConnection(connection, ProcessHeap(), provider);
      if (Failed(rc)) {
        JsFail(cx, ErrorOutOfMemory, u"Error creating dataprovider from handle");
        return rc;
      }
      return 0;
    }
  }
  std::u16string text;
  if (!JsValueToU16(cx, value, &text)) {
    JsFail(cx, ErrorInvalidArgument, u"Error data source argument could not be converted to a string");
    return ErrorInvalidArgument;
  }
  if (text.empty()) return 0;
  // Captures text by reference, so after text is reassigned below it tests the new value. Only A
  // to Z are folded, and only in the text, so the prefix must be given in lower case:
  // "SQLite:x.db" matches "sqlite:".
  auto startsWith = [&](const char* prefix) {
    size_t n = strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
      char16_t c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (startsWith("sqlite:")) {
    // 7 is the length of "sqlite:", so "sqlite:data/x.db" leaves "data/x.db".
    std::u16string rest = text.substr(7);
    text = rest;
    // The length test demands exactly ":memory:", which is 8 characters. A longer name that merely
    // begins so is handled as a file path.
    if (startsWith(":memory:") && text.size() == 8) {
      ResultCode rc = SqliteProviderCreate(ProcessHeap(), nullptr, provider);
      if (Failed(rc)) JsFail(cx, rc, u"Error creating sqlite template data provider");
      return rc;
    }
    Moniker* app = nullptr;
    Moniker* script = nullptr;
    Monikers(cx, &app, &script);
    Moniker* m = nullptr;
    // A database file named by text has to resolve within the application root, relative to the
    // script's directory.
    ResultCode rc = MonikerJailString(rest.data(), static_cast<int32_t>(rest.size()), ProcessHeap(), app, script, &m);
    if (Failed(rc)) {
      JsFail(cx, rc, u"Error resolving path for sqlite file");
      return rc;
    }
    rc = SqliteProviderCreate(ProcessHeap(), m->text, provider);
    MonikerDestroy(m);
    if (Failed(rc)) {
      char code[32];
      // The result code is appended in hexadecimal, since the fixed text alone doesn't tell why
      // the file could not be opened.
      snprintf(code, sizeof code, " (0x%08x)", static_cast<unsigned>(rc));
      std::u16string message = u"Error creating sqlite template data provider";
      for (const char* p = code; *p; p++) message.push_back(static_cast<char16_t>(*p));
      JsFail(cx, rc, message.c_str());
      return rc;
    }
    return 0;
  }
  // Anything else is an ODBC connection string, with or without its scheme.
  size_t skip = startsWith("odbc:") ? 5 : 0;
  ResultCode rc = OdbcProviderCreate(ProcessHeap(), text.data() + skip, text.size() - skip, provider);
  if (Failed(rc)) JsFail(cx, rc, u"Error creating odbc template data provider");
  return rc;
}

// ---------------------------------------------------------------- runs

ResultCode TemplateEngineRun(JSContext* cx, JS::HandleObject obj, TemplateBlock* b, Stream* output) {
  Moniker* app = nullptr;
  Moniker* script = nullptr;
  Monikers(cx, &app, &script);
  // A copy of the pointers only; the block still owns the monikers and nothing here destroys them.
  std::vector<Moniker*> roots = b->rootsSet ? b->roots : std::vector<Moniker*>();
  if (!b->rootsSet && app) roots.push_back(app);
  TemplateDataProvider* source = nullptr;
  ResultCode rc = TemplateEngineOpenDataSource(cx, obj, &source);
  if (Failed(rc)) return rc;
  // Has to come before the run: script rows are read on this context, and the provider passes on
  // to source, which it only borrows.
  ScriptObjectProviderSetRun(&b->provider, cx, source);
  Stream* macros = nullptr;
  Stream* data = nullptr;
  if (b->hasMacros) MemoryStreamCreateFixed(ProcessHeap(), b->macros.data(), static_cast<uint32_t>(b->macros.size()), &macros);
  if (b->hasData) MemoryStreamCreateFixed(ProcessHeap(), b->data.data(), static_cast<uint32_t>(b->data.size()), &data);
  // Until this is reset, Block refuses changes, so a getter called by the template can't free the
  // input, the properties or the macro and data text in use.
  b->running = true;
  // Drops a stop left over from before the run, so that the take after the run reports only what
  // happened in between.
  TemplateScriptStopTake();
  if (b->input) {
    rc = TemplateRunFile(ProcessHeap(), roots.data(), static_cast<uint32_t>(roots.size()), b->input, b->properties,
                         &b->provider, macros, data, output);
    // A template that is missing or refused when the run starts counts as an empty one, which
    // matches how Template_SetInput stays quiet about it.
    if (rc == ErrorFileNotFound || rc == ErrorPathNotFound || rc == ErrorAccessDenied) rc = 0;
  }
  b->running = false;
  // The borrowed pointer is removed before source is released below, so the provider, which
  // outlives the run, never keeps a dead one.
  ScriptObjectProviderSetRun(&b->provider, cx, nullptr);
  if (macros) StreamClose(macros, 0);
  if (data) StreamClose(data, 0);
  if (source) source->ops->Release(source);
  bool stopped = TemplateScriptStopTake();
  // A time-out counts even when the engine reported success, so a run that ended just as the flag
  // was raised still stops the script.
  if (Succeeded(rc) && !TimeoutFlagIsSet()) return 0;
  // A stop (time-out, Response.End in a getter) ends the script, never as a template error.
  if (rc == ErrorTimeout || TimeoutFlagIsSet() || (stopped && !JS_IsExceptionPending(cx))) {
    // Returning failure with no exception pending is how the script engine is told to end the
    // script: no catch block sees it. The interrupt check may leave an exception behind, which is
    // why the clearing is repeated after it.
    JS_ClearPendingException(cx);
    if (TimeoutFlagIsSet()) JS_CheckForInterrupt(cx);
    JS_ClearPendingException(cx);
    return ErrorTimeout;
  }
  // An exception thrown by a getter reaches the page as it is, instead of being replaced by the
  // general message below.
  if (JS_IsExceptionPending(cx)) return rc;
  if (rc == ErrorTemplateDepth) JsFail(cx, rc, u"Error template recursion was too deep");
  else JsFail(cx, rc, u"Error executing template");
  return rc;
}

bool Template_Execute(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  JS::RootedObject obj(cx, &args.thisv().toObject());
  Stream* output = nullptr;
  // Three cases: undefined or no argument writes to the page's own output, null runs nothing and
  // succeeds, and any other value must be an object that gives a stream.
  if (args.length() > 0 && !args[0].isUndefined()) {
    if (args[0].isNull()) return true;
    if (!args[0].isObject()) return JsFail(cx, ErrorInvalidArgument, u"Error could not retrieve object from argument");
    ResultCode rc = JsStreamFromValue(cx, args[0], &output);
    if (rc != 0 || !output) {
      if (JS_IsExceptionPending(cx)) return false;
      return JsFail(cx, ErrorFailure, u"Error could not resolve output stream");
    }
  } else {
    Private* p = JavascriptCurrentPrivate(cx);
    // The tests run left to right, so getStream is called only when there is one. It gives 0 on
    // success, and a null stream counts as a failure as well.
    if (!p || !p->getStream || p->getStream(cx, p, &output) != 0 || !output)
      return JsFail(cx, ErrorFailure, u"Error retrieving global output stream");
  }
  return Succeeded(TemplateEngineRun(cx, obj, b, output));
}

bool Template_ExecuteToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  // The holder owns the stream, so every return below lets it go. When the run fails, whatever was
  // written up to then is dropped and the error stands.
  StreamHolder out;
  if (Failed(MemoryStreamCreate(ProcessHeap(), 8192, out.out())))
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating output stream");
  if (Failed(TemplateEngineRun(cx, obj, b, out.get()))) return false;
  uint64_t size = 0;
  StreamGetSize(out.get(), &size);
  std::string bytes(size, '\0');
  // Writing left the position at the end, so without this the read would give nothing.
  StreamSeek(out.get(), 0, StreamSeekBegin);
  uint32_t got = 0;
  if (size) StreamRead(out.get(), &bytes[0], static_cast<uint32_t>(size), &got);
  // Invalid UTF-8 from data becomes U+FFFD.
  std::u16string text = JsUtf8ToUtf16(bytes.data(), bytes.size());
  JSString* s = JsNewString(cx, text);
  if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error converting template execution to string");
  args.rval().setString(s);
  return true;
}

// ---------------------------------------------------------------- properties

bool Template_GetUndefined(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  return true;
}

bool Template_GetDataSource(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Reading is allowed during a run, since it changes nothing. The call still matters because it
  // rejects a foreign "this" before the slot is read.
  if (!Block(cx, args, false)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kDataSourceSlot));
  return true;
}

bool Template_SetDataSource(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!Block(cx, args, true)) return false;
  // Stored without any check: a wrong or closed source shows up as an error at the next Execute,
  // not at this assignment. The slot also keeps a connection object alive.
  JS::SetReservedSlot(&args.thisv().toObject(), kDataSourceSlot, args.get(0));
  args.rval().setUndefined();
  return true;
}

bool Template_SetInput(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  std::u16string name;
  // Converted before the old input is destroyed, so a failing conversion leaves the previous
  // template in place.
  if (!JsValueToU16(cx, args.get(0), &name))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert input value to string");
  if (b->input) MonikerDestroy(b->input);
  b->input = nullptr;
  if (name.empty()) return true;
  Moniker* app = nullptr;
  Moniker* script = nullptr;
  Monikers(cx, &app, &script);
  // The file is looked up now, against the roots set at this moment. Changing RootDirectory later
  // does not look it up again, so RootDirectory has to be assigned before Input.
  if (b->rootsSet && !b->roots.empty()) {
    for (Moniker* root : b->roots) {
      // The script's directory serves as the base only in a root that contains it; the other roots
      // get no base. Unlike AddFile, the script's subdirectory is not carried over to them.
      Moniker* base = script && MonikerContains(root, script) == 0 ? script : nullptr;
      Moniker* m = nullptr;
      // A root that refuses the name is skipped, so one bad match doesn't hide a file in a later
      // root.
      if (Failed(MonikerJailString(name.data(), static_cast<int32_t>(name.size()), ProcessHeap(), root, base, &m)))
        continue;
      if (MonikerExists(m) == 0) {
        // The block takes over the moniker. Those of roots without the file are destroyed below.
        b->input = m;
        return true;
      }
      MonikerDestroy(m);
    }
    // Found in no root: the input stays null without an error, and a run then writes nothing.
    return true;
  }
  // With a single root nothing checks here that the file exists; TemplateEngineRun turns a missing
  // one into empty output.
  ResultCode rc = MonikerJailString(name.data(), static_cast<int32_t>(name.size()), ProcessHeap(), app, script, &b->input);
  if (rc == ErrorAccessDenied) return true;
  if (Failed(rc))
    return JsFail(cx, rc,
                  u"Error could not retrieve app root moniker from global context for template root directory construction");
  return true;
}

bool Template_SetQueryString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  std::u16string text;
  if (!JsValueToU16(cx, args.get(0), &text))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert QueryString value to string");
  // The whole set is replaced, including what AddProperty put there, so QueryString has to be
  // assigned before AddProperty is called.
  if (b->properties) b->properties->ops->Release(b->properties);
  // Cleared at once, since both the empty text and a failed parse return with the old set already
  // released.
  b->properties = nullptr;
  if (text.empty()) return true;
  ResultCode rc = PropertiesFromQueryString(ProcessHeap(), text.c_str(), static_cast<ptrdiff_t>(text.size()), &b->properties);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating template properties from Template Context");
  return true;
}

bool Template_SetRootDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TemplateBlock* b = Block(cx, args, true);
  if (!b) return false;
  args.rval().setUndefined();
  JS::RootedValue value(cx, args.get(0));
  // The old roots go first, so any failure below leaves the object on the application root rather
  // than on its previous directories.
  ClearRoots(b);
  if (value.isNullOrUndefined()) return true;
  Moniker* app = nullptr;
  Moniker* script = nullptr;
  Monikers(cx, &app, &script);
  std::vector<std::u16string> names;
  bool list = false;
  // Only an object is a list of directories: a string has a length too.
  if (value.isObject()) {
    JS::RootedObject o(cx, &value.toObject());
    bool has = false;
    // An object without a length is not a list; it is converted to text and taken as one
    // directory.
    if (!JS_HasProperty(cx, o, "length", &has)) return false;
    if (has) {
      list = true;
      uint32_t length = 0;
      if (!JS::GetArrayLength(cx, o, &length))
        return JsFail(cx, ErrorInvalidArgument, u"Error retrieving array length from root directory set");
      // All names are collected before any moniker is made, because reading and converting
      // elements can run script. A failure in this loop then has nothing to free.
      for (uint32_t i = 0; i < length; i++) {
        JS::RootedValue e(cx);
        if (!JS_GetElement(cx, o, i, &e)) return false;
        std::u16string s;
        if (!JsValueToU16(cx, e, &s)) return false;
        names.push_back(s);
      }
    }
  }
  if (!list) {
    std::u16string s;
    if (!JsValueToU16(cx, value, &s))
      return JsFail(cx, ErrorInvalidArgument, u"Error could not convert directory value to string");
    names.push_back(s);
  }
  for (const std::u16string& n : names) {
    Moniker* m = nullptr;
    // Entries of a list resolve relative to the script's directory, while a single directory is
    // resolved without that base.
    ResultCode rc = MonikerJailString(n.data(), static_cast<int32_t>(n.size()), ProcessHeap(), app,
                                      list ? script : nullptr, &m);
    if (Failed(rc)) {
      // All or nothing: one bad directory also drops the roots already made from the earlier
      // names.
      ClearRoots(b);
      return JsFail(cx, rc, list ? u"Error creating root moniker"
                                 : u"Error could not create moniker for template root directory using input string passed");
    }
    // Roots are directories: their text ends in a separator so containment
    // tests compare whole names.
    std::u16string t(m->text);
    // Without the separator, the root /a/b would be a prefix of /a/bc/x as well; with it, /a/b/ is
    // not.
    if (t.empty() || t.back() != '/') {
      t.push_back('/');
      Moniker* d = nullptr;
      if (Succeeded(MonikerFileCreateW(ProcessHeap(), t.c_str(), -1, &d))) {
        MonikerDestroy(m);
        m = d;
      }
    }
    b->roots.push_back(m);
  }
  b->rootsSet = true;
  return true;
}

const JSFunctionSpec kTemplateMethods[] = {
    JS_FN("AddProperty", Template_AddProperty, 2, JSPROP_ENUMERATE),
    JS_FN("AddMacro", Template_AddMacro, 1, JSPROP_ENUMERATE),
    JS_FN("AddData", Template_AddData, 1, JSPROP_ENUMERATE),
    JS_FN("AddDataset", Template_AddDataset, 2, JSPROP_ENUMERATE),
    JS_FN("Execute", Template_Execute, 1, JSPROP_ENUMERATE),
    JS_FN("ExecuteToString", Template_ExecuteToString, 0, JSPROP_ENUMERATE),
    JS_FS_END,
};

// Input, QueryString and RootDirectory can only be assigned: they read as undefined, since the
// block keeps their parsed form and not the script's value. Only DataSource gives back what was
// set.
const JSPropertySpec kTemplateProperties[] = {
    JS_PSGS("DataSource", Template_GetDataSource, Template_SetDataSource, JSPROP_ENUMERATE),
    JS_PSGS("Input", Template_GetUndefined, Template_SetInput, JSPROP_ENUMERATE),
    JS_PSGS("QueryString", Template_GetUndefined, Template_SetQueryString, JSPROP_ENUMERATE),
    JS_PSGS("RootDirectory", Template_GetUndefined, Template_SetRootDirectory, JSPROP_ENUMERATE),
    JS_PS_END,
};

}  // namespace

// Registers the class with the host and then defines the constructor with its members on global. A
// null prototype means that the definition failed.
ResultCode JavascriptTemplateEngineRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kTemplateClass);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kTemplateClass, Template_Construct, 0,
                                          kTemplateProperties, kTemplateMethods, nullptr, nullptr));
  return proto ? ResultOk : ErrorFailure;
}
