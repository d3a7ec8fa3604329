/*
 * Makes an FTP or SFTP file look like a stream over one libcurl handle. Written data gathers in a
 * memory stream and goes out when the stream is flushed, read, asked for its response or closed;
 * reading fetches the file on first use and then serves the kept copy. Deletes, renames and
 * permission changes run as quoted commands in a transfer without a body. The handle, its URL and
 * the two memory streams are shared by all these paths, so options set for one operation have to
 * be cleared or set again before the next.
 */
#include "base/streams/filetransferstream.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <curl/curl.h>

#include "base/curlapi.h"
#include "base/curlhandle.h"
#include "base/streams/forwardstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/strings.h"

namespace {

// Built by placement new and ended by an explicit destructor call in OpClose, because the strings
// need both.
struct FileTransfer : Stream {
  CURL* curl = nullptr;
  // Negative means not set: an SFTP upload then uses 0644 and an FTP upload sends no SITE CHMOD.
  int32_t permissions = -1;
  int32_t connectTimeout = 0;
  int32_t receiveTimeout = 0;
  int32_t sendTimeout = 0;  // kept for the caller only
  // Data written but not yet sent. Non-null means a transfer is due, even when a download is
  // already held.
  Stream* upload = nullptr;
  // The kept response. Non-null means reads need no new transfer.
  Stream* download = nullptr;
  // Backs the pointer ErrorText hands out, which holds until the next such call or the close. The
  // home text below works the same way for HomeDirectory.
  std::u16string errorText;
  std::u16string home;
  // The URL the handle points at: libcurl's effective URL changes only when
  // a transfer runs, so commands read the one set last from here.
  std::string url;
};

// Declared ahead because the address of a table is also the type tag that From, FromKind and
// IsSftp compare.
extern const StreamOps kFtpOps;
extern const StreamOps kSftpOps;

// Checks the tag before the cast, so null or a stream of another kind gives null instead of a
// wrong cast.
FileTransfer* From(Stream* s) {
  return s && (s->ops == &kFtpOps || s->ops == &kSftpOps) ? static_cast<FileTransfer*>(s) : nullptr;
}
FileTransfer* FromKind(Stream* s, const StreamOps* ops) {
  return s && s->ops == ops ? static_cast<FileTransfer*>(s) : nullptr;
}
bool IsSftp(const FileTransfer* f) { return f->ops == &kSftpOps; }

// An SFTP stream takes sftp:// URLs, an FTP one ftp:// and ftps:// ones.
bool SchemeFits(bool sftp, const char* url) {
  return sftp ? StringStartsWithNoCase(url, "sftp://")
              : StringStartsWithNoCase(url, "ftp://") || StringStartsWithNoCase(url, "ftps://");
}


// Clears the pointer as well, so a second call does nothing. The result of the close is dropped.
void CloseStream(Stream** s) {
  if (*s) StreamClose(*s, 0);
  *s = nullptr;
}

// UTF-16 to UTF-8; false for a lone surrogate.
bool U16ToUtf8(const char16_t* text, std::string* out) {
  return Utf16ToUtf8Strict(text, StringLengthW(text), out);
}

bool Utf8ToU16(const char* text, std::u16string* out) { return Utf8ToUtf16Strict(text, strlen(text), out); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into its byte and leaves anything else as it stands. In "a%2Fb" the digits 2 and 15
// give 2 * 16 + 15 = 47, a "/"; a "%" without two hex digits after it, as in "50%", is copied
// unchanged.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Offset of the "/" after the host (the third one), or npos.
size_t PathStart(const std::string& url) {
  size_t at = url.find("://");
  return at == std::string::npos ? at : url.find('/', at + 3);
}

// The directory URL of the path: up to and with the last "/" before the
// path's last component (a trailing "/" belongs to that component).
std::string ParentUrl(const std::string& url) {
  size_t start = PathStart(url);
  if (start == std::string::npos) return url;
  size_t end = url.size();
  if (end > start + 1 && url[end - 1] == '/') end--;
  size_t slash = url.rfind('/', end - 1);
  if (slash == std::string::npos || slash < start) slash = start;
  return url.substr(0, slash + 1);
}

// Quoted SFTP arguments: libcurl reads backslash escapes inside quotes.
std::string QuoteEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Returning anything but the full length makes libcurl abort the transfer. The download stream is
// made when the first data arrives, so an empty file leaves it null and Transfer fills the gap.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<FileTransfer*>(user);
  size_t length = size * count;
  if (length > UINT32_MAX) return 0;
  if (!f->download && Failed(MemoryStreamCreate(f->heap, 1024, &f->download))) return 0;
  return Failed(StreamWriteAll(f->download, data, static_cast<uint32_t>(length))) ? 0 : length;
}

size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<FileTransfer*>(user);
  // Zero means end of data to libcurl, so a forced upload with nothing written creates an empty
  // file.
  if (!f->upload) return 0;
  size_t wanted = size * count;
  if (wanted > UINT32_MAX) wanted = UINT32_MAX;
  uint32_t got = 0;
  // A short upload reported as complete would leave a cut file on the
  // server that looks whole.
  if (Failed(StreamRead(f->upload, buffer, static_cast<uint32_t>(wanted), &got))) return CURL_READFUNC_ABORT;
  return got;
}

bool SetTimeouts(FileTransfer* f) { return CurlSetTimeouts(f->curl, f->connectTimeout, f->receiveTimeout); }

// Frees the list at the end of its scope. libcurl keeps just the pointer it is given, so the
// option must be cleared on the handle before the holder goes away.
struct SlistHolder {
  curl_slist* list = nullptr;
  ~SlistHolder() {
    if (list) gCurl.slist_free_all(list);
  }
  bool Add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so the result is checked before
    // it replaces the list; otherwise the old one would leak.
    curl_slist* next = gCurl.slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The mask keeps the permission bits with setuid, setgid and sticky and drops file type bits:
// 0100644 becomes "644".
std::string Octal(int32_t mode) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%o", static_cast<unsigned>(mode) & 07777u);
  return buffer;
}

bool Clean(const std::string& text) { return CurlTextIsClean(text.data(), text.size()); }

// The last component of the command path: what a post-transfer command
// names, libcurl having changed into the file's directory for the transfer.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs one transfer for the current URL: an upload when data is pending or the flag asks for it,
// else a download or listing. On success the download stream is set, rewound and ready to read. An
// error before the perform call leaves pending data in place; after it the data is gone, whatever
// the outcome.
ResultCode Transfer(FileTransfer* f, uint32_t flags) {
  CURL* c = f->curl;
  CloseStream(&f->download);
  bool upload = f->upload || (flags & FileTransferFlushUpload);
  SlistHolder post;
  if (upload) {
    uint64_t size = 0;
    if (f->upload && Failed(StreamGetSize(f->upload, &size))) return ErrorFailure;
    if (!CurlSet(c, CURLOPT_UPLOAD, 1L) || !CurlSet(c, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L) ||
        gCurl.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)) != CURLE_OK)
      return ErrorFailure;
    // SFTP can name the mode when the file is created. FTP cannot, so there the mode is set by a
    // command sent after the upload.
    if (IsSftp(f)) {
      if (!CurlSet(c, CURLOPT_NEW_FILE_PERMS, f->permissions >= 0 ? f->permissions : 0644L)) return ErrorFailure;
    } else if (f->permissions >= 0) {
      std::string path;
      // No login directory is passed, because just the last component of the path is used.
      ResultCode rc = FileTransferCommandPath(false, f->url.c_str(), nullptr, &path);
      if (Failed(rc)) return rc;
      if (!post.Add("SITE CHMOD " + Octal(f->permissions) + " " + BaseName(path))) return ErrorOutOfMemory;
    }
    if (f->upload) {
      // Writing left the position at the end; without the rewind ReadCallback would find nothing
      // to send.
      ResultCode rc = StreamSeek(f->upload, 0, StreamSeekBegin);
      if (Failed(rc)) return rc;
    }
  }
  // Left on, a download or listing of a missing directory would make it.
  if (!upload && !CurlSet(c, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L)) return ErrorFailure;
  if (!IsSftp(f)) {
    // A URL ending in "/" names a directory, and LIST -a asks the server to include dot entries.
    // In the other cases null removes the command an earlier listing left on the handle.
    bool directory = !f->url.empty() && f->url.back() == '/';
    if (!CurlSet(c, CURLOPT_CUSTOMREQUEST, directory && !upload ? "LIST -a" : nullptr)) return ErrorFailure;
  }
  if (!SetTimeouts(f) || gCurl.easy_setopt(c, CURLOPT_POSTQUOTE, post.list) != CURLE_OK) return ErrorFailure;
  CURLcode code = gCurl.easy_perform(c);
  // The list is freed when this function returns, so the handle must not keep pointing at it.
  gCurl.easy_setopt(c, CURLOPT_POSTQUOTE, static_cast<curl_slist*>(nullptr));
  // Dropped after a failure too, so that OpClose does not send the same data a second time.
  CloseStream(&f->upload);
  if (code != CURLE_OK) {
    CloseStream(&f->download);
    return ErrorCurl(code);
  }
  // When no data came, an empty stream stands in for the response. With a null pointer the next
  // read would start the transfer again.
  if (f->download) return StreamSeek(f->download, 0, StreamSeekBegin);
  return NullStreamCreate(f->heap, &f->download);
}

// Runs commands (before the transfer, or after it: post) with the handle on
// the directory of the URL and no body, then points it back.
ResultCode RunCommands(FileTransfer* f, SlistHolder* commands, bool post) {
  CURL* c = f->curl;
  std::string parent = ParentUrl(f->url);
  CURLoption option = post ? CURLOPT_POSTQUOTE : CURLOPT_QUOTE;
  bool ok = CurlSet(c, CURLOPT_URL, parent.c_str()) && CurlSet(c, CURLOPT_UPLOAD, 0L) &&
            CurlSet(c, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L) &&
            gCurl.easy_setopt(c, option, commands->list) == CURLE_OK && CurlSet(c, CURLOPT_NOBODY, 1L) &&
            (IsSftp(f) || CurlSet(c, CURLOPT_CUSTOMREQUEST, nullptr)) && SetTimeouts(f);
  // The OK value is a filler for the case where setup failed; that case is reported first, below.
  CURLcode code = ok ? gCurl.easy_perform(c) : CURLE_OK;
  gCurl.easy_setopt(c, option, static_cast<curl_slist*>(nullptr));
  CurlSet(c, CURLOPT_NOBODY, 0L);
  // Done after a failure as well, since later transfers do not set the URL again and would
  // otherwise work on the parent directory.
  bool back = CurlSet(c, CURLOPT_URL, f->url.c_str());
  if (!ok) return ErrorFailure;
  if (code != CURLE_OK) return ErrorCurl(code);
  return back ? ResultOk : ErrorUnexpected;
}

// The text belongs to the handle. It is null when libcurl knows no login directory, for instance
// before the first connection.
const char* EntryPath(FileTransfer* f) {
  char* entry = nullptr;
  if (gCurl.easy_getinfo(f->curl, CURLINFO_FTP_ENTRY_PATH, &entry) != CURLE_OK) return nullptr;
  return entry;
}

// SFTP passes no login directory, as its paths come out absolute or are left for the server to
// resolve.
ResultCode PathOf(FileTransfer* f, std::string* path) {
  return FileTransferCommandPath(IsSftp(f), f->url.c_str(), IsSftp(f) ? nullptr : EntryPath(f), path);
}

// ---- operations -----------------------------------------------------------

ResultCode Source(Stream* s, Stream** source) {
  FileTransfer* f = From(s);
  if (!f) return ErrorInvalidArgument;
  if (!f->download || f->upload) {
    ResultCode rc = Transfer(f, 0);
    if (Failed(rc)) return rc;
  }
  *source = f->download;
  return ResultOk;
}

using Fetched = StreamFromSource<Source>;

// Gathers the data in memory without contacting the server, so network errors show up later, at
// the flush, read or close that sends it.
ResultCode OpWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  *written = 0;
  FileTransfer* f = From(s);
  if (!f) return ErrorInvalidArgument;
  if (!f->upload) {
    ResultCode rc = MemoryStreamCreate(f->heap, 1024, &f->upload);
    if (Failed(rc)) return rc;
  }
  return StreamWrite(f->upload, buffer, length, written);
}

// Runs a transfer even when nothing was written: without the upload flag that is a fresh download,
// which replaces the one held.
ResultCode OpFlush(Stream* s, uint32_t flags) {
  FileTransfer* f = From(s);
  return f ? Transfer(f, flags) : ErrorInvalidArgument;
}

// The answer turns to no once a response is held, and back to yes when SetUrl or TakeResponse lets
// go of it.
ResultCode OpCanWrite(Stream* s) {
  FileTransfer* f = From(s);
  if (!f) return ErrorInvalidArgument;
  return f->download ? ResultFalse : ResultOk;
}

// Sends what is still pending, then frees everything whatever the result. A caller that needs to
// know whether an upload arrived must look at this result or flush before closing.
ResultCode OpClose(Stream* s, uint32_t) {
  FileTransfer* f = From(s);
  if (!f) return ErrorInvalidArgument;
  ResultCode rc = f->upload ? Transfer(f, 0) : ResultOk;
  // Needed after Transfer too, because its early error returns leave the upload stream open.
  CloseStream(&f->upload);
  CloseStream(&f->download);
  if (f->curl) gCurl.easy_cleanup(f->curl);
  // Read before the destructor runs, as the object must not be touched after it.
  Heap* heap = f->heap;
  f->~FileTransfer();
  MemoryFree(heap, 0, f);
  return Failed(rc) ? rc : ResultOk;
}

// Holds the same slots as the SFTP table below, yet the two must stay separate objects: their
// addresses tell the kinds apart.
const StreamOps kFtpOps = {
    Fetched::Read, OpWrite, Fetched::Seek, Fetched::GetSize, Fetched::GetPosition, nullptr, OpFlush,
    StreamSlotZero, OpCanWrite, nullptr,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const StreamOps kSftpOps = {
    Fetched::Read, OpWrite, Fetched::Seek, Fetched::GetSize, Fetched::GetPosition, nullptr, OpFlush,
    StreamSlotZero, OpCanWrite, nullptr,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// An empty variable counts as unset. With HOME at /home/u and no override the result is
// /home/u/.ssh/known_hosts.
std::string KnownHostsFile() {
  const char* named = getenv("ZORVO_SSH_KNOWNHOSTS");
  if (named && *named) return named;
  const char* home = getenv("HOME");
  // No home: a name that cannot exist, so every host is refused.
  return std::string(home && *home ? home : "/nonexistent") + "/.ssh/known_hosts";
}

// Checks the texts before anything is allocated. A null URL is allowed; one can be set later
// through SetUrl.
ResultCode Create(const StreamOps* ops, const char* url, Heap* heap, const char* user, const char* password,
                  Stream** stream) {
  *stream = nullptr;
  bool sftp = ops == &kSftpOps;
  if (url) {
    if (!SchemeFits(sftp, url) || !CurlTextIsClean(url, strlen(url))) return ErrorInvalidArgument;
  }
  if ((user && !CurlTextIsClean(user, strlen(user))) || (password && !CurlTextIsClean(password, strlen(password))))
    return ErrorInvalidArgument;
  CURL* curl = nullptr;
  ResultCode rc = CurlHandleCreate(sftp ? CurlProtocolsSftp : CurlProtocolsFtp, &curl);
  if (Failed(rc)) return rc;
  void* memory = MemoryAlloc(heap, 0, sizeof(FileTransfer));
  if (!memory) {
    // No object owns the handle yet, so it is released here directly.
    gCurl.easy_cleanup(curl);
    return ErrorOutOfMemory;
  }
  auto* f = new (memory) FileTransfer();
  f->ops = ops;
  f->heap = heap;
  f->curl = curl;
  if (url) f->url = url;
  bool ok = (!url || CurlSet(curl, CURLOPT_URL, url)) && (sftp || CurlSet(curl, CURLOPT_SSL_VERIFYPEER, 1L)) &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEDATA, f) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_READFUNCTION, ReadCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_READDATA, f) == CURLE_OK;
  // A password is handed to libcurl just when there is a user name too.
  if (ok && user) {
    ok = CurlSet(curl, CURLOPT_USERNAME, user) && (!password || CurlSet(curl, CURLOPT_PASSWORD, password));
  }
  if (ok && sftp) {
    // Without a known-hosts file libcurl takes any host key.
    std::string known = KnownHostsFile();
    // With a password the login uses password or keyboard-interactive; without one it uses a
    // public key.
    long auth = password ? static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD)
                         : static_cast<long>(CURLSSH_AUTH_PUBLICKEY);
    ok = CurlSet(curl, CURLOPT_SSH_KNOWNHOSTS, known.c_str()) && CurlSet(curl, CURLOPT_SSH_AUTH_TYPES, auth);
  }
  if (!ok) {
    // Releases the handle and the object together. Nothing has been written yet, so this close
    // starts no transfer.
    OpClose(f, 0);
    return ErrorFailure;
  }
  *stream = f;
  return ResultOk;
}

ResultCode CreateW(const StreamOps* ops, Heap* heap, const char16_t* url, const char16_t* user,
                   const char16_t* password, Stream** stream) {
  *stream = nullptr;
  std::string u, n, p;
  if ((url && !U16ToUtf8(url, &u)) || (user && !U16ToUtf8(user, &n)) || (password && !U16ToUtf8(password, &p)))
    return ErrorFailure;
  // Null stays null instead of becoming an empty string, since Create treats a missing user or
  // password differently from an empty one.
  return Create(ops, url ? u.c_str() : nullptr, heap, user ? n.c_str() : nullptr, password ? p.c_str() : nullptr,
                stream);
}

// Pending data is discarded here, not sent, so a caller that wants it on the old URL must flush
// first. A rejected URL returns before the streams are closed and changes nothing.
ResultCode SetUrl(FileTransfer* f, const char16_t* url) {
  std::string narrow;
  if (!url || !U16ToUtf8(url, &narrow)) return ErrorFailure;
  if (!SchemeFits(IsSftp(f), narrow.c_str()) || !Clean(narrow)) return ErrorInvalidArgument;
  CloseStream(&f->download);
  CloseStream(&f->upload);
  if (!CurlSet(f->curl, CURLOPT_URL, narrow.c_str()) || !CurlSet(f->curl, CURLOPT_UPLOAD, 0L)) return ErrorUnexpected;
  f->url = std::move(narrow);
  return ResultOk;
}

// Hands the response over: the caller must close it, and the stream forgets it. A pending upload
// is sent first and answered with an empty stream.
ResultCode TakeResponse(FileTransfer* f, Stream** response) {
  *response = nullptr;
  if (f->upload) {
    ResultCode rc = Transfer(f, 0);
    if (Failed(rc)) return rc;
    CloseStream(&f->download);
    return NullStreamCreate(f->heap, response);
  }
  if (!f->download) {
    ResultCode rc = Transfer(f, 0);
    if (Failed(rc)) return rc;
  }
  *response = f->download;
  f->download = nullptr;
  return *response ? ResultOk : NullStreamCreate(f->heap, response);
}

ResultCode HomeDirectory(FileTransfer* f, const char16_t** directory) {
  *directory = nullptr;
  CURL* c = f->curl;
  // Makes libcurl connect and log in without a transfer, which is enough to learn the login
  // directory. It is switched off again before the result is looked at, so a failure does not
  // leave it on.
  if (!CurlSet(c, CURLOPT_CONNECT_ONLY, 1L) || !SetTimeouts(f)) return ErrorFailure;
  CURLcode code = gCurl.easy_perform(c);
  CurlSet(c, CURLOPT_CONNECT_ONLY, 0L);
  if (code != CURLE_OK) return ErrorCurl(code);
  const char* entry = EntryPath(f);
  if (!entry) {
    // A server that reports no directory is taken to start at the root.
    f->home = u"/";
  } else if (!Utf8ToU16(entry, &f->home)) {
    return ErrorFailure;
  }
  *directory = f->home.c_str();
  return ResultOk;
}

// Needs a URL with a path, and works out both names before it sends anything.
ResultCode Move(FileTransfer* f, const char16_t* newName) {
  std::string path, name;
  ResultCode rc = PathOf(f, &path);
  if (Failed(rc)) return rc;
  if (!newName || !U16ToUtf8(newName, &name)) return ErrorFailure;
  if (!Clean(name)) return ErrorInvalidArgument;
  SlistHolder commands;
  bool ok;
  if (IsSftp(f)) {
    // The quotes keep a name with spaces as one argument.
    ok = commands.Add("rename \"" + QuoteEscape(path) + "\" \"" + QuoteEscape(name) + "\"");
  } else {
    // The new name is relative to the login directory, as the path is.
    const char* entry = EntryPath(f);
    // With the login directory /home/u, "b.txt" becomes /home/u/b.txt, while "/x" is kept as
    // given.
    if (entry && *entry && !name.empty() && name[0] != '/') {
      std::string base(entry);
      name = (base.back() == '/' ? base : base + "/") + name;
    }
    // FTP renames in two steps, and RNTO has to follow its RNFR directly, so both go into one
    // list.
    ok = commands.Add("RNFR " + path) && commands.Add("RNTO " + name);
  }
  return ok ? RunCommands(f, &commands, false) : ErrorOutOfMemory;
}

// The one command that build makes of the stream's path, run on its own
// (post: after the transfer, as RunCommands takes it).
template <typename Build>
ResultCode RunOnPath(Stream* stream, const StreamOps* ops, bool post, Build build) {
  FileTransfer* f = FromKind(stream, ops);
  if (!f) return ErrorInvalidArgument;
  std::string path;
  ResultCode rc = PathOf(f, &path);
  if (Failed(rc)) return rc;
  SlistHolder commands;
  if (!commands.Add(build(path))) return ErrorOutOfMemory;
  return RunCommands(f, &commands, post);
}

ResultCode ErrorText(FileTransfer* f, ResultCode result, const char16_t** text) {
  // The upper 16 bits must match the libcurl error base and the lower 16 hold the CURLcode: base +
  // 7 asks for the text of code 7. This needs a base whose low 16 bits are zero.
  if ((static_cast<uint32_t>(result) & 0xffff0000u) != static_cast<uint32_t>(ErrorCurlBase)) return ErrorInvalidArgument;
  const char* message = gCurl.easy_strerror(static_cast<CURLcode>(static_cast<uint32_t>(result) & 0xffffu));
  if (!Utf8ToU16(message ? message : "", &f->errorText)) return ErrorFailure;
  *text = f->errorText.c_str();
  return ResultOk;
}

}  // namespace

ResultCode FileTransferCommandPath(bool sftp, const char* url, const char* entry, std::string* path) {
  path->clear();
  std::string text(url ? url : "");
  size_t start = PathStart(text);
  // The path must hold at least one character after its first "/", which is what lets the code
  // below look at the first one.
  if (start == std::string::npos || start + 1 >= text.size()) return ErrorUnexpected;
  std::string rest = PercentDecode(text.substr(start + 1));
  // Checked after decoding, because an escape such as %0A turns into a control character just
  // above.
  if (!Clean(rest)) return ErrorInvalidArgument;
  if (sftp) {
    if (rest[0] == '~') {
      *path = rest.size() > 2 ? rest.substr(2) : std::string();
      if (path->empty()) return ErrorUnexpected;
    } else if (rest[0] == '.') {
      *path = rest;
    } else {
      *path = "/" + rest;
    }
    return ResultOk;
  }
  // A reused connection may stand in another directory when the commands
  // run: a relative path is made absolute from the login directory.
  if (rest[0] != '/' && entry && *entry) {
    std::string base(entry);
    *path = (base.back() == '/' ? base : base + "/") + rest;
  } else {
    *path = rest;
  }
  return ResultOk;
}

// This and the next three creators differ in the table they pass, which fixes the protocol, and in
// the text encoding.
ResultCode FtpClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                 Stream** stream) {
  return Create(&kFtpOps, url, heap, user, password, stream);
}
ResultCode SFtpClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream) {
  return Create(&kSftpOps, url, heap, user, password, stream);
}
ResultCode FtpClientStreamCreateW(Heap* heap, const char16_t* url, const char16_t* user, const char16_t* password,
                                  Stream** stream) {
  return CreateW(&kFtpOps, heap, url, user, password, stream);
}
ResultCode SFtpClientStreamCreateW(Heap* heap, const char16_t* url, const char16_t* user,
                                   const char16_t* password, Stream** stream) {
  return CreateW(&kSftpOps, heap, url, user, password, stream);
}
bool FtpClientStreamIs(Stream* stream) { return FromKind(stream, &kFtpOps) != nullptr; }
bool SFtpClientStreamIs(Stream* stream) { return FromKind(stream, &kSftpOps) != nullptr; }

ResultCode FtpClientStreamSetUrlW(Stream* stream, const char16_t* url) {
  FileTransfer* f = FromKind(stream, &kFtpOps);
  return f ? SetUrl(f, url) : ErrorInvalidArgument;
}
ResultCode SFtpClientStreamSetUrlW(Stream* stream, const char16_t* url) {
  FileTransfer* f = FromKind(stream, &kSftpOps);
  return f ? SetUrl(f, url) : ErrorInvalidArgument;
}

ResultCode FtpClientStreamTakeResponse(Stream* stream, Stream** response) {
  FileTransfer* f = FromKind(stream, &kFtpOps);
  if (!f) return ErrorInvalidArgument;
  return TakeResponse(f, response);
}
ResultCode SFtpClientStreamTakeResponse(Stream* stream, Stream** response) {
  FileTransfer* f = FromKind(stream, &kSftpOps);
  if (!f) return ErrorInvalidArgument;
  return TakeResponse(f, response);
}

// Just stores the values. The connect and receive limits reach the handle before the next transfer
// or command, so a change needs no reconnect here. A null object means the caller's stream was of
// the wrong kind.
static ResultCode StoreTimeouts(FileTransfer* f, int32_t connectMs, int32_t receiveMs, int32_t sendMs) {
  if (!f) return ErrorInvalidArgument;
  f->connectTimeout = connectMs;
  f->receiveTimeout = receiveMs;
  f->sendTimeout = sendMs;
  return ResultOk;
}
ResultCode FtpClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs) {
  return StoreTimeouts(FromKind(stream, &kFtpOps), connectMs, receiveMs, sendMs);
}
ResultCode SFtpClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs) {
  return StoreTimeouts(FromKind(stream, &kSftpOps), connectMs, receiveMs, sendMs);
}

// Takes effect at the next upload and works for both kinds. To change a file that is already on
// the server, the SetPermissions functions send a command at once.
ResultCode FileTransferStreamSetUploadPermissions(Stream* stream, int32_t mode) {
  FileTransfer* f = From(stream);
  if (!f) return ErrorInvalidArgument;
  f->permissions = mode;
  return ResultOk;
}

ResultCode FtpClientStreamGetHomeDirectoryW(Stream* stream, const char16_t** directory) {
  FileTransfer* f = FromKind(stream, &kFtpOps);
  if (!f) return ErrorInvalidArgument;
  return HomeDirectory(f, directory);
}
ResultCode SFtpClientStreamGetHomeDirectoryW(Stream* stream, const char16_t** directory) {
  FileTransfer* f = FromKind(stream, &kSftpOps);
  if (!f) return ErrorInvalidArgument;
  return HomeDirectory(f, directory);
}

ResultCode FtpClientStreamSetPermissions(Stream* stream, int32_t mode) {
  return RunOnPath(stream, &kFtpOps, false,
                   [&](const std::string& path) { return "SITE CHMOD " + Octal(mode) + " " + path; });
}

ResultCode FtpClientStreamMoveW(Stream* stream, const char16_t* newName) {
  FileTransfer* f = FromKind(stream, &kFtpOps);
  return f ? Move(f, newName) : ErrorInvalidArgument;
}

ResultCode FtpClientStreamDelete(Stream* stream) {
  return RunOnPath(stream, &kFtpOps, false, [](const std::string& path) { return "DELE " + path; });
}

ResultCode SFtpClientStreamSetPermissions(Stream* stream, int32_t mode) {
  // Runs after the transfer step, unlike the delete and rename commands, which run before it.
  return RunOnPath(stream, &kSftpOps, true, [&](const std::string& path) {
    return "chmod " + Octal(mode) + " \"" + QuoteEscape(path) + "\"";
  });
}

ResultCode SFtpClientStreamMoveW(Stream* stream, const char16_t* newName) {
  FileTransfer* f = FromKind(stream, &kSftpOps);
  return f ? Move(f, newName) : ErrorInvalidArgument;
}

ResultCode SFtpClientStreamDelete(Stream* stream) {
  return RunOnPath(stream, &kSftpOps, false, [](const std::string& path) {
    return std::string(path.back() == '/' ? "rmdir" : "rm") + " \"" + QuoteEscape(path) + "\"";
  });
}

// The stream must be a live FTP one even though the text depends on the result code alone, because
// it stores the converted string.
ResultCode FtpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text) {
  if (!text) return ErrorInvalidArgument;
  *text = nullptr;
  FileTransfer* f = FromKind(stream, &kFtpOps);
  return f ? ErrorText(f, result, text) : ErrorInvalidArgument;
}
ResultCode SFtpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text) {
  if (!text) return ErrorInvalidArgument;
  *text = nullptr;
  FileTransfer* f = FromKind(stream, &kSftpOps);
  return f ? ErrorText(f, result, text) : ErrorInvalidArgument;
}
