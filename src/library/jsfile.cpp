/*
 * Gives scripts the File and Dir objects, whose paths are confined to the application root of the
 * running request. A member turns its argument into text, fetches the request's root and script
 * directory with RequestMonikers, resolves the text against them through the jail, and hands the
 * resulting native path to the file system layer. Copy, Compare, Delete and Dir.Listing pass a
 * path through FileSplitPattern, which lets the last component be a wildcard pattern. Failures
 * become script exceptions with the member's own message, chosen by result code where a table or
 * switch exists. Open and OpenTemporaryFile wrap their stream in a script object that takes it
 * over.
 */
#include "library/jsfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/PropertySpec.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/filesystem.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/filestream.h"
#include "host/jsstream.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

namespace {

// A moniker this function made, destroyed on every road.
struct MonikerRef {
  // Public so that its address can be passed to calls that fill the pointer or take the moniker
  // over. Whatever is still here at the end of the scope gets destroyed.
  Moniker* m = nullptr;
  MonikerRef() = default;
  // Two holders of one pointer would destroy the moniker twice.
  MonikerRef(const MonikerRef&) = delete;
  MonikerRef& operator=(const MonikerRef&) = delete;
  ~MonikerRef() {
    if (m) MonikerDestroy(m);
  }
  Moniker* release() {
    Moniker* r = m;
    m = nullptr;
    return r;
  }
};

// Returns an empty string for a null moniker, a failed call or a missing text, so callers test for
// empty in place of a result code. The text is copied and stays usable after the moniker is
// destroyed.
std::u16string NativeText(const Moniker* m) {
  const char16_t* text = nullptr;
  if (!m || MonikerNativePathW(&text, m) < 0 || !text) return std::u16string();
  return text;
}

// Scripts may write either slash, so text that comes from a script is tested for both. Native
// paths are tested for '/' alone.
bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The two monikers of the running request (borrowed). False with an error
// raised under the member's own messages.
bool RequestMonikers(JSContext* cx, const char16_t* rootMessage, const char16_t* baseMessage, Moniker** root,
                     Moniker** base) {
  *root = nullptr;
  *base = nullptr;
  // With no request running there is no root to confine paths to, so the member fails before it
  // touches a file.
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block) return JsFail(cx, ErrorUnexpected, rootMessage);
  ResultCode rc = block->getApplicationRoot(cx, block, root);
  if (Failed(rc)) return JsFail(cx, rc, rootMessage);
  rc = block->getScriptDirectory(cx, block, base);
  if (Failed(rc)) return JsFail(cx, rc, baseMessage);
  return true;
}

// On success the caller owns *out, which is why it is received in a MonikerRef. Relative text is
// resolved from base, and root is the limit it may not leave.
ResultCode JailText(const std::u16string& text, const Moniker* root, const Moniker* base, Moniker** out) {
  return MonikerJailString(text.data(), static_cast<int32_t>(text.size()), ProcessHeap(), root, base, out);
}

// Success promises a text that is not empty: a moniker without a native path is turned into
// ErrorUnexpected. Callers rely on this when they look at the last character of the result.
ResultCode JailNative(const std::u16string& text, const Moniker* root, const Moniker* base,
                      std::u16string* native) {
  MonikerRef m;
  ResultCode rc = JailText(text, root, base, &m.m);
  if (Failed(rc)) return rc;
  *native = NativeText(m.m);
  return native->empty() ? ErrorUnexpected : ResultOk;
}

// True when the real path of an existing entry lies in the root. The name
// itself was appended without the jail, so only here can a link that is
// named like a pattern be caught leading out.
bool ExistingEntryInRoot(const std::string& path, const Moniker* root) {
  // Without a root there is no limit to hold the path to.
  if (!root) return true;
  std::string rootPath;
  if (MonikerNativePathUtf8(&rootPath, root) < 0) return false;
  // realpath follows the links in the path and allocates its answer, which is freed as soon as it
  // has been copied.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return false;  // a dangling link may be made to lead anywhere
  std::string resolved = real;
  free(real);
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
  // Each absolute path lies below "/", but the test further down would look for a '/' at index 1
  // and refuse "/etc".
  if (rootPath == "/") return true;
  // The character after the prefix must be a '/' or the end. With the root "/srv/app",
  // "/srv/app/x" passes, while "/srv/application" shares the prefix and fails on the 'l' that
  // follows it.
  return resolved.compare(0, rootPath.size(), rootPath) == 0 &&
         (resolved.size() == rootPath.size() || resolved[rootPath.size()] == '/');
}

// Text of a script argument: false with the member's message raised when
// it does not convert or (required) is empty.
bool ArgText(JSContext* cx, JS::HandleValue value, std::u16string* out, const char16_t* convertMessage,
             const char16_t* emptyMessage) {
  if (!JsValueToU16(cx, value, out)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, convertMessage);
  }
  // A null emptyMessage means that the member accepts empty text.
  if (emptyMessage && out->empty()) return JsFail(cx, ErrorInvalidArgument, emptyMessage);
  return true;
}

// Flags argument at index i (default when absent): an integer 0..3.
bool ArgFlags(JSContext* cx, const JS::CallArgs& args, unsigned i, uint32_t fallback, const char16_t* message,
              uint32_t* flags) {
  *flags = fallback;
  if (args.length() <= i || args[i].isUndefined()) return true;
  JS::HandleValue v = args[i];
  // No conversion is made, so the string "1" and null are refused as flags.
  if (!v.isNumber()) return JsFail(cx, ErrorInvalidArgument, message);
  double d = v.toNumber();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // 2.5 is in range and fails the floor test.
  if (!(d >= 0 && d <= 3) || std::floor(d) != d) return JsFail(cx, ErrorInvalidArgument, message);
  *flags = static_cast<uint32_t>(d);
  return true;
}

// ---- File.Open and File.OpenTemporaryFile --------------------------------

struct OpenMode {
  // The accepted spellings in lower case, as FindMode compares them; unused places are null.
  const char16_t* names[3];
  uint32_t access;
  uint32_t disposition;
  // Moves the position to the end once after opening. It does not make later writes seek again.
  bool append;
  // Puts the text layer over the file stream. The encoding argument counts in these modes alone.
  bool text;
};

// The letter sets what happens to the file: r needs an existing one, w starts it anew, a opens it
// or creates it. A plus gives both reading and writing, and b leaves out the text layer. A
// spelling that is not listed is an error, even with the same letters in another order, such as
// "br".
const OpenMode kOpenModes[] = {
    {{u"r", u"rt", nullptr}, FileAccessRead, FileOpenExisting, false, true},
    {{u"rb", nullptr, nullptr}, FileAccessRead, FileOpenExisting, false, false},
    {{u"r+", u"rt+", u"r+t"}, FileAccessReadWrite, FileOpenExisting, false, true},
    {{u"r+b", u"rb+", nullptr}, FileAccessReadWrite, FileOpenExisting, false, false},
    {{u"w", u"wt", nullptr}, FileAccessWrite, FileCreateAlways, false, true},
    {{u"wb", nullptr, nullptr}, FileAccessWrite, FileCreateAlways, false, false},
    {{u"w+", u"wt+", u"w+t"}, FileAccessReadWrite, FileCreateAlways, false, true},
    {{u"w+b", u"wb+", nullptr}, FileAccessReadWrite, FileCreateAlways, false, false},
    {{u"a", u"at", nullptr}, FileAccessWrite, FileOpenAlways, true, true},
    {{u"ab", nullptr, nullptr}, FileAccessWrite, FileOpenAlways, true, false},
    {{u"a+", u"a+t", u"at+"}, FileAccessReadWrite, FileOpenAlways, true, true},
    {{u"a+b", u"ab+", nullptr}, FileAccessReadWrite, FileOpenAlways, true, false},
};

const OpenMode* FindMode(const std::u16string& text) {
  std::u16string lower;
  // Lowers the ASCII letters, so "RB+" finds the "rb+" row. Other characters stay as they are and
  // match nothing.
  for (char16_t c : text) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  for (const OpenMode& mode : kOpenModes) {
    for (const char16_t* name : mode.names) {
      if (name && lower == name) return &mode;
    }
  }
  // Empty text ends up here as well, so an empty mode is an error and does not fall back to "r".
  return nullptr;
}

bool File_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1 || args[0].isUndefined() || args[0].isNull())
    return JsFail(cx, ErrorInvalidArgument, u"Error file path not specified");
  std::u16string path;
  if (!ArgText(cx, args[0], &path, u"Error file path was not a valid string", u"Error file path not specified"))
    return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error retrieving app moniker", u"Error retrieving script moniker", &root, &base))
    return false;
  MonikerRef file;
  ResultCode rc = JailText(path, root, base, &file.m);
  // Leaving the root gets a message of its own, apart from a path that could not be resolved.
  if (rc == ErrorAccessDenied) return JsFail(cx, rc, u"Error accessing file outside application root");
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating file moniker from string");

  std::u16string modeText = u"r";
  // Undefined keeps the default "r". Null is not treated as missing: it becomes the text "null"
  // and is refused by FindMode.
  if (args.length() > 1 && !args[1].isUndefined()) {
    if (!ArgText(cx, args[1], &modeText, u"Error converting mode argument to string", nullptr)) return false;
  }
  const OpenMode* mode = FindMode(modeText);
  if (!mode) return JsFail(cx, ErrorInvalidArgument, u"Error invalid mode argument");
  std::string charset;
  bool hasCharset = false;
  // For a binary mode the encoding is not even converted, so a bad value there raises nothing.
  if (mode->text && args.length() > 2 && !args[2].isUndefined() && !args[2].isNull()) {
    std::u16string encoding;
    if (!ArgText(cx, args[2], &encoding, u"Error converting encoding argument to string", nullptr)) return false;
    charset = JsUtf16ToUtf8(encoding.data(), encoding.size());
    // An empty encoding counts as none given, and the text layer then gets a null charset.
    hasCharset = !charset.empty();
  }

  std::u16string native = NativeText(file.m);
  if (native.empty()) return JsFail(cx, ErrorUnexpected, u"Error retrieving file native path");
  // Closes the file on the failure returns below, up to the point where release() passes the
  // stream on.
  StreamHolder stream;
  rc = FileStreamCreateFromPathW(ProcessHeap(), native.c_str(), mode->access, mode->disposition, stream.out());
  if (Failed(rc)) return JsFail(cx, rc, u"Error opening file {0}", "S", native.c_str());
  // Appends go after what the file held when it was opened; writes that
  // others make later are not chased.
  if (mode->append) {
    rc = StreamSeek(stream.get(), 0, StreamSeekEnd);
    if (Failed(rc)) return JsFail(cx, rc, u"Error seeking to end of file for append mode");
  }
  JS::RootedObject obj(cx);
  Stream* s = stream.release();
  if (mode->text) {
    // Keeps a plain pointer to the file stream, because the wrap call takes s over and the append
    // step still has to move the file's position.
    Stream* fileStream = s;
    rc = JavascriptTextStreamWrap(cx, &s, &file.m, hasCharset ? charset.c_str() : nullptr, &obj);
    file.m = nullptr;  // taken over in every case
    // Looking for the text's encoding reads the file from its start; an
    // append still begins at the end. Nothing has been read ahead yet, so
    // the file stream under the text layer can simply be moved again.
    if (rc == ResultOk && mode->append && mode->access != FileAccessWrite) {
      // Not needed for write-only modes, which cannot read the file to find its encoding and so
      // keep the position set before wrapping.
      rc = StreamSeek(fileStream, 0, StreamSeekEnd);
      if (Failed(rc)) return JsFail(cx, rc, u"Error seeking to end of file for append mode");
    }
  } else {
    rc = JavascriptStreamWrap(true, nullptr, cx, &s, true, &file.m, &obj);
    // A stream still in s was not taken over by the wrap call, so this function has to close it.
    if (s) StreamClose(s, 0);
  }
  // No message is raised here, so the wrap calls must have left an exception pending when they
  // fail.
  if (Failed(rc)) return false;
  args.rval().setObject(*obj);
  return true;
}

bool File_OpenTemporaryFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string prefix;
  // Without a prefix no path comes from the script. The jail is skipped and the create call
  // chooses the place by itself.
  bool hasPrefix = args.length() > 0 && !args[0].isUndefined();
  if (hasPrefix) {
    if (!ArgText(cx, args[0], &prefix, u"Error converting argument to string",
                 u"Error file prefix was not a valid string"))
      return false;
    Moniker* root;
    Moniker* base;
    if (!RequestMonikers(cx, u"Error retrieving app moniker", u"Error retrieving script moniker", &root, &base))
      return false;
    MonikerRef jailed;
    ResultCode rc = JailText(prefix, root, base, &jailed.m);
    if (rc == ErrorAccessDenied) return JsFail(cx, rc, u"Error accessing file outside application root");
    if (Failed(rc)) return JsFail(cx, rc, u"Error creating file moniker from string");
    // Replaces the script's text with the jailed native path, so the name of the new file grows
    // from a path inside the root.
    prefix = NativeText(jailed.m);
    if (prefix.empty()) return JsFail(cx, ErrorUnexpected, u"Error retrieving native path from file moniker");
  }
  char16_t* made = nullptr;
  StreamHolder stream;
  ResultCode rc = TempFileStreamCreate(&made, hasPrefix ? prefix.c_str() : nullptr, ProcessHeap(), stream.out());
  if (Failed(rc)) return JsFail(cx, rc, u"Error opening temporary file");
  std::u16string name = made;
  // The name was allocated on the process heap. It is copied and freed at once, so the returns
  // below need not think of it.
  MemoryFree(ProcessHeap(), 0, made);
  MonikerRef path;
  // The name was made by the create call and not by the script, so it becomes a moniker directly,
  // without the jail.
  rc = MonikerFileCreateW(ProcessHeap(), name.data(), static_cast<int32_t>(name.size()), &path.m);
  if (Failed(rc)) return JsFail(cx, rc, u"Error opening file {0}", "S", name.c_str());
  JS::RootedObject obj(cx);
  Stream* s = stream.release();
  rc = JavascriptStreamWrap(true, nullptr, cx, &s, true, &path.m, &obj);
  if (s) StreamClose(s, 0);
  if (Failed(rc)) return false;
  JS::RootedString text(cx, JsNewString(cx, name));
  if (!text) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error creating JSString from FilePathNative");
  }
  // The script has no other way to learn which name was chosen. The property holds the native path
  // and cannot be changed.
  if (!JS_DefineProperty(cx, obj, "FileName", text, JsPropEnumReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error setting FileName property on temporary filestreamobject");
  }
  args.rval().setObject(*obj);
  return true;
}

// ---- single-path members ---------------------------------------------------

// The messages a member that takes one jailed path uses.
struct PathMessages {
  // One message for each stage of OnePath: too few arguments, a path the jail did not accept, and
  // a moniker without a native path.
  const char16_t* count;
  const char16_t* jail;
  const char16_t* native;
};

// The jailed native path of the first argument. False with an error raised.
bool OnePath(JSContext* cx, const JS::CallArgs& args, const PathMessages& messages, std::u16string* native,
             MonikerRef* moniker = nullptr) {
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, messages.count);
  std::u16string text;
  if (!ArgText(cx, args[0], &text, u"Error converting filename argument to string",
               u"Error empty string passed as argument"))
    return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  MonikerRef local;
  // A caller that needs the moniker for further calls, as File.Stat does, passes its own holder.
  // Otherwise the local one destroys it on return, and native stays valid as a copy.
  MonikerRef* m = moniker ? moniker : &local;
  ResultCode rc = JailText(text, root, base, &m->m);
  if (Failed(rc)) return JsFail(cx, rc, messages.jail);
  *native = NativeText(m->m);
  if (native->empty()) return JsFail(cx, ErrorUnexpected, messages.native);
  return true;
}

bool File_MakeDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string native;
  if (!OnePath(cx, args,
               {u"incorrect number of arguments passed to File.MakeDirectory",
                u"Error creating jail moniker from given file name and app root",
                u"Error retrieving native file path from directory moniker"},
               &native))
    return false;
  ResultCode rc = FileMakeDirectoryW(native.c_str());
  if (Failed(rc)) return JsFail(cx, rc, u"Error calling FileMakeDirectoryW");
  // Any success code counts as true here, whereas the tests in TestPath tell ResultOk from other
  // success codes.
  args.rval().setBoolean(true);
  return true;
}

// A test answers ResultOk for yes and another success code for no. A failed code means that it
// could not find out and becomes an exception.
typedef ResultCode (*FileTest)(const char16_t* path);

// The shared body of Exists, IsFile and IsDirectory, which differ in the test they pass and in the
// message for a missing argument.
bool TestPath(JSContext* cx, unsigned argc, JS::Value* vp, const char16_t* countMessage, FileTest test) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string native;
  if (!OnePath(cx, args,
               {countMessage, u"Error creating jail moniker from given file name and app root",
                u"Error retrieving native file path from file moniker"},
               &native))
    return false;
  ResultCode rc = test(native.c_str());
  if (Failed(rc)) return JsFail(cx, rc, u"Error checking if file exists");
  args.rval().setBoolean(rc == ResultOk);
  return true;
}

bool File_Exists(JSContext* cx, unsigned argc, JS::Value* vp) {
  return TestPath(cx, argc, vp, u"incorrect number of arguments passed to File.Exists", FileExistsW);
}
bool File_IsFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  return TestPath(cx, argc, vp, u"incorrect number of arguments passed to File.IsFile", FileIsFileW);
}
bool File_IsDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
  return TestPath(cx, argc, vp, u"incorrect number of arguments passed to File.IsDirectory", FileIsDirectoryW);
}

// The instant of a file time (seconds since 1970) as a Date.
JSObject* DateOfSeconds(JSContext* cx, int64_t seconds) {
  // Dates count in milliseconds, so 90 seconds become 90000. TimeClip turns a value beyond the
  // range of a Date into NaN, which gives an invalid Date and not an error.
  return JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(seconds) * 1000.0));
}

// Writes the lowest byte first on any host: 0x01020304 comes out as 04 03 02 01. The cast keeps
// bytes above 0x7f from depending on whether char is signed.
void PutLittleEndian32(uint32_t value, char* out) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Asks the file's moniker for identity, times and size in turn, and builds the result object after
// all three have answered, so a script never gets a partly filled one.
bool File_Stat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string native;
  MonikerRef file;
  if (!OnePath(cx, args,
               {u"incorrect number of arguments passed to File.Stat",
                u"Error creating jail moniker from given file name and app root",
                u"Error creating jail moniker from given file name and app root"},
               &native, &file))
    return false;
  void* block = nullptr;
  uint32_t size = 0;
  ResultCode rc = MonikerFileIdentity(&block, file.m, ProcessHeap(), &size);
  // The block is read as a MonikerFileId below, so it must exist and be large enough. A success
  // code other than ResultOk also ends here and is reported as file not found, since an exception
  // needs a failing code.
  if (rc != ResultOk || !block || size < sizeof(MonikerFileId)) {
    if (block) MemoryFree(ProcessHeap(), 0, block);
    return JsFail(cx, Failed(rc) ? rc : ErrorFileNotFound, u"Error retrieving file unique identifier");
  }
  MonikerFileId id = *static_cast<MonikerFileId*>(block);
  MemoryFree(ProcessHeap(), 0, block);
  // Twelve bytes as scripts have always seen them: the device, then the
  // inode's high and low halves.
  char identity[12];
  // The low 32 bits of the device are kept, while the inode is kept whole in two halves. Inode
  // 0x0000000500000007 gives the bytes 05 00 00 00 07 00 00 00.
  PutLittleEndian32(static_cast<uint32_t>(id.device), identity);
  PutLittleEndian32(static_cast<uint32_t>(id.inode >> 32), identity + 4);
  PutLittleEndian32(static_cast<uint32_t>(id.inode), identity + 8);

  int64_t accessTime = 0, createTime = 0, writeTime = 0;
  rc = MonikerFileTimes(&accessTime, &createTime, &writeTime, file.m);
  if (rc != ResultOk) return JsFail(cx, Failed(rc) ? rc : ErrorFileNotFound, u"Error retrieving file times");
  uint64_t bytes = 0;
  rc = MonikerFileSize(&bytes, file.m);
  if (rc != ResultOk) return JsFail(cx, Failed(rc) ? rc : ErrorFileNotFound, u"Error retrieving file size");

  JS::RootedObject result(cx, JS_NewPlainObject(cx));
  if (!result) return false;
  JS::RootedValue v(cx);
  // The length is passed because the identity usually contains zero bytes, which would end a C
  // string early.
  JSString* idText = JsNewByteString(cx, identity, sizeof identity);
  if (!idText) return false;
  v.setString(idText);
  if (!JS_DefineProperty(cx, result, "Id", v, JSPROP_ENUMERATE)) return false;
  const struct {
    const char* name;
    int64_t seconds;
  } times[] = {{"AccessTime", accessTime}, {"CreateTime", createTime}, {"ModifiedTime", writeTime}};
  for (const auto& t : times) {
    // The new Date is held by a bare pointer, so it goes into the rooted v before anything else
    // can allocate.
    JSObject* date = DateOfSeconds(cx, t.seconds);
    if (!date) return false;
    v.setObject(*date);
    if (!JS_DefineProperty(cx, result, t.name, v, JSPROP_ENUMERATE)) return false;
  }
  // A double holds sizes beyond the 32-bit range, exactly up to 2^53 bytes.
  v.setNumber(static_cast<double>(bytes));
  if (!JS_DefineProperty(cx, result, "Size", v, JSPROP_ENUMERATE)) return false;
  args.rval().setObject(*result);
  return true;
}

// ---- two-path members -------------------------------------------------------

// What a failed copy, compare or rename says, by its code.
struct CodeMessage {
  // The code to match. A table ends with the row whose message is null, so the code of that last
  // row is never compared.
  ResultCode code;
  const char16_t* message;
};

// Raises the message of the first row that matches rc, or otherwise when none does. The exception
// keeps the original code, and the two paths fill {0} and {1}.
bool FailByCode(JSContext* cx, ResultCode rc, const CodeMessage* table, const char16_t* otherwise,
                const std::u16string& first, const std::u16string& second) {
  const char16_t* message = otherwise;
  for (const CodeMessage* row = table; row->message; row++) {
    if (row->code == rc) {
      message = row->message;
      break;
    }
  }
  return JsFail(cx, rc, message, "S;S", first.c_str(), second.c_str());
}

// The two path texts of Copy, Compare and Rename, in order.
bool TwoTexts(JSContext* cx, const JS::CallArgs& args, unsigned minimum, const char16_t* countMessage,
              std::u16string* first, std::u16string* second) {
  // minimum has to be at least 2, because args[1] is read without a further check.
  if (args.length() < minimum) return JsFail(cx, ErrorInvalidArgument, countMessage);
  // The second text is converted only after the first was accepted, so a script sees one error and
  // it is about the earlier argument.
  return ArgText(cx, args[0], first, u"Error converting first argument to string",
                 u"Error empty string passed as first argument") &&
         ArgText(cx, args[1], second, u"Error converting second argument to string",
                 u"Error empty string passed as second argument");
}

bool File_Copy(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string sourceText, destinationText;
  // After this both texts are known not to be empty, which the look at the last character of
  // destinationText below depends on.
  if (!TwoTexts(cx, args, 2, u"incorrect number of arguments passed to File.CopyFile", &sourceText,
                &destinationText))
    return false;
  uint32_t flags;
  // With no third argument a copy is recursive and does not overwrite. A script that passes 2 asks
  // for overwriting and thereby gives up recursion; both need 3.
  if (!ArgFlags(cx, args, 2, FileCopyRecursive, u"Error argument 3 must be an integer (recursive = 1 | overwrite = 2)",
                &flags))
    return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  std::u16string destination, source;
  // The destination is a plain path, so a '*' in it has no pattern meaning. The source may end in
  // a pattern and goes through FileSplitPattern.
  ResultCode rc = JailNative(destinationText, root, base, &destination);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail dest moniker from given file name and app root");
  rc = FileSplitPattern(sourceText, root, base, &source);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail src moniker from given file name and app root");
  // A trailing separator asks for a directory source to go below the
  // destination; only the script's own text may ask for that.
  if (!IsSeparator(destinationText.back())) {
    while (destination.size() > 1 && destination.back() == u'/') destination.pop_back();
  }
  rc = FileCopyW(source.c_str(), static_cast<int32_t>(source.size()), destination.c_str(),
                 static_cast<int32_t>(destination.size()), flags);
  if (Failed(rc)) {
    static const CodeMessage kCopyMessages[] = {
        {ErrorFileNotFound, u"Source file not found copying \"{0}\" to \"{1}\""},
        {ErrorPathNotFound, u"Source path not found copying \"{0}\" to \"{1}\""},
        {ErrorFileExists, u"Destination file(s) exist copying \"{0}\" to \"{1}\""},
        {ErrorAccessDenied, u"Access denied copying \"{0}\" to \"{1}\""},
        {ErrorDirectoryNotEmpty, u"Destination directory exists and is not empty copying \"{0}\" to \"{1}\""},
        {0, nullptr},
    };
    // The messages show the resolved native paths and not the texts the script passed.
    return FailByCode(cx, rc, kCopyMessages, u"Error copying \"{0}\" to destination \"{1}\"", source, destination);
  }
  args.rval().setBoolean(true);
  return true;
}

bool File_Compare(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string firstText, secondText;
  if (!TwoTexts(cx, args, 2, u"incorrect number of arguments passed to File.Compare", &firstText, &secondText))
    return false;
  uint32_t ignored;
  if (!ArgFlags(cx, args, 2, 0, u"Error argument 3 must be an integer (recursive = 1)", &ignored)) return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  std::u16string first, second;
  ResultCode rc = JailNative(secondText, root, base, &second);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail dest moniker from given file name and app root");
  rc = FileSplitPattern(firstText, root, base, &first);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail src moniker from given file name and app root");
  rc = FileCompareW(first.c_str(), second.c_str());
  if (Failed(rc)) {
    // The comparison opens both files itself; which one was missing or
    // refused is told by the system, not by its answer.
    std::string a, b;
    struct stat st;
    // If either path cannot be converted, the code from the comparison itself is kept.
    if (FilePathToUtf8(first.c_str(), -1, &a) >= 0 && FilePathToUtf8(second.c_str(), -1, &b) >= 0) {
      // The second stat is skipped when the first fails, so errno belongs to the file that caused
      // the failure. EACCES means that a directory on the way refused entry; other errors are
      // reported as not found.
      if (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0) {
        rc = errno == EACCES ? ErrorAccessDenied : ErrorFileNotFound;
      } else if (access(a.c_str(), R_OK) != 0 || access(b.c_str(), R_OK) != 0) {
        // Both files exist but at least one cannot be read. If both can, the comparison's own code
        // stands.
        rc = ErrorAccessDenied;
      }
    }
    static const CodeMessage kCompareMessages[] = {
        {ErrorFileNotFound, u"File not found comparing \"{0}\" to \"{1}\""},
        {ErrorPathNotFound, u"File not found comparing \"{0}\" to \"{1}\""},
        {ErrorAccessDenied, u"Access denied comparing \"{0}\" to \"{1}\""},
        {0, nullptr},
    };
    return FailByCode(cx, rc, kCompareMessages, u"Error comparing \"{0}\" to destination \"{1}\"", first, second);
  }
  // Equal files answer ResultOk. Any other success code means that they differ, which is a false
  // and not an exception.
  args.rval().setBoolean(rc == ResultOk);
  return true;
}

// Turns "/a/b//" into "/a/b" but leaves "/" alone, since an empty path would no longer name the
// root directory.
void DropTrailingSeparators(std::u16string* path) {
  while (path->size() > 1 && path->back() == u'/') path->pop_back();
}

bool File_Rename(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string sourceText, destinationText;
  if (!TwoTexts(cx, args, 2, u"incorrect number of arguments passed to File.Rename", &sourceText,
                &destinationText))
    return false;
  uint32_t flags;
  // Starts from 0, so a rename has neither flag unless the script asks for it, unlike copy and
  // delete, which are recursive by default.
  if (!ArgFlags(cx, args, 2, 0, u"Error argument 3 must be an integer (recursive = 1 | overwrite = 2)", &flags))
    return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  std::u16string source, destination;
  // Neither path goes through FileSplitPattern, so a rename moves one entry and treats '*' and '?'
  // as ordinary characters.
  ResultCode rc = JailNative(sourceText, root, base, &source);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail src moniker from given file name and app root");
  rc = JailNative(destinationText, root, base, &destination);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating jail dest moniker from given file name and app root");
  // "dir/" and "dir" have to mean the same entry here. With a trailing slash the system would
  // insist on a directory.
  DropTrailingSeparators(&source);
  DropTrailingSeparators(&destination);
  rc = FileRenameW(source.c_str(), destination.c_str(), flags);
  if (Failed(rc)) {
    static const CodeMessage kRenameMessages[] = {
        {ErrorAccessDenied, u"Access denied renaming \"{0}\" to \"{1}\""},
        {ErrorFileNotFound, u"Source file not found renaming \"{0}\" to \"{1}\""},
        {ErrorPathNotFound, u"Source path not found renaming \"{0}\" to \"{1}\""},
        {ErrorDirectoryNotEmpty, u"Destination directory exists and is not empty renaming \"{0}\" to \"{1}\""},
        {0, nullptr},
    };
    return FailByCode(cx, rc, kRenameMessages, u"Error renaming \"{0}\" to destination \"{1}\"", source,
                      destination);
  }
  args.rval().setBoolean(true);
  return true;
}

bool File_Delete(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"incorrect number of arguments passed to File.Delete");
  std::u16string text;
  if (!ArgText(cx, args[0], &text, u"Error converting filename argument to string",
               u"Error empty string passed as argument"))
    return false;
  uint32_t flags;
  // Recursion is the default, so deleting a directory takes its contents along. A script that
  // wants a full directory to be refused has to pass 0.
  if (!ArgFlags(cx, args, 1, FileDeleteRecursive, u"Error argument 3 must be an integer (recursive = 1 | overwrite = 2)",
                &flags))
    return false;
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  std::u16string native;
  // The last component may be a pattern, so one call can delete several entries.
  ResultCode rc = FileSplitPattern(text, root, base, &native);
  if (Failed(rc)) return JsFail(cx, rc, u"Error calculating file to delete");
  rc = FileDeleteW(native.c_str(), static_cast<int32_t>(native.size()), flags);
  if (Failed(rc)) {
    // These codes are told apart with the path in the message.
    switch (rc) {
      case ErrorAccessDenied: return JsFail(cx, rc, u"Access denied deleting file \"{0}\"", "S", native.c_str());
      case ErrorFileNotFound: return JsFail(cx, rc, u"File not found deleting file \"{0}\"", "S", native.c_str());
      case ErrorPathNotFound: return JsFail(cx, rc, u"Path not found deleting file \"{0}\"", "S", native.c_str());
      case ErrorDirectoryNotEmpty:
        return JsFail(cx, rc, u"Directory not empty deleting file \"{0}\"", "S", native.c_str());
      default: return JsFail(cx, rc, u"Error deleting file");
    }
  }
  // A success code other than ResultOk comes back as false and raises nothing.
  args.rval().setBoolean(rc == ResultOk);
  return true;
}

#define NOT_IMPLEMENTED(name)                                                            \
  bool File_##name(JSContext* cx, unsigned, JS::Value*) {                                \
    return JsFail(cx, ErrorNotImplemented, u"Error File." #name " has not been implemented"); \
  }
NOT_IMPLEMENTED(IsReadable)
NOT_IMPLEMENTED(IsWritable)
NOT_IMPLEMENTED(IsExecutable)
NOT_IMPLEMENTED(FileType)
NOT_IMPLEMENTED(MimeType)
#undef NOT_IMPLEMENTED

// ---- Dir.Listing -------------------------------------------------------------

bool DefineEntry(JSContext* cx, JS::HandleObject array, uint32_t index, const std::u16string& path) {
  // A listed path that ends in '/' is a directory. The slash stays in Path but is kept out of
  // Name.
  bool directory = !path.empty() && path.back() == u'/';
  size_t end = directory ? path.size() - 1 : path.size();
  // The search starts before the trailing slash. For "/docs/img/" end is 9, the slash is found at
  // 5 and start is 6, which gives the name "img".
  size_t slash = path.rfind(u'/', end ? end - 1 : 0);
  size_t start = slash == std::u16string::npos ? 0 : slash + 1;
  // For "/" alone end is 0 and start would be 1, and the length below would turn negative. The
  // name becomes empty instead.
  if (start > end) start = end;
  JS::RootedObject entry(cx, JS_NewPlainObject(cx));
  if (!entry) return false;
  JS::RootedString pathText(cx, JsNewString(cx, path));
  // When pathText failed this stays null as well, so the one test below covers both strings.
  JS::RootedString nameText(cx, pathText ? JsNewString(cx, path.data() + start, static_cast<ptrdiff_t>(end - start))
                                         : nullptr);
  if (!nameText) return false;
  JS::RootedValue v(cx, JS::StringValue(pathText));
  if (!JS_DefineProperty(cx, entry, "Path", v, JSPROP_ENUMERATE)) return false;
  v.setString(nameText);
  if (!JS_DefineProperty(cx, entry, "Name", v, JSPROP_ENUMERATE)) return false;
  v.setBoolean(directory);
  if (!JS_DefineProperty(cx, entry, "Directory", v, JSPROP_ENUMERATE)) return false;
  return JS_DefineElement(cx, array, index, entry, JSPROP_ENUMERATE);
}

bool Dir_Listing(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Moniker* root;
  Moniker* base;
  if (!RequestMonikers(cx, u"Error calling Private->GetAppMoniker", u"Error calling Private->GetMoniker", &root,
                       &base))
    return false;
  std::u16string text;
  if (args.length() > 0 && !args[0].isUndefined()) {
    // Empty text is allowed and lists the script's own directory, the same as a missing argument.
    if (!ArgText(cx, args[0], &text, u"Error allocating directory path", nullptr)) return false;
  }
  uint32_t flags = 0;
  if (args.length() > 1 && !args[1].isUndefined()) {
    int32_t n = 0;
    // Unlike ArgFlags this converts its value and sets no range, so "1" works and larger numbers
    // are passed on as they are.
    if (!JS::ToInt32(cx, args[1], &n)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting flags to number");
    }
    flags = static_cast<uint32_t>(n);
  }
  std::u16string pattern;
  ResultCode rc = FileSplitPattern(text, root, base, &pattern);
  if (Failed(rc)) return JsFail(cx, rc, u"Error Dir.Listing Glob Failed");
  pattern += !pattern.empty() && pattern.back() == u'/' ? u"*" : u"/*";
  char16_t** block = nullptr;
  rc = FileListingW(ProcessHeap(), pattern.c_str(), flags, &block);
  if (Failed(rc)) return JsFail(cx, rc, u"Error Dir.Listing Glob Failed");
  // Frees the listing on every later return, including those in the middle of the loop when a
  // script object cannot be made.
  struct BlockFree {
    char16_t** b;
    ~BlockFree() {
      if (b) MemoryFree(ProcessHeap(), 0, b);
    }
  } owner{block};
  // Paths are shown from the root down, starting at its own final '/'.
  std::u16string rootText = NativeText(root);
  // With the root "/srv/app/" cut is 8, and "/srv/app/a.txt" is shown as "/a.txt". This counts on
  // the root's native text ending in '/'. For the root "/" cut is 0 and paths are shown unchanged.
  size_t cut = rootText.empty() ? 0 : rootText.size() - 1;
  JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
  if (!array) return false;
  uint32_t index = 0;
  // The listing is an array of pointers that ends with a null one.
  for (char16_t** entry = block; entry && *entry; entry++) {
    std::u16string path = *entry;
    // A path that does not start with the root's text is left whole.
    if (cut && path.compare(0, rootText.size(), rootText) == 0) path.erase(0, cut);
    if (!DefineEntry(cx, array, index++, path)) return false;
  }
  args.rval().setObject(*array);
  return true;
}

// The numbers are the lengths that scripts see, not limits: Rename shows 2 but still reads a third
// argument, and OpenTemporaryFile shows 0 but takes a prefix.
const JSFunctionSpec kFileFunctions[] = {
    JS_FN("Open", File_Open, 2, 0),
    JS_FN("OpenTemporaryFile", File_OpenTemporaryFile, 0, 0),
    JS_FN("MakeDirectory", File_MakeDirectory, 1, 0),
    JS_FN("Copy", File_Copy, 3, 0),
    JS_FN("Compare", File_Compare, 3, 0),
    JS_FN("Rename", File_Rename, 2, 0),
    JS_FN("Delete", File_Delete, 1, 0),
    JS_FN("Exists", File_Exists, 1, 0),
    JS_FN("IsFile", File_IsFile, 1, 0),
    JS_FN("IsDirectory", File_IsDirectory, 1, 0),
    JS_FN("Stat", File_Stat, 1, 0),
    JS_FN("IsReadable", File_IsReadable, 1, 0),
    JS_FN("IsWritable", File_IsWritable, 1, 0),
    JS_FN("IsExecutable", File_IsExecutable, 1, 0),
    JS_FN("FileType", File_FileType, 1, 0),
    JS_FN("MimeType", File_MimeType, 1, 0),
    JS_FS_END,
};

const JSFunctionSpec kDirFunctions[] = {
    JS_FN("Listing", Dir_Listing, 1, 0),
    JS_FS_END,
};

// Clears the exception because registration reports failure by its result code, and returns that
// code so that a caller can log and leave in one statement.
ResultCode RegisterFailure(JSContext* cx, const char16_t* message) {
  JS_ClearPendingException(cx);
  LOG(LogError, ErrorUnexpected, u"{0}", "S", message);
  return ErrorUnexpected;
}

}  // namespace

// Resolves a script's path whose last component may hold '*' or '?'. The directory part goes
// through the jail and the pattern is appended afterwards as plain text. On failure *native is not
// to be used.
ResultCode FileSplitPattern(const std::u16string& text, const Moniker* root, const Moniker* base,
                            std::u16string* native) {
  native->clear();
  // Empty text means the script's directory, or the root when there is no base. Its own native
  // text is used if it has one; otherwise "." is resolved through the jail.
  if (text.empty()) {
    *native = NativeText(base ? base : root);
    if (!native->empty()) return ResultOk;
    return JailNative(u".", root, base, native);
  }
  size_t slash = text.find_last_of(u"/\\");
  size_t start = slash == std::u16string::npos ? 0 : slash + 1;
  std::u16string last = text.substr(start);
  // Wildcards count in the last component alone. Text without one there is an ordinary path and
  // goes to the jail whole, which also covers a last component of "..".
  if (last.find_first_of(u"*?") == std::u16string::npos) return JailNative(text, root, base, native);
  std::u16string directory;
  ResultCode rc;
  if (slash == std::u16string::npos) {
    directory = NativeText(base);
    rc = directory.empty() ? JailNative(u".", root, base, &directory) : ResultOk;
  } else {
    rc = JailNative(text.substr(0, start), root, base, &directory);
  }
  if (Failed(rc)) return rc;
  // The directory cannot be empty at this point, so back() is valid. The added slash keeps the
  // pattern from running into the directory's name.
  if (directory.back() != u'/') directory.push_back(u'/');
  // last holds no separator, so it cannot climb out of the directory by its text.
  std::u16string joined = directory + last;
  std::string path;
  rc = FilePathToUtf8(joined.data(), static_cast<int32_t>(joined.size()), &path);
  if (Failed(rc)) return rc;
  struct stat st;
  // An entry may really be named like the pattern. lstat sees a link itself, even one whose target
  // is missing, so such a link also gets checked. When no such entry exists, the pattern is
  // accepted as it is.
  if (lstat(path.c_str(), &st) == 0 && !ExistingEntryInRoot(path, root)) return ErrorAccessDenied;
  *native = std::move(joined);
  return ResultOk;
}

ResultCode JavascriptFileRegister(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject file(cx, JS_NewPlainObject(cx));
  // Each object is attached to the global before it gets its functions, and a failure at any step
  // ends the registration.
  if (!file || !JS_DefineProperty(cx, global, "File", file, JsPropReadOnlyPermanent))
    return RegisterFailure(cx, u"Error creating File object on Global");
  JS::RootedObject dir(cx, JS_NewPlainObject(cx));
  if (!dir || !JS_DefineProperty(cx, global, "Dir", dir, JsPropReadOnlyPermanent))
    return RegisterFailure(cx, u"Error creating Dir object on Global");
  if (!JS_DefineFunctions(cx, file, kFileFunctions))
    return RegisterFailure(cx, u"Error defining functions for File object");
  if (!JS_DefineFunctions(cx, dir, kDirFunctions))
    return RegisterFailure(cx, u"Error defining functions for Dir object");
  // Scripts combine Recursive and Overwrite into the flags argument: 1 | 2 gives 3, the largest
  // value ArgFlags accepts.
  if (!JsDefineInt(cx, file, "Recursive", 1, JsPropReadOnlyPermanent))
    return RegisterFailure(cx, u"Error defining Recursive property on File object");
  if (!JsDefineInt(cx, file, "Overwrite", 2, JsPropReadOnlyPermanent))
    return RegisterFailure(cx, u"Error defining Overwrite property on File object");
  return ResultOk;
}
