/*
 * Gives scripts byte and text streams over C++ Stream objects, and makes the string and UTF-16LE
 * text streams that lie beneath some of them. Slot 0 of a script object holds a StreamBlock with
 * its stream; a native method fetches the block through ThisBlock, works on the stream and turns a
 * failed result code into a script error. A constructor that wraps another object's stream reads
 * it through a guard: a counted one for an object of these classes, a listed one for another
 * provider. Close empties the block, and the finalizer frees it once no guard counts on it. C++
 * code hands streams over through the two Wrap functions and cuts the listed guards with
 * JavascriptStreamRequestEnd when a request ends.
 */
#include "host/jsstream.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/Wrapper.h>
#include <js/PropertySpec.h>
#include <js/String.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/codepage.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/strings.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/forwardstream.h"
#include "base/streams/compressstream.h"
#include "base/streams/duplexstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/streams/referencestream.h"
#include "base/streams/sequencestream.h"
#include "base/streams/textconvertstream.h"
#include "host/jsapiext.h"

// ---- string streams ---------------------------------------------------------

namespace {

// A read-only window over a private copy of a string's bytes, kept in the
// same block (strings move in the engine's heap, so nothing points into one).
struct StringStream : Stream {
  // Byte offset of the next read. A seek may put it beyond size; reads there give nothing.
  uint64_t position;
  // Counted in bytes, so a wide stream over 5 units has size 10.
  uint64_t size;
  uint8_t* data;  // just after the struct, in the same block
};

StringStream* SS(Stream* s) { return static_cast<StringStream*>(s); }

// A read that cannot be filled still succeeds: with size 10, position 8 and length 4 it copies 2
// bytes, moves to 10 and returns ResultFalse. The next read copies 0 and returns ResultFalse
// again. A length of 0 gives ResultOk even at the end.
ResultCode SsRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  StringStream* ss = SS(s);
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge count
  // after a seek beyond the end.
  uint64_t left = ss->position < ss->size ? ss->size - ss->position : 0;
  uint32_t n = left < length ? static_cast<uint32_t>(left) : length;
  if (n) std::memcpy(buffer, ss->data + ss->position, n);
  ss->position += n;
  if (read) *read = n;
  return n < length ? ResultFalse : ResultOk;
}

// The count is set to 0 as well as the error returned, so a caller that looks at the count alone
// sees no progress.
ResultCode SsWrite(Stream*, const void*, uint32_t, uint32_t* written) {
  if (written) *written = 0;
  return ErrorNotImplemented;
}

// Moves relative to the chosen origin: with size 10, StreamSeekEnd and -3 give position 7. A
// target beyond the end is accepted, one before the start is not, and the position is unchanged on
// failure.
ResultCode SsSeek(Stream* s, int64_t offset, uint32_t origin) {
  StringStream* ss = SS(s);
  int64_t base;
  switch (origin) {
    case StreamSeekBegin: base = 0; break;
    case StreamSeekCurrent: base = static_cast<int64_t>(ss->position); break;
    case StreamSeekEnd: base = static_cast<int64_t>(ss->size); break;
    default: return ErrorInvalidArgument;
  }
  int64_t target;
  // Base and offset are both signed 64-bit and signed overflow is undefined in C++, so the sum is
  // formed by the checked builtin before its sign is tested.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return ErrorInvalidArgument;
  ss->position = static_cast<uint64_t>(target);
  return ResultOk;
}

ResultCode SsGetSize(Stream* s, uint64_t* size) {
  if (size) *size = SS(s)->size;
  return ResultOk;
}
ResultCode SsGetPosition(Stream* s, uint64_t* position) {
  if (position) *position = SS(s)->position;
  return ResultOk;
}
ResultCode SsSetSize(Stream*, uint64_t) { return ErrorNotImplemented; }
// The bytes lie in the same allocation as the struct, so this one free ends both; data must not be
// freed by itself.
ResultCode SsClose(Stream* s, uint32_t) {
  MemoryFree(s->heap, 0, s);
  return ResultOk;
}

const StreamOps kStringStreamOps = {
    SsRead,  SsWrite,        SsSeek,        SsGetSize, SsGetPosition, SsSetSize,
    StreamSlotFlushZero, StreamSlotZero, StreamSlotOne, StreamSlotZero, SsClose,
};

// Copies the string once into units and once more into the stream's own block, so the stream needs
// neither the context nor the string afterwards. On failure *stream stays null and no script
// exception is left pending; the result code is the whole report. A null string is reported as
// ErrorOutOfMemory too.
ResultCode StringStreamMake(Heap* heap, JSContext* cx, JSString* string, bool wide, Stream** stream) {
  *stream = nullptr;
  std::u16string units;
  if (!string || !JsStringToU16(cx, string, &units)) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  size_t bytes = units.size() * (wide ? 2 : 1);
  // The spare byte is not counted in size, so reads do not reach it.
  auto* ss = static_cast<StringStream*>(MemoryAlloc(heap, 0, sizeof(StringStream) + bytes + 1));
  if (!ss) return ErrorOutOfMemory;
  // Adding 1 to the struct pointer steps over the whole struct, to the first byte behind it.
  ss->data = reinterpret_cast<uint8_t*>(ss + 1);
  ss->ops = &kStringStreamOps;
  ss->heap = heap;
  ss->position = 0;
  ss->size = bytes;
  if (wide) {
    if (bytes) std::memcpy(ss->data, units.data(), bytes);
  } else {
    // A narrow stream keeps the low byte of each unit: 0x00E9 becomes 0xE9, but 0x0141 becomes
    // 0x41. It is therefore exact just for strings whose units are at most 0xFF, such as byte
    // strings.
    for (size_t i = 0; i < units.size(); i++) ss->data[i] = static_cast<uint8_t>(units[i]);
  }
  *stream = ss;
  return ResultOk;
}

}  // namespace

ResultCode StringStreamCreate(JSContext* cx, Heap* heap, JSString* string, Stream** stream) {
  return StringStreamMake(heap, cx, string, false, stream);
}

ResultCode StringStreamCreateW(Heap* heap, JSContext* cx, JSString* string, Stream** stream) {
  return StringStreamMake(heap, cx, string, true, stream);
}

// ---- the normalised text stream --------------------------------------------------

namespace {

// Charset names are compared without regard to case, so "utf-8" and "UTF-8" choose the same
// branch.
bool NameIs(const std::string& name, const char* other) {
  return StringCompare(name.c_str(), -1, other, -1, StringCompareNoCase) == 0;
}

// Leaves the stream just after a byte-order mark of the charset, else where
// it started.
ResultCode SkipByteOrderMark(Stream* s, const std::string& charset) {
  // The mark is looked for at the current position, not at offset 0, so a stream handed over
  // part-way through is not rewound to its beginning.
  uint64_t start = 0;
  ResultCode rc = StreamGetPosition(s, &start);
  if (Failed(rc)) return rc;
  uint8_t b[4] = {0, 0, 0, 0};
  uint32_t got = 0, n = 0;
  // A read may return fewer bytes than asked for without being at the end, so reading goes on
  // until four bytes are there or a read gives none.
  while (got < 4) {
    rc = StreamRead(s, b + got, 4 - got, &n);
    if (Failed(rc)) return rc;
    if (n == 0) break;
    got += n;
  }
  // Nothing was read, so the position has not moved and no seek back is needed.
  if (got == 0) return ResultOk;
  uint64_t skip = 0;
  // The mark counts just when it fits the charset in use. UTF-8 text starting EF BB BF 41 is read
  // for 4 bytes and then sought to start + 3, so the 41 comes first; with another charset, such as
  // a single-byte one, the same three bytes stay in the text.
  if (NameIs(charset, "utf-8") && got >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) skip = 3;
  else if ((NameIs(charset, "UTF-16LE") || NameIs(charset, "UTF-16") || NameIs(charset, "UTF-16BE")) && got >= 2 &&
           ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff)))
    skip = 2;
  return StreamSeek(s, static_cast<int64_t>(start + skip), StreamSeekBegin);
}

// Asks the scanner for the charset; no name gives an empty string. The name comes from the given
// heap and is freed here once copied. SkipByteOrderMark runs next and takes the position the scan
// leaves as its start.
ResultCode Detect(Heap* heap, Stream* s, std::string* charset) {
  char* name = nullptr;
  ResultCode rc = CodePageScanPlainText(heap, s, &name);
  if (Failed(rc)) return rc;
  charset->assign(name ? name : "");
  MemoryFree(heap, 0, name);
  return ResultOk;
}

}  // namespace

ResultCode TextStreamNormalise(Heap* heap, Stream* inner, bool ownsInner, const char* given, Stream** stream) {
  *stream = nullptr;
  // The inner stream is closed on failure when it is ours.
  StreamHolder ownedInner(ownsInner ? inner : nullptr);
  // An empty charset means none was given; a given one switches detection off below, though its
  // byte-order mark is still skipped.
  std::string charset = given ? given : "";
  Stream* source = inner;
  StreamHolder ownedSource;  // source when it is a stream made here
  ResultCode rc;
  if (StreamCanRead(inner) != ResultOk) {
    // Write-only: nothing to detect.
  } else if (StreamCanSeek(inner) != ResultOk) {
    // What is read for detection must reach the reader too.
    StreamHolder prefix;
    // The prefix is a seekable copy of the first bytes, since both detection and the skipping of
    // the mark have to go back in the stream.
    if (Failed(rc = MemoryStreamCreate(heap, 1024, prefix.out()))) return rc;
    if (Failed(rc = StreamCopy(inner, prefix.get(), 1024))) return rc;
    uint64_t got = 0;
    StreamGetSize(prefix.get(), &got);
    // The copy left the prefix positioned at its end, so it is rewound before it is scanned.
    if (Failed(rc = StreamSeek(prefix.get(), 0, StreamSeekBegin))) return rc;
    if (!given && Failed(rc = Detect(heap, prefix.get(), &charset))) return rc;
    if (Failed(rc = SkipByteOrderMark(prefix.get(), charset))) return rc;
    // Fewer than 1024 bytes means that inner ran out during the copy. With 300 bytes the prefix
    // already holds the whole text and replaces inner, which is closed now if owned. With exactly
    // 1024 there may be more, so the prefix and inner are joined instead.
    if (got < 1024) {
      ownedInner.reset();
      source = prefix.release();
      ownedSource.reset(source);
    } else {
      StreamHolder sequence;
      if (Failed(rc = ConcatStreamCreate(heap, sequence.out()))) return rc;
      // The sequence starts at the prefix's current position only if it is not rewound, which is
      // why the mark was skipped before this append. Ownership passes with the 1, and the holder
      // lets go just after success, so a failed append still closes the prefix.
      if (Failed(rc = ConcatStreamAppend(sequence.get(), prefix.get(), 1))) return rc;
      prefix.release();
      // Inner is appended as owned just when the caller gave it away; otherwise closing the
      // sequence leaves it open for its real owner.
      if (Failed(rc = ConcatStreamAppend(sequence.get(), inner, ownsInner ? 1 : 0))) return rc;
      ownedInner.release();
      StreamHolder buffered;
      // From here the buffer owns the sequence, the sequence owns the prefix, and closing the
      // outermost stream ends the chain.
      if (Failed(rc = BufferedStreamCreate(8192, heap, sequence.get(), StreamOwnsInner, buffered.out()))) return rc;
      sequence.release();
      source = buffered.release();
      ownedSource.reset(source);
    }
  } else {
    // A seekable stream is scanned in place and sought back, so it needs no copy.
    if (!given && Failed(rc = Detect(heap, inner, &charset))) return rc;
    if (Failed(rc = SkipByteOrderMark(inner, charset))) return rc;
  }
  // From here on the source is either made here or inner (owned or not).
  bool sourceOwned = ownedSource || ownedInner;
  // The text is already in the form the script side uses, so no converter is put in between.
  if (NameIs(charset, "UTF-16LE")) {
    // The result is the caller's to close, and here source is not; the reference stream can be
    // closed without closing source.
    if (!sourceOwned) return ReferenceStreamCreate(heap, source, stream);
    ownedSource.release();
    ownedInner.release();
    *stream = source;
    return ResultOk;
  }
  // The writer holds the source (a duplex closes its reader first, so the
  // writer's last bytes still reach the source before it closes).
  StreamHolder reader, writer;
  // The reader is made with 0, not owning the source, because the writer shares it and two owners
  // would close it twice. Until both converters exist, the holders above still own the source, so
  // an early return closes it once.
  if (Failed(rc = TextConvertStreamCreate(heap, charset.c_str(), "UTF-16LE", source, 0, reader.out()))) return rc;
  if (Failed(rc = TextConvertStreamCreate(heap, "UTF-16LE", charset.c_str(), source, sourceOwned ? StreamOwnsInner : 0,
                                          writer.out())))
    return rc;
  // The writer was made as owner if anyone here was, so the holders must let go now.
  ownedSource.release();
  ownedInner.release();
  // The two 1s hand both converters to the duplex. They are released after it succeeds, so on
  // failure the holders still close them.
  rc = DuplexStreamCreate(heap, reader.get(), 1, writer.get(), 1, stream);
  if (Failed(rc)) return rc;  // the writer closes the source
  reader.release();
  writer.release();
  return ResultOk;
}

// ---- the private block and borrowed streams ------------------------------------

ResultCode StreamHolderGetStream(JSContext*, void* block, Stream** stream) {
  *stream = static_cast<StreamHolderBlock*>(block)->stream;
  // A closed object answers ResultFalse, which Failed does not catch; a caller has to compare with
  // ResultOk before using the stream.
  return *stream ? ResultOk : ResultFalse;
}

ResultCode ScriptStreamGetMoniker(JSContext*, void* block, Moniker** moniker) {
  *moniker = static_cast<ScriptStreamPrivate*>(block)->path;
  return *moniker ? ResultOk : ErrorInvalidArgument;
}

namespace {

// Bookkeeping of a block that other stream objects read through: a filter
// or text stream over a script stream borrows it through a guard, so that
// closing or finalizing the owner (in any order the collector picks) leaves
// the borrower failing cleanly instead of using a freed stream.
struct ForeignGuard;

struct StreamBlock : ScriptStreamPrivate {
  // Number of GuardStreams pointing at this block. GuardCreate raises it and GuardClose lowers it.
  uint32_t borrowers;
  // Set once the script object has been collected. The block's memory is kept until this is true
  // and borrowers is 0.
  bool finalized;
  ForeignGuard* foreign;  // the other object's stream this block's stream reads, or null
};

// Called from both sides, by the finalizer and by a closing guard; whichever comes last frees the
// block. With one borrower, the finalizer's call does nothing and GuardClose then finds 0
// borrowers and frees it.
void BlockRelease(StreamBlock* block) {
  if (block->finalized && block->borrowers == 0) MemoryFree(ProcessHeap(), 0, block);
}

// Holds the block and not its stream, so that a Close on the owner is noticed by the borrower.
struct GuardStream : Stream {
  StreamBlock* block;
};

// Looked up anew on each forwarded call; it is null from the moment the owner has been closed.
Stream* Guarded(Stream* s) { return static_cast<GuardStream*>(s)->block->stream; }

ResultCode GuardClose(Stream* s, uint32_t) {
  // The block is fetched first and not touched after BlockRelease, which may have freed it. The
  // owner's stream is left open: closing a borrower ends the guard alone.
  StreamBlock* block = static_cast<GuardStream*>(s)->block;
  block->borrowers--;
  BlockRelease(block);
  MemoryFree(s->heap, 0, s);
  return ResultOk;
}

// Operations are forwarded to whatever Guarded returns, except close, which must not pass through
// to the owner's stream.
const StreamOps kGuardOps = StreamForward<Guarded>::Ops(GuardClose);

ResultCode GuardCreate(StreamBlock* block, Stream** stream) {
  auto* g = static_cast<GuardStream*>(MemoryAlloc(ProcessHeap(), 0, sizeof(GuardStream)));
  if (!g) return ErrorOutOfMemory;
  g->ops = &kGuardOps;
  g->heap = ProcessHeap();
  g->block = block;
  // This count keeps the block's memory valid even if the owner object is collected first, so a
  // script stream needs no entry in the keep-alive slot.
  block->borrowers++;
  *stream = g;
  return ResultOk;
}

// The stream of another kind of provider (Response, Request, the request
// global, client and database objects) lives as long as that object or the
// request. A stream object over it reads through a foreign guard that the
// block owns: the guard is cut when the request ends and before the
// block's own stream is closed by the finalizer (whose last bytes then fail
// harmlessly instead of reaching a stream that may be gone).
struct ForeignGuard : Stream {
  // Null once cut; the guard itself then lives on until its block closes it.
  Stream* target;
  // Links in both directions let a guard take itself out of the list without a search, in whatever
  // order blocks are closed.
  ForeignGuard* prev;
  ForeignGuard* next;
};

// Head of the list of foreign guards in existence, which JavascriptStreamRequestEnd walks.
// Creation and closing change it without a lock, so both have to happen on one thread.
ForeignGuard* foreignGuards = nullptr;

Stream* Target(Stream* s) { return static_cast<ForeignGuard*>(s)->target; }

// Unlinks the guard and frees it without closing the target, which belongs to the provider.
ResultCode ForeignClose(Stream* s, uint32_t) {
  auto* g = static_cast<ForeignGuard*>(s);
  // A guard without a predecessor is the head, so the head itself has to move on.
  if (g->prev) g->prev->next = g->next;
  else foreignGuards = g->next;
  if (g->next) g->next->prev = g->prev;
  MemoryFree(s->heap, 0, s);
  return ResultOk;
}

const StreamOps kForeignOps = StreamForward<Target>::Ops(ForeignClose);

ResultCode ForeignGuardCreate(Stream* target, ForeignGuard** guard) {
  auto* g = static_cast<ForeignGuard*>(MemoryAlloc(ProcessHeap(), 0, sizeof(ForeignGuard)));
  if (!g) return ErrorOutOfMemory;
  g->ops = &kForeignOps;
  g->heap = ProcessHeap();
  g->target = target;
  g->prev = nullptr;
  // New guards go in at the front, which needs no walk; the old head must point back to the new
  // one or its later removal would be treated as that of the head.
  g->next = foreignGuards;
  if (foreignGuards) foreignGuards->prev = g;
  foreignGuards = g;
  *guard = g;
  return ResultOk;
}

// Returns null when memory runs out, and has then taken nothing: stream and path stay with the
// caller. The flags decide what the block will later close or destroy.
StreamBlock* BlockCreate(Stream* stream, Moniker* path, uint32_t flags) {
  // Zeroed memory is what starts borrowers at 0, finalized at false and foreign at null.
  auto* block = static_cast<StreamBlock*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(StreamBlock)));
  if (!block) return nullptr;
  // These entries let code that knows just the ScriptStreamPrivate layout get the stream and the
  // path out of the block.
  block->getStream = StreamHolderGetStream;
  block->operation2 = reinterpret_cast<void*>(ScriptStreamGetMoniker);
  block->stream = stream;
  block->path = path;
  block->flags = flags;
  return block;
}

// Ends what the block holds: the stream when owned, the path when owned.
ResultCode BlockCloseStream(StreamBlock* block) {
  // The stream goes before the foreign guard because closing it may still write last bytes through
  // that guard. Its pointer is cleared even if the close fails, so a failed close is not tried
  // again. The path is not touched: StreamFinalize destroys it, and it can still be asked for
  // after a Close.
  ResultCode rc = ResultOk;
  if (block->stream && (block->flags & ScriptStreamOwnsStream)) rc = StreamClose(block->stream, 0);
  block->stream = nullptr;
  if (block->foreign) StreamClose(block->foreign, 0);
  block->foreign = nullptr;
  return rc;
}

// ---- classes ------------------------------------------------------------------

// Slot 0 the block; slot 1 keeps alive an object whose stream a filter or
// text stream reads without owning it.
constexpr uint32_t kKeepAliveSlot = 1;

void StreamFinalize(JS::GCContext*, JSObject* obj) {
  const JS::Value& v = JS::GetReservedSlot(obj, JsPrivateSlot);
  // An object whose construction failed before JsSetPrivate has no block, and there is nothing to
  // end.
  if (v.isUndefined()) return;
  auto* block = static_cast<StreamBlock*>(v.toPrivate());
  // The provider may be collected in the same round and already be gone, so the guard is cut
  // before the close below can write through it.
  if (block->foreign) block->foreign->target = nullptr;
  BlockCloseStream(block);
  // Destroying the path waits until here because the block may serve it for as long as the object
  // exists.
  if (block->path && (block->flags & ScriptStreamOwnsPath)) MonikerDestroy(block->path);
  block->path = nullptr;
  // Must be set before BlockRelease, which otherwise would keep the block for good when no
  // borrower is left.
  block->finalized = true;
  BlockRelease(block);
}

// The entries are positional and the seventh is the finalizer. No trace hook is needed, because
// the engine traces reserved slots itself and slot 0 holds a raw pointer, not a script value.
const JSClassOps kStreamOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, StreamFinalize, nullptr, nullptr, nullptr,
};

// Foreground finalizing keeps the finalizer on the main thread, where it may close streams and
// change the unlocked foreignGuards list.
constexpr uint32_t kStreamClassFlags = JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE;

// Used by JavascriptStreamWrap for streams made in C++. It has no row in kRows, so scripts get no
// constructor for it.
const JSClass kStreamClass = {"StreamClass", kStreamClassFlags, &kStreamOps};
const JSClass kMemoryStreamClass = {"MemoryStream", kStreamClassFlags, &kStreamOps};
const JSClass kGzipStreamClass = {"GzipStream", kStreamClassFlags, &kStreamOps};
const JSClass kDeflateStreamClass = {"DeflateStream", kStreamClassFlags, &kStreamOps};
const JSClass kBzip2StreamClass = {"Bzip2Stream", kStreamClassFlags, &kStreamOps};
const JSClass kTextStreamClass = {"TextStream", kStreamClassFlags, &kStreamOps};
const JSClass kStringStreamClass = {"StringStream", kStreamClassFlags, &kStreamOps};
const JSClass kWideStringStreamClass = {"WideStringStream", kStreamClassFlags, &kStreamOps};

// Both the type check of the methods and RegisterClasses go by this table. A class left out of it
// would have its methods refuse their own objects.
const JSClass* const kAllClasses[] = {&kStreamClass,     &kMemoryStreamClass, &kGzipStreamClass,
                                      &kDeflateStreamClass, &kBzip2StreamClass, &kTextStreamClass,
                                      &kStringStreamClass, &kWideStringStreamClass};

// Classes are told apart by the address of their descriptor, so another object whose class merely
// has the same name does not pass.
bool IsStreamClass(const JSClass* clasp) {
  for (const JSClass* c : kAllClasses) {
    if (c == clasp) return true;
  }
  return false;
}

// The block of `this` when it is one of the stream classes; else a script
// error. A block whose stream is gone gives closedMessage (when given).
StreamBlock* ThisBlock(JSContext* cx, const JS::CallArgs& args, const char16_t* closedMessage) {
  // No wrapper is unwrapped here: a this value whose own class is not in the table is refused. The
  // check has to precede the private access, since slot 0 of a foreign class may hold something
  // else.
  JSObject* obj = args.thisv().isObject() ? &args.thisv().toObject() : nullptr;
  StreamBlock* block = nullptr;
  if (obj && IsStreamClass(JS::GetClass(obj))) block = JsGetPrivateAs<StreamBlock>(obj, JS::GetClass(obj));
  if (!block) {
    JsFail(cx, ErrorInvalidArgument, u"Error stream method called on an object that is not a stream");
    return nullptr;
  }
  // Methods that make sense on a closed stream, such as Closed and CanRead, pass null and do their
  // own test for a null stream.
  if (closedMessage && !block->stream) {
    JsFail(cx, ErrorFailure, closedMessage);
    return nullptr;
  }
  return block;
}

// Values up to 2147483647 become int32 and larger ones a double: 3000000000 is returned as a
// double, which is exact for whole numbers up to 2^53.
JS::Value SizeValue(uint64_t n) {
  return n <= INT32_MAX ? JS::Int32Value(static_cast<int32_t>(n)) : JS::NumberValue(static_cast<double>(n));
}

// Reads everything to the end.
ResultCode ReadToEnd(Stream* s, std::string* bytes) {
  char buffer[16384];
  while (true) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(s, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    // Only an empty read ends the loop, since a short one may be followed by more. After a
    // failure, bytes still holds what came before it.
    if (got == 0) return ResultOk;
    bytes->append(buffer, got);
  }
}

// How many bytes one read of count may need: never more than what remains
// of a stream that knows its size, and a bounded buffer otherwise.
uint32_t ReadAllowance(Stream* s, uint64_t count) {
  // The buffer is allocated before the read, so the count a script asks for cannot be taken at its
  // word. With size 100 and position 90, a count of 1000 is cut to 10. A stream without a known
  // size gets at most 1 MiB per call, and the script reads again for more.
  uint64_t size = 0, position = 0;
  if (StreamCanSeek(s) == ResultOk && Succeeded(StreamGetSize(s, &size)) &&
      Succeeded(StreamGetPosition(s, &position))) {
    uint64_t left = position < size ? size - position : 0;
    if (count > left) count = left;
  } else if (count > (1u << 20)) {
    count = 1u << 20;
  }
  // The cast loses nothing: the largest count ReadCommon passes is 2147483647 * 2 = 4294967294,
  // which fits in 32 bits.
  return static_cast<uint32_t>(count);
}

// Without a count everything up to the end is returned. With one, a single StreamRead is made, so
// the result may be shorter than asked for even before the end. In both cases an empty string is
// what a script sees at the end of the stream.
bool ReadCommon(JSContext* cx, unsigned argc, JS::Value* vp, bool text) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error reading from closed stream");
  if (!block) return false;
  Stream* s = block->stream;
  std::string bytes;
  if (args.length() == 0 || args[0].isUndefined()) {
    ResultCode rc = ReadToEnd(s, &bytes);
    if (Failed(rc))
      return JsFail(cx, rc, u"Error copying stream to output string (file: {0}, line: {1})", "sd", __FILE__, __LINE__);
  } else {
    int32_t count = 0;
    if (!JS::ToInt32(cx, args[0], &count)) {
      // The engine's own exception is dropped so that JsFail can raise the stream's error in its
      // place.
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting count argument to integer");
    }
    // A text count is in UTF-16 units, two bytes each: Read(10) wants 20 bytes. Zero and negative
    // counts want nothing and give an empty string without touching the stream.
    uint64_t wanted = count > 0 ? static_cast<uint64_t>(count) * (text ? 2 : 1) : 0;
    uint32_t allowance = ReadAllowance(s, wanted);
    if (allowance) {
      bytes.resize(allowance);
      uint32_t got = 0;
      ResultCode rc = StreamRead(s, &bytes[0], allowance, &got);
      if (Failed(rc)) return JsFail(cx, rc, u"Error reading stream");
      // Cuts off the part of the buffer that the read did not fill, which would otherwise reach
      // the script as zero bytes.
      bytes.resize(got);
    }
  }
  JSString* str;
  if (text) {
    std::u16string units(bytes.size() / 2, u'\0');
    // The bytes are copied, not cast, because the byte buffer need not be aligned for 16-bit
    // units.
    if (!units.empty()) std::memcpy(&units[0], bytes.data(), units.size() * 2);
    str = JsNewString(cx, units);
  } else {
    str = JsNewByteString(cx, bytes.data(), bytes.size());
  }
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error creating output string from stream");
  }
  args.rval().setString(str);
  return true;
}

bool Stream_Read(JSContext* cx, unsigned argc, JS::Value* vp) { return ReadCommon(cx, argc, vp, false); }
bool TextStream_Read(JSContext* cx, unsigned argc, JS::Value* vp) { return ReadCommon(cx, argc, vp, true); }

// XML and stream providers are written as themselves; other values as text.
bool WriteCommon(JSContext* cx, unsigned argc, JS::Value* vp, bool text) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error writing to closed stream");
  if (!block) return false;
  if (args.length() == 0) return JsFail(cx, ErrorInvalidArgument, u"Error insufficient arguments to stream write");
  Stream* s = block->stream;
  JS::HandleValue value = args[0];
  // The result is set up front for the several successful exits below, so writing null, undefined
  // or an empty string also returns true.
  args.rval().setBoolean(true);
  if (value.isNullOrUndefined()) return true;
  if (value.isObject()) {
    JS::RootedObject obj(cx, &value.toObject());
    // XML objects are tested before stream providers and before the general conversion, so they
    // take the path that writes markup as UTF-8.
    if (JS_ObjectIsXML(cx, obj)) {
      if (text) return JsFail(cx, ErrorNotImplemented, u"Error writing xml to files not yet implemented");
      JS::RootedString xml(cx, JS_ValueToXMLString(cx, value));
      std::u16string units;
      if (!xml || !JsStringToU16(cx, xml, &units)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error retrieving XML data");
      }
      std::string utf8 = JsUtf16ToUtf8(units.data(), units.size());
      ResultCode rc = StreamWriteAll(s, utf8.data(), static_cast<uint32_t>(utf8.size()));
      if (Failed(rc)) return JsFail(cx, rc, u"Error writing XML data to output stream");
      return true;
    }
    if (JsIsStreamProvider(value)) {
      Stream* from = nullptr;
      ResultCode rc = JsStreamFromValue(cx, value, &from);
      // ResultFalse means there is no stream to read; it is turned into ErrorFailure here because
      // it would not count as an error by itself.
      if (rc != ResultOk) return JsFail(cx, Failed(rc) ? rc : ErrorFailure, u"Error retrieving stream from argument");
      // Copying a stream into itself would read back what it has just written, so it is treated as
      // done. The test compares the stream pointers.
      if (from == s) return true;
      // Bytes are copied unconverted in text mode too, so a source written to a text object has to
      // deliver UTF-16LE.
      rc = StreamCopy(from, s, StreamCopyAll);
      if (Failed(rc)) return JsFail(cx, rc, u"Error copying stream");
      return true;
    }
  }
  ResultCode rc;
  if (text) {
    std::u16string units;
    if (!JsValueToU16(cx, value, &units)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error converting argument to string");
    }
    if (units.empty()) return true;
    // Text goes down as raw UTF-16 units, two bytes each; conversion to the target charset is the
    // work of the stream that TextStreamNormalise built.
    rc = StreamWriteAll(s, units.data(), static_cast<uint32_t>(units.size() * 2));
  } else {
    std::string bytes;
    if (!JsValueToBytes(cx, value, &bytes)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error converting argument to string");
    }
    if (bytes.empty()) return true;
    rc = StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  if (Failed(rc)) return JsFail(cx, rc, u"Error writing to stream");
  return true;
}

bool Stream_Write(JSContext* cx, unsigned argc, JS::Value* vp) { return WriteCommon(cx, argc, vp, false); }
bool TextStream_Write(JSContext* cx, unsigned argc, JS::Value* vp) { return WriteCommon(cx, argc, vp, true); }

bool Stream_Flush(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error flushing closed stream");
  if (!block) return false;
  ResultCode rc = StreamFlush(block->stream, 0);
  if (Failed(rc)) return JsFail(cx, rc, u"Error flushing stream");
  args.rval().setUndefined();
  return true;
}

bool Stream_Seek(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error flushing closed stream");
  if (!block) return false;
  if (args.length() == 0) return JsFail(cx, ErrorInvalidArgument, u"Error no position argument specified");
  // Positions are integral and exact in a double: up to 2^53 either way.
  double position = 0;
  // NaN fails the trunc comparison because it is unequal to itself, 1.5 fails because it truncates
  // to 1, and infinity passes it but fails the bound. What is left converts to int64_t without
  // loss.
  if (!JS::ToNumber(cx, args[0], &position) || std::trunc(position) != position ||
      std::fabs(position) > 9007199254740992.0) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting position argument to integer");
  }
  // Without a second argument the origin is 0; otherwise it must be 0, 1 or 2 and is passed to
  // StreamSeek as it is.
  int32_t origin = 0;
  if (args.length() > 1 && !args[1].isUndefined()) {
    if (!JS::ToInt32(cx, args[1], &origin) || origin < 0 || origin > 2) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting whence argument");
    }
  }
  ResultCode rc = StreamSeek(block->stream, static_cast<int64_t>(position), static_cast<uint32_t>(origin));
  if (Failed(rc)) return JsFail(cx, rc, u"Error seeking stream");
  args.rval().setUndefined();
  return true;
}

bool Stream_Truncate(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error flushing closed stream");
  if (!block) return false;
  double size = 0;
  // No argument means size 0. The form !(size >= 0) catches NaN as well as negative numbers, so an
  // explicit undefined is an error. A fraction is accepted and cut by the cast below: 10.7 sets
  // 10.
  if (args.length() > 0 && (!JS::ToNumber(cx, args[0], &size) || !(size >= 0) || size > 9007199254740992.0)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to size");
  }
  ResultCode rc = StreamSetSize(block->stream, static_cast<uint64_t>(size));
  if (Failed(rc)) return JsFail(cx, rc, u"Error setting stream size");
  args.rval().setUndefined();
  return true;
}

bool Stream_Close(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error closing already closed stream");
  if (!block) return false;
  // The block stays with the object and just loses its stream, so a second Close is an error and
  // guards borrowing from it now find null. This holds even when the close itself fails and raises
  // an error.
  ResultCode rc = BlockCloseStream(block);
  if (Failed(rc)) return JsFail(cx, rc, u"Error closing stream");
  args.rval().setUndefined();
  return true;
}

bool Stream_Compare(JSContext* cx, unsigned argc, JS::Value* vp) {
  return JsFail(cx, ErrorNotImplemented, u"Stream Compare not implemented");
}

bool Stream_Nothing(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!ThisBlock(cx, args, nullptr)) return false;
  args.rval().setUndefined();
  return true;
}

bool Stream_Position(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error closing already closed stream");
  if (!block) return false;
  uint64_t n = 0;
  ResultCode rc = StreamGetPosition(block->stream, &n);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving stream position");
  args.rval().set(SizeValue(n));
  return true;
}

bool Stream_Length(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, u"Error closing already closed stream");
  if (!block) return false;
  uint64_t n = 0;
  ResultCode rc = StreamGetSize(block->stream, &n);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving stream position");
  args.rval().set(SizeValue(n));
  return true;
}

// Turns a three-way result into a script value: ResultOk is true, another success code such as
// ResultFalse is false, and a failure raises message. A closed stream answers false instead of
// raising an error.
bool Query(JSContext* cx, unsigned argc, JS::Value* vp, ResultCode (*query)(Stream*), const char16_t* message) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, nullptr);
  if (!block) return false;
  if (!block->stream) {
    args.rval().setBoolean(false);
    return true;
  }
  ResultCode rc = query(block->stream);
  if (Failed(rc)) return JsFail(cx, rc, message);
  args.rval().setBoolean(rc == ResultOk);
  return true;
}

bool Stream_CanRead(JSContext* cx, unsigned argc, JS::Value* vp) {
  return Query(cx, argc, vp, StreamCanRead, u"Error determining stream readability");
}
bool Stream_CanWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  return Query(cx, argc, vp, StreamCanWrite, u"Error determining stream writability");
}
bool Stream_CanSeek(JSContext* cx, unsigned argc, JS::Value* vp) {
  return Query(cx, argc, vp, StreamCanSeek, u"Error determining stream seekability");
}

bool Stream_Closed(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  StreamBlock* block = ThisBlock(cx, args, nullptr);
  if (!block) return false;
  args.rval().setBoolean(block->stream == nullptr);
  return true;
}

// Permanent properties cannot be deleted by a script. The same tables serve the prototypes in
// JavascriptStreamRegister and single objects in the Wrap functions.
const JSFunctionSpec kByteMethods[] = {
    JS_FN("Read", Stream_Read, 1, JSPROP_PERMANENT),     JS_FN("Write", Stream_Write, 1, JSPROP_PERMANENT),
    JS_FN("Flush", Stream_Flush, 0, JSPROP_PERMANENT),   JS_FN("Seek", Stream_Seek, 2, JSPROP_PERMANENT),
    JS_FN("Truncate", Stream_Truncate, 1, JSPROP_PERMANENT), JS_FN("Close", Stream_Close, 0, JSPROP_PERMANENT),
    JS_FS_END,
};
const JSFunctionSpec kTextMethods[] = {
    JS_FN("Read", TextStream_Read, 1, JSPROP_PERMANENT),
    JS_FN("ReadLine", Stream_Nothing, 0, JSPROP_PERMANENT),
    JS_FN("ReadLines", Stream_Nothing, 0, JSPROP_PERMANENT),
    JS_FN("Write", TextStream_Write, 1, JSPROP_PERMANENT),
    JS_FN("WriteLine", Stream_Nothing, 1, JSPROP_PERMANENT),
    JS_FN("Close", Stream_Close, 0, JSPROP_PERMANENT),
    JS_FS_END,
};
const JSFunctionSpec kCompareMethod[] = {
    JS_FN("Compare", Stream_Compare, 1, JSPROP_PERMANENT),
    JS_FS_END,
};
const JSPropertySpec kByteProperties[] = {
    JS_PSG("Position", Stream_Position, JSPROP_PERMANENT), JS_PSG("Length", Stream_Length, JSPROP_PERMANENT),
    JS_PSG("CanRead", Stream_CanRead, JSPROP_PERMANENT),   JS_PSG("CanWrite", Stream_CanWrite, JSPROP_PERMANENT),
    JS_PSG("CanSeek", Stream_CanSeek, JSPROP_PERMANENT),   JS_PSG("Closed", Stream_Closed, JSPROP_PERMANENT),
    JS_PS_END,
};
const JSPropertySpec kTextProperties[] = {
    JS_PSG("CanRead", Stream_CanRead, JSPROP_PERMANENT), JS_PSG("CanWrite", Stream_CanWrite, JSPROP_PERMANENT),
    JS_PSG("CanSeek", Stream_CanSeek, JSPROP_PERMANENT), JS_PSG("Closed", Stream_Closed, JSPROP_PERMANENT),
    JS_PS_END,
};

// ---- constructors ---------------------------------------------------------------

// The new object of a constructor: `new C(...)` and a plain call alike get
// an object of the class with the constructor's prototype.
JSObject* NewForConstructor(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp) {
  // The engine takes the prototype from new.target here, so a script class that extends one of
  // these gets its own prototype.
  if (args.isConstructing()) return JS_NewObjectForConstructor(cx, clasp, args);
  JS::RootedObject callee(cx, &args.callee());
  JS::RootedValue proto(cx);
  if (!JS_GetProperty(cx, callee, "prototype", &proto)) return nullptr;
  // If prototype is no longer an object, the new object gets a null prototype, and with it none of
  // the stream methods.
  JS::RootedObject protoObject(cx, proto.isObject() ? &proto.toObject() : nullptr);
  return JS_NewObjectWithGivenProto(cx, clasp, protoObject);
}

// The new object of a constructor over stream. A foreign guard the stream
// reads through is given too: the block owns it from here on.
bool Finish(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, Stream* stream, const char16_t* outOfMemory,
            JS::HandleValue keepAlive = JS::UndefinedHandleValue, ForeignGuard* foreign = nullptr) {
  // Declared first, closed last: the stream may still write into the guard.
  StreamHolder ownedGuard(foreign);
  // Takes the stream at once, so the caller must not close it whether this succeeds or fails.
  StreamHolder owned(stream);
  JS::RootedObject obj(cx, NewForConstructor(cx, args, clasp));
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, outOfMemory);
  }
  StreamBlock* block = BlockCreate(owned.get(), nullptr, ScriptStreamOwnsStream);
  // The object just made has no block, so its finalizer has nothing to do; the two holders close
  // the stream and then the guard.
  if (!block) return JsFail(cx, ErrorOutOfMemory, outOfMemory);
  // The holders let go just when the block exists; after JsSetPrivate the finalizer is responsible
  // for both.
  owned.release();
  block->foreign = static_cast<ForeignGuard*>(ownedGuard.release());
  JsSetPrivate(obj, block);
  JS::SetReservedSlot(obj, kKeepAliveSlot, keepAlive);
  args.rval().setObject(*obj);
  return true;
}

// What a stream object reads a provider's stream through, never owning the
// stream itself: a guard over a script stream's block (*stream, to be owned
// by the new stream), or a foreign guard (*foreign, to be owned by the new
// block; *stream is the same guard, not to be owned).
ResultCode BorrowStream(JSContext* cx, JS::HandleValue value, Stream** stream, ForeignGuard** foreign) {
  *foreign = nullptr;
  // The value may be a wrapper around an object of another compartment, so its class is read from
  // the object beneath. The value must be an object; both callers test JsIsStreamProvider first.
  JSObject* obj = js::UncheckedUnwrap(&value.toObject());
  if (IsStreamClass(JS::GetClass(obj))) {
    auto* block = JsGetPrivateAs<StreamBlock>(obj, JS::GetClass(obj));
    // A closed script stream cannot be borrowed, although a guard whose owner is closed later is
    // fine.
    if (!block || !block->stream) return ErrorFailure;
    return GuardCreate(block, stream);
  }
  Stream* target = nullptr;
  ResultCode rc = JsStreamFromValue(cx, value, &target);
  if (rc != ResultOk) return rc;
  // The alias below is set only after the guard exists, so on failure both results stay null and
  // the caller has nothing to close.
  if (Failed(rc = ForeignGuardCreate(target, foreign))) return rc;
  *stream = *foreign;
  return ResultOk;
}

bool MemoryStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // A missing or undefined argument gives a growth of 1024; the number is handed to
  // MemoryStreamCreate unchanged.
  int32_t growth = 1024;
  if (args.length() > 0 && !args[0].isUndefined() && !JS::ToInt32(cx, args[0], &growth)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting buffer size argument to integer");
  }
  Stream* s = nullptr;
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), growth, &s);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating memory stream");
  return Finish(cx, args, &kMemoryStreamClass, s, u"Error out of memory allocating MemoryStream object");
}

// The common signature of the three compressor factories, which lets FilterConstruct build any of
// them. A factory that fails leaves inner with the caller.
typedef ResultCode (*FilterCreate)(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);

bool FilterConstruct(JSContext* cx, unsigned argc, JS::Value* vp, const JSClass* clasp, FilterCreate create,
                     const char16_t* outOfMemory) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Stream* inner = nullptr;
  ForeignGuard* foreign = nullptr;
  JS::RootedValue keepAlive(cx);
  // Stays set for a guard over a script stream and for the null stream, both of which end with the
  // filter.
  uint32_t owns = StreamOwnsInner;
  if (args.length() > 0) {
    if (!JsIsStreamProvider(args[0]))
      return JsFail(cx, ErrorNotImplemented, u"Error wrapping non stream in gzip stream not implemented");
    ResultCode rc = BorrowStream(cx, args[0], &inner, &foreign);
    if (rc != ResultOk)
      return JsFail(cx, Failed(rc) ? rc : ErrorFailure,
                    u"Error retrieving internal stream from object to wrap over gzip stream");
    // A guard over a script stream is the filter's own; a foreign guard is
    // the block's, and the provider is kept alive with the object.
    if (foreign) {
      // The filter must not close the foreign guard, as the block does so after the filter is
      // closed. For a compressor over a response, the finalizer cuts the guard, closes the filter,
      // and then closes the guard.
      owns = 0;
      keepAlive = args[0];
    }
  } else {
    // Without an argument the filter works over a null stream of its own, so the object still has
    // a stream to call.
    ResultCode rc = NullStreamCreate(ProcessHeap(), &inner);
    if (Failed(rc)) return JsFail(cx, rc, u"Error creating null stream to wrap over gzip stream");
  }
  Stream* filter = nullptr;
  ResultCode rc = create(ProcessHeap(), inner, owns, &filter);
  if (Failed(rc)) {
    // In the foreign case inner is the guard itself, so this one close ends it and also takes it
    // out of the list.
    if (owns || foreign) StreamClose(inner, 0);
    return JsFail(cx, rc, u"Error creating memory stream");
  }
  return Finish(cx, args, clasp, filter, outOfMemory, keepAlive, foreign);
}

bool GzipStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  return FilterConstruct(cx, argc, vp, &kGzipStreamClass, GzipStreamCreate,
                         u"Error out of memory allocating GzipStream object");
}
bool DeflateStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  return FilterConstruct(cx, argc, vp, &kDeflateStreamClass, DeflateStreamCreate,
                         u"Error out of memory allocating DeflateStream object");
}
bool Bzip2Stream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  return FilterConstruct(cx, argc, vp, &kBzip2StreamClass, Bzip2StreamCreate, u"Error out of memory Bzip2Stream object");
}

bool TextStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() == 0) return JsFail(cx, ErrorInvalidArgument, u"Error insufficient arguments to TextInputStream constructor");
  std::string charset;
  // An undefined charset counts as missing and leaves the choice to detection.
  bool hasCharset = args.length() > 1 && !args[1].isUndefined();
  if (hasCharset) {
    std::u16string name;
    // Converting the argument may raise a script exception; returning false without JsFail passes
    // that exception on.
    if (!JsValueToU16(cx, args[1], &name)) return false;
    for (char16_t c : name) {
      // The name is later passed as a C string, where a zero would cut it short; units above 0x7f
      // would not survive the narrowing to char.
      if (c == 0 || c > 0x7f) return JsFail(cx, ErrorFailure, u"Error creating text convert stream");
      charset.push_back(static_cast<char>(c));
    }
  }
  Stream* source = nullptr;
  ForeignGuard* foreign = nullptr;
  bool owns = true;
  JS::RootedValue keepAlive(cx);
  if (args[0].isObject()) {
    JS::RootedObject obj(cx, &args[0].toObject());
    if (JS_ObjectIsXML(cx, obj)) return JsFail(cx, ErrorInvalidArgument, u"Error xml text input not implemented yet");
  }
  if (JsIsStreamProvider(args[0])) {
    ResultCode rc = BorrowStream(cx, args[0], &source, &foreign);
    if (rc != ResultOk) return JsFail(cx, Failed(rc) ? rc : ErrorFailure, u"Error creating stream over string input");
    if (foreign) {
      owns = false;
      keepAlive = args[0];
    }
  } else {
    JS::RootedString str(cx, JS::ToString(cx, args[0]));
    if (!str) return false;
    // The string is taken as bytes, one per unit, and decoded below like the content of a file.
    // With charset "utf-8" the two units 0xC3 0xA9 are read back as the single unit 0xE9.
    ResultCode rc = StringStreamCreate(cx, ProcessHeap(), str, &source);
    if (Failed(rc)) return JsFail(cx, rc, u"Error creating stream over string input");
  }
  Stream* text = nullptr;
  ResultCode rc = TextStreamNormalise(ProcessHeap(), source, owns, hasCharset ? charset.c_str() : nullptr, &text);
  if (Failed(rc)) {
    // A source that was passed as owned has been closed by TextStreamNormalise by now; the foreign
    // guard was passed as not owned and is still open.
    if (foreign) StreamClose(foreign, 0);
    return JsFail(cx, rc, u"Error creating text convert stream");
  }
  return Finish(cx, args, &kTextStreamClass, text, u"Error out of memory allocating TextStream object", keepAlive,
                foreign);
}

bool StringConstruct(JSContext* cx, unsigned argc, JS::Value* vp, bool wide) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() == 0)
    return JsFail(cx, ErrorInvalidArgument, wide ? u"Error insufficient arguments to WideStringStream constructor"
                                                 : u"Error insufficient arguments to StringStream constructor");
  // The conversion may call the script's own toString; what that throws is passed on unchanged.
  JS::RootedString str(cx, JS::ToString(cx, args[0]));
  if (!str) return false;
  Stream* s = nullptr;
  ResultCode rc = wide ? StringStreamCreateW(ProcessHeap(), cx, str, &s) : StringStreamCreate(cx, ProcessHeap(), str, &s);
  if (Failed(rc)) return JsFail(cx, rc, wide ? u"Error creating wide string stream" : u"Error creating string stream");
  return Finish(cx, args, wide ? &kWideStringStreamClass : &kStringStreamClass, s,
                wide ? u"Error out of memory allocating WideStringStream object"
                     : u"Error out of memory allocating StringStream object");
}

bool StringStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) { return StringConstruct(cx, argc, vp, false); }
bool WideStringStream_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  return StringConstruct(cx, argc, vp, true);
}

struct ClassRow {
  const JSClass* clasp;
  JSNative construct;
  unsigned nargs;
  // Picks the text tables of methods and properties over the byte tables.
  bool text;
  const char16_t* failure;
  const char16_t* staticFailure;
};

const ClassRow kRows[] = {
    {&kMemoryStreamClass, MemoryStream_Construct, 1, false, u"Error initializing MemoryStream Class",
     u"Error initializing MemoryStream Class - Static Methods"},
    {&kGzipStreamClass, GzipStream_Construct, 1, false, u"Error initializing GzipStream Class",
     u"Error initializing GzipStream Class - Static Methods"},
    {&kDeflateStreamClass, DeflateStream_Construct, 1, false, u"Error initializing DeflateStream Class",
     u"Error initializing DeflateStream Class - Static Methods"},
    {&kBzip2StreamClass, Bzip2Stream_Construct, 1, false, u"Error initializing Bzip2Stream Class",
     u"Error initializing Bzip2Stream Class - Static Methods"},
    {&kTextStreamClass, TextStream_Construct, 2, true, u"Error initializing TextStream Class",
     u"Error initializing TextStream Class - Static Methods"},
    {&kStringStreamClass, StringStream_Construct, 1, false, u"Error initializing StringStream Class",
     u"Error initializing StringStream Class - Static Methods"},
    {&kWideStringStreamClass, WideStringStream_Construct, 1, false, u"Error initializing WideStringStream Class",
     u"Error initializing WideStringStream Class - Static Methods"},
};

void RegisterClasses() {
  // The descriptors are shared by the whole process, so they are registered once. The Wrap
  // functions call this too, because they may run before JavascriptStreamRegister.
  static bool done = false;
  if (done) return;
  for (const JSClass* c : kAllClasses) JsHostClassRegister(c);
  done = true;
}

}  // namespace

ResultCode JavascriptStreamRegister(JSContext* cx, JS::HandleObject global) {
  RegisterClasses();
  for (const ClassRow& row : kRows) {
    // Methods and properties go on the prototype, where objects made by Finish find them. A
    // failure ends the loop and leaves the classes already defined on global in place.
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, row.clasp, row.construct, row.nargs,
                                            row.text ? kTextProperties : kByteProperties,
                                            row.text ? kTextMethods : kByteMethods, nullptr, nullptr));
    if (!proto) {
      JS_ClearPendingException(cx);
      LOG(LogError, ErrorFailure, u"{0}", "S", row.failure);
      return ErrorFailure;
    }
    if (!JS_DefineFunctions(cx, proto, kCompareMethod)) {
      JS_ClearPendingException(cx);
      LOG(LogError, ErrorFailure, u"{0}", "S", row.staticFailure);
      return ErrorFailure;
    }
  }
  return ResultOk;
}

ResultCode JavascriptStreamWrap(bool ownsPath, JSObject* given, JSContext* cx, Stream** stream, bool ownsStream,
                                Moniker** path, JS::MutableHandleObject out) {
  // On success *stream and *path are nulled and belong to the new object according to the two
  // flags; on failure both are left as they were and the caller still has to end them.
  RegisterClasses();
  JS::RootedObject obj(cx, given);
  // A given object is used only if it is of the plain stream class and has no block yet. Setting a
  // second block would lose the first one along with its stream, so in that case a new object is
  // made.
  if (!obj || JS::GetClass(obj) != &kStreamClass || JsGetPrivate(obj, &kStreamClass))
    obj = JS_NewObject(cx, &kStreamClass);
  if (!obj) {
    JS_ClearPendingException(cx);
    JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating stream context");
    return ErrorOutOfMemory;
  }
  // This class has no registered prototype, so the methods and properties are defined on the
  // object itself.
  if (!JS_DefineFunctions(cx, obj, kByteMethods)) {
    JS_ClearPendingException(cx);
    JsFail(cx, ErrorUnexpected, u"Error assigning methods to stream object");
    return ErrorUnexpected;
  }
  if (!JS_DefineProperties(cx, obj, kByteProperties)) {
    JS_ClearPendingException(cx);
    JsFail(cx, ErrorUnexpected, u"Error assigning properties to stream object");
    return ErrorUnexpected;
  }
  uint32_t flags = (ownsStream ? ScriptStreamOwnsStream : 0) | (ownsPath ? ScriptStreamOwnsPath : 0);
  StreamBlock* block = BlockCreate(*stream, path ? *path : nullptr, flags);
  if (!block) {
    JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating stream context");
    return ErrorOutOfMemory;
  }
  // The last step that matters for ownership: the pointers are nulled after it, so there is no
  // return on which both sides think they own the stream.
  JsSetPrivate(obj, block);
  *stream = nullptr;
  if (path) *path = nullptr;
  out.set(obj);
  return ResultOk;
}

ResultCode JavascriptTextStreamWrap(JSContext* cx, Stream** stream, Moniker** path, const char* charset,
                                    JS::MutableHandleObject out) {
  RegisterClasses();
  // Stream and path are taken over at once, unlike in JavascriptStreamWrap: the caller's pointers
  // are null even when this fails, and each failure below closes or destroys what was taken.
  Stream* inner = *stream;
  *stream = nullptr;
  Moniker* moniker = path ? *path : nullptr;
  if (path) *path = nullptr;
  Stream* text = nullptr;
  // Passing true makes the normalised stream own inner and closes inner if this fails, so just the
  // path is left to destroy.
  ResultCode rc = TextStreamNormalise(ProcessHeap(), inner, true, charset, &text);
  if (Failed(rc)) {
    if (moniker) MonikerDestroy(moniker);
    JsFail(cx, rc, u"Error creating normalised text stream");
    return rc;
  }
  JS::RootedObject obj(cx, JS_NewObject(cx, &kTextStreamClass));
  // JS_NewObject does not use the prototype that the TextStream constructor carries, so the
  // members are defined on the object itself.
  if (!obj || !JS_DefineFunctions(cx, obj, kTextMethods) || !JS_DefineProperties(cx, obj, kTextProperties)) {
    JS_ClearPendingException(cx);
    StreamClose(text, 0);
    if (moniker) MonikerDestroy(moniker);
    JsFail(cx, ErrorUnexpected, u"Error assigning methods to stream object");
    return ErrorUnexpected;
  }
  // The block owns both, so closing text through it also closes the stream that was handed in.
  StreamBlock* block = BlockCreate(text, moniker, ScriptStreamOwnsStream | ScriptStreamOwnsPath);
  if (!block) {
    StreamClose(text, 0);
    if (moniker) MonikerDestroy(moniker);
    JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating stream context");
    return ErrorOutOfMemory;
  }
  JsSetPrivate(obj, block);
  out.set(obj);
  return ResultOk;
}

void JavascriptStreamRequestEnd() {
  // The list is not divided by request, so this cuts each foreign guard there is. Guards are
  // neither unlinked nor freed, which keeps the walk valid; each one leaves the list when its
  // block closes it. Objects that outlive the request keep their blocks but no longer reach the
  // provider's stream.
  for (ForeignGuard* g = foreignGuards; g; g = g->next) g->target = nullptr;
}
