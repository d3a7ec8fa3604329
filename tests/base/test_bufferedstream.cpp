/*
 * Checks a buffering stream by watching what reaches the stream beneath it. Most tests wrap a
 * Probe, which logs the length of each inner read and write and each seek, and can be told to take
 * short pieces or to fail. The Buffered fixture joins the two, and Digits supplies text in which a
 * position can be recognised by its letter. Other tests put the buffer over a real socket pair, or
 * over a memory stream for the asynchronous slots. Buffered writes reach the inner stream on a
 * full buffer, a flush, a switch to reading or a close, so the tests flush before they look at the
 * inner data.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/streams/bufferedstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/tcpstream.h"

namespace {

// An inner stream that records every call. Seekable: one byte string read
// and written at one position. Not seekable (like a socket): reads come from
// `data`, writes go to `out`, and the Seek slot is empty.
struct Probe : Stream {
  std::string data;
  std::string out;
  // On a probe that is not seekable, writes leave this position alone; it counts the bytes read
  // from data.
  size_t pos = 0;
  std::vector<uint32_t> reads;  // length asked of each Read
  std::vector<uint32_t> writes; // length offered to each Write
  std::vector<std::pair<int64_t, uint32_t>> seeks;
  uint32_t maxPerWrite = 0;     // 0: take everything offered
  int64_t writeBudget = -1;     // bytes taken before writes fail; -1 no limit
  int failReads = 0;            // the next reads that fail
  bool closed = false;
  // Defined below the operation tables because it tells the two kinds apart by comparing the table
  // pointer.
  bool seekable() const;
};

// Logs the requested length before anything can fail, so refused reads count too. The end is a
// read that delivers nothing and returns 1; the last bytes themselves still come with 0.
ResultCode ProbeRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  Probe* p = static_cast<Probe*>(s);
  p->reads.push_back(length);
  *read = 0;
  if (p->failReads > 0) {
    p->failReads--;
    std::memset(buffer, 'X', length);  // a failing read may leave junk behind
    return ErrorFailure;
  }
  // The position can lie past the end after a seek or a smaller size; testing it first keeps the
  // unsigned subtraction from wrapping.
  size_t n = p->pos < p->data.size() ? std::min<size_t>(length, p->data.size() - p->pos) : 0;
  std::memcpy(buffer, p->data.data() + p->pos, n);
  p->pos += n;
  *read = static_cast<uint32_t>(n);
  return n == 0 ? 1 : 0;
}

// Logs the length offered, not the length taken. maxPerWrite shortens the piece first, then
// writeBudget.
ResultCode ProbeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  Probe* p = static_cast<Probe*>(s);
  p->writes.push_back(length);
  *written = 0;
  uint32_t n = length;
  if (p->maxPerWrite && n > p->maxPerWrite) n = p->maxPerWrite;
  if (p->writeBudget >= 0) {
    // The budget fails a write once it is used up. With a budget of 4, an offer of 16 is a
    // successful short write of 4, and the next offer of 12 fails.
    if (p->writeBudget == 0) return ErrorConnectionReset;
    if (n > p->writeBudget) n = static_cast<uint32_t>(p->writeBudget);
    p->writeBudget -= n;
  }
  const char* c = static_cast<const char*>(buffer);
  if (p->seekable()) {
    // Grows the data first so that replace has n bytes to overwrite; a write in the middle keeps
    // the length.
    if (p->data.size() < p->pos + n) p->data.resize(p->pos + n);
    p->data.replace(p->pos, n, c, n);
    p->pos += n;
  } else {
    p->out.append(c, n);
  }
  *written = n;
  return 0;
}

ResultCode ProbeSeek(Stream* s, int64_t offset, uint32_t origin) {
  Probe* p = static_cast<Probe*>(s);
  // Recorded before the range check, so a test that expects no seeks also catches refused ones.
  p->seeks.emplace_back(offset, origin);
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(p->pos) : static_cast<int64_t>(p->data.size());
  if (base + offset < 0) return ErrorNegativeSeek;
  p->pos = static_cast<size_t>(base + offset);
  return 0;
}

ResultCode ProbeGetPosition(Stream* s, uint64_t* position) {
  *position = static_cast<Probe*>(s)->pos;
  return 0;
}

ResultCode ProbeGetSize(Stream* s, uint64_t* size) {
  *size = static_cast<Probe*>(s)->data.size();
  return 0;
}

ResultCode ProbeSetSize(Stream* s, uint64_t size) {
  static_cast<Probe*>(s)->data.resize(size);
  return 0;
}

ResultCode ProbeClose(Stream* s, uint32_t) {
  static_cast<Probe*>(s)->closed = true;
  return 0;
}

// The Flush slot is null here, so flushing the buffer has to work over an inner stream without
// one. The asynchronous slots after Close are not listed and are therefore null.
const StreamOps SeekableOps = {ProbeRead,      ProbeWrite,     ProbeSeek, ProbeGetSize,   ProbeGetPosition,
                               ProbeSetSize,   nullptr,        StreamSlotZero, StreamSlotZero, StreamSlotZero,
                               ProbeClose};
const StreamOps SocketLikeOps = {ProbeRead, ProbeWrite, nullptr, nullptr,        nullptr,        nullptr,
                                 nullptr,   StreamSlotZero, StreamSlotZero, nullptr, ProbeClose};

bool Probe::seekable() const { return ops == &SeekableOps; }

// Digits(n).substr(k) is what a reader at position k should get up to position n, which is how the
// tests below write their expected text.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Owns the probe and the buffer over it. The buffer is created without ownership, and the
// destructor body closes it while the probe member still exists, so a late write-out has somewhere
// to go.
struct Buffered {
  Probe probe;
  Stream* s = nullptr;
  Buffered(uint32_t size, std::string data, bool seekable = true) {
    probe.ops = seekable ? &SeekableOps : &SocketLikeOps;
    probe.heap = ProcessHeap();
    probe.data = std::move(data);
    EXPECT_EQ(BufferedStreamCreate(size, ProcessHeap(), &probe, 0, &s), 0);
  }
  ~Buffered() {
    // A test that closes the stream itself sets s to null, which prevents a second close.
    if (s) StreamClose(s, 0);
  }
  // Returns just the bytes delivered and checks the result code, so a short read shows as a
  // shorter string.
  std::string Read(uint32_t n, ResultCode expect = 0) {
    std::string buf(n, '\0');
    uint32_t got = 0;
    EXPECT_EQ(StreamRead(s, &buf[0], n, &got), expect);
    buf.resize(got);
    return buf;
  }
};

TEST(BufferedStream, SmallReadsAreServedFromOneRefill) {
  Buffered b(16, Digits(100));
  EXPECT_EQ(b.Read(1), "a");
  EXPECT_EQ(b.probe.reads, std::vector<uint32_t>({16}));
  std::string rest;
  // The refill brought 16 bytes and one was handed out; these 15 reads empty the buffer exactly,
  // without a second inner read.
  for (int i = 0; i < 15; i++) rest += b.Read(1);
  EXPECT_EQ(rest, Digits(16).substr(1));
  EXPECT_EQ(b.probe.reads.size(), 1u);
}

// Each row: the reads made, the bytes each delivers, and the inner reads the
// whole sequence makes, with a 16-byte buffer over 100 bytes. Reads of more
// than half the buffer bypass it; a read makes at most one inner read.
TEST(BufferedStream, ReadPathsTable) {
  // The half-buffer rule applies to what is still missing after the buffered bytes are used. For
  // {2, 30}: the first read refills 16 and leaves 14, the second takes those and lacks 16, more
  // than 8, so it asks the inner stream directly. For {1, 20}: 15 are left, 5 are missing, and a
  // refill of 16 follows. In the last row, 96 bypasses, and the next refill asks for 16 but finds
  // 4.
  struct Case {
    const char* name;
    std::vector<uint32_t> asks;
    std::vector<uint32_t> gets;
    std::vector<uint32_t> innerReads;
  } cases[] = {
      {"3 buffered, then 10: the 3 and 7 of a refill", {1, 12, 10}, {1, 12, 10}, {16, 16}},
      {"12 with an empty buffer bypasses it", {12}, {12}, {12}},
      {"exactly half the buffer still refills", {8, 8}, {8, 8}, {16}},
      {"a rest of half the buffer after buffered bytes bypasses", {2, 30}, {2, 30}, {16, 16}},
      {"a small rest after buffered bytes refills", {1, 20}, {1, 20}, {16, 16}},
      {"1-, 2- and 4-byte reads from one refill", {4, 2, 4, 2, 4, 1}, {4, 2, 4, 2, 4, 1}, {16, 16}},
      {"a refill short of the end delivers what is left", {96, 8, 8}, {96, 4, 0}, {96, 16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffered b(16, Digits(100));
    std::string all;
    for (size_t i = 0; i < c.asks.size(); i++) {
      // A row that expects no bytes is at the end of the data, where the read must return 1.
      std::string got = b.Read(c.asks[i], c.gets[i] == 0 ? 1 : 0);
      EXPECT_EQ(got.size(), c.gets[i]) << "read " << i;
      all += got;
    }
    EXPECT_EQ(all, Digits(100).substr(0, all.size()));
    EXPECT_EQ(b.probe.reads, c.innerReads);
  }
}

TEST(BufferedStream, ReadsToTheEndInAnyPieces) {
  // 7, 8 and 9 lie on both sides of half the buffer, where reads change from refilling to
  // bypassing.
  for (uint32_t piece : {1u, 3u, 7u, 8u, 9u, 16u, 40u}) {
    SCOPED_TRACE(piece);
    Buffered b(16, Digits(100));
    std::string all;
    // One-byte reads need 100 rounds and one more for the end, so 200 stops a stream that never
    // ends without cutting a good one short.
    for (int guard = 0; guard < 200; guard++) {
      std::string buf(piece, '\0');
      uint32_t got = 0;
      ResultCode r = StreamRead(b.s, &buf[0], piece, &got);
      ASSERT_GE(r, 0);
      all.append(buf, 0, got);
      if (r == 1) {
        EXPECT_EQ(got, 0u);
        break;
      }
      ASSERT_GT(got, 0u);
    }
    EXPECT_EQ(all, Digits(100));
    EXPECT_EQ(b.Read(4, 1), "");  // stays at the end
  }
}

TEST(BufferedStream, FailedRefillKeepsTheBytesAlreadyBuffered) {
  Buffered b(16, Digits(100));
  b.Read(13);  // bypass: nothing buffered
  b.Read(1);   // refill of 16: "n" handed out, 15 buffered
  b.Read(12);  // 3 left ("...")
  b.probe.failReads = 1;
  // Three bytes, positions 26 to 28, are buffered and seven more need a refill, which fails and
  // scribbles X over its target. The call must deliver nothing and keep the three.
  EXPECT_EQ(b.Read(10, ErrorFailure), "");
  // The retry starts at position 26 again: the three kept bytes, then seven from a new refill. Any
  // X here would mean the failed refill had overwritten them.
  EXPECT_EQ(b.Read(10), Digits(36).substr(26));
}

TEST(BufferedStream, SmallWritesCollectAndLargeOnesBypass) {
  Buffered b(16, "");
  uint32_t n = 0;
  for (int i = 0; i < 5; i++) ASSERT_EQ(StreamWrite(b.s, "abc", 3, &n), 0);
  EXPECT_TRUE(b.probe.writes.empty());
  // 15 buffered; 2 more: fill the room, write the 16 out, keep 1.
  ASSERT_EQ(StreamWrite(b.s, "de", 2, &n), 0);
  EXPECT_EQ(n, 2u);
  // The write happens when the buffer is full, not one byte earlier: 15 bytes stayed put, and the
  // 16th sent all of them at once.
  EXPECT_EQ(b.probe.writes, std::vector<uint32_t>({16}));
  // A write of more than half the buffer goes straight through after the room is filled.
  std::string big = Digits(30);
  ASSERT_EQ(StreamWrite(b.s, big.data(), 30, &n), 0);
  EXPECT_EQ(n, 30u);
  // One byte was buffered, so 15 of the 30 fill the room and 16 go out. The other 15 are more than
  // half the buffer and go out directly, leaving nothing for the flush.
  EXPECT_EQ(b.probe.writes, std::vector<uint32_t>({16, 16, 15}));
  ASSERT_EQ(StreamFlush(b.s, 0), 0);
  EXPECT_EQ(b.probe.data, "abcabcabcabcabcde" + big);
}

TEST(BufferedStream, WriteOutLoopsOnShortInnerWrites) {
  Buffered b(16, "");
  b.probe.maxPerWrite = 3;
  ASSERT_EQ(StreamWriteAll(b.s, "0123456789", 10), 0);
  ASSERT_EQ(StreamFlush(b.s, StreamFlushThisOnly), 0);
  EXPECT_EQ(b.probe.data, "0123456789");
  // Each inner write takes 3 bytes and the loop offers the remainder again: 10, 7, 4, then 1.
  EXPECT_EQ(b.probe.writes, std::vector<uint32_t>({10, 7, 4, 1}));
}

TEST(BufferedStream, FailedWriteOutLosesAndDuplicatesNothing) {
  Buffered b(16, "");
  // Ten bytes exceed half the buffer but fit in its free room, so they are kept; bypassing
  // concerns what is left once the room is filled.
  ASSERT_EQ(StreamWrite(b.s, "0123456789", 10, nullptr), 0);
  b.probe.writeBudget = 4;
  // Fills the room (6 of the 10 new bytes) and writes out: only 4 old bytes get through.
  uint32_t n = 99;
  // After 4 bytes get through, the buffer holds 6 old bytes and 6 new ones. Since the call reports
  // failure, the caller will send all ten again, so the 6 new ones must be taken back out while
  // the 6 old ones stay.
  EXPECT_EQ(StreamWrite(b.s, "ABCDEFGHIJ", 10, &n), ErrorConnectionReset);
  // The old bytes are still pending, so a flush meets the same failure instead of reporting
  // success.
  EXPECT_EQ(StreamFlush(b.s, 0), ErrorConnectionReset);
  b.probe.writeBudget = -1;
  // The caller retries the write that failed; then everything arrives once.
  ASSERT_EQ(StreamWriteAll(b.s, "ABCDEFGHIJ", 10), 0);
  ASSERT_EQ(StreamFlush(b.s, 0), 0);
  EXPECT_EQ(b.probe.data, "0123456789ABCDEFGHIJ");
}

TEST(BufferedStream, FailedWriteOutAfterSomeNewBytesIsAShortWrite) {
  Buffered b(16, "");
  ASSERT_EQ(StreamWrite(b.s, "0123456789", 10, nullptr), 0);
  b.probe.writeBudget = 12;  // the 10 old bytes and 2 of the new ones
  uint32_t n = 0;
  ASSERT_EQ(StreamWrite(b.s, "ABCDEFGHIJ", 10, &n), 0);
  // Two new bytes are already in the inner stream, so the call must report them as a success of 2.
  // The 4 new bytes still in the buffer are withdrawn, and the caller continues from C.
  EXPECT_EQ(n, 2u);
  b.probe.writeBudget = -1;
  ASSERT_EQ(StreamWriteAll(b.s, "CDEFGHIJ", 8), 0);
  ASSERT_EQ(StreamFlush(b.s, 0), 0);
  EXPECT_EQ(b.probe.data, "0123456789ABCDEFGHIJ");
}

// Builds the probe by hand because the stream has to own it, unlike in Buffered. Closing a probe
// just sets a flag, so it may live on the stack.
TEST(BufferedStream, CloseReportsAFailedWriteOutAndStillClosesTheInner) {
  Probe probe;
  probe.ops = &SeekableOps;
  probe.heap = ProcessHeap();
  probe.writeBudget = 0;
  Stream* s = nullptr;
  ASSERT_EQ(BufferedStreamCreate(64, ProcessHeap(), &probe, StreamOwnsInner, &s), 0);
  ASSERT_EQ(StreamWrite(s, "tail", 4, nullptr), 0);
  // The four bytes are still buffered, so Close is the last chance to tell the caller that they
  // were lost.
  EXPECT_EQ(StreamClose(s, 0), ErrorConnectionReset);
  EXPECT_TRUE(probe.closed);
}

TEST(BufferedStream, CloseLeavesAnInnerItDoesNotOwn) {
  Buffered b(64, "");
  ASSERT_EQ(StreamWrite(b.s, "tail", 4, nullptr), 0);
  EXPECT_EQ(StreamClose(b.s, 0), 0);
  b.s = nullptr;
  EXPECT_FALSE(b.probe.closed);
  EXPECT_EQ(b.probe.data, "tail");
}

TEST(BufferedStream, SwitchingModesKeepsTheLogicalPosition) {
  // Write then read: the 5 bytes reach the inner stream before the read.
  {
    Buffered b(16, Digits(20));
    ASSERT_EQ(StreamWrite(b.s, "VWXYZ", 5, nullptr), 0);
    // The write moved the inner position to 5, so the refill starts there. Reading before writing
    // out would have returned "abc".
    EXPECT_EQ(b.Read(3), "fgh");
    EXPECT_EQ(b.probe.data.substr(0, 8), "VWXYZfgh");
  }
  // Read then write on a seekable inner: the write lands right after what was consumed.
  {
    Buffered b(16, Digits(20));
    EXPECT_EQ(b.Read(4), "abcd");
    // The refill left the inner stream at 16 while the caller stands at 4. The 12 unread bytes
    // have to be undone by a seek, or "12" would land at 16.
    ASSERT_EQ(StreamWrite(b.s, "12", 2, nullptr), 0);
    ASSERT_EQ(StreamFlush(b.s, 0), 0);
    EXPECT_EQ(b.probe.data, "abcd12" + Digits(20).substr(6));
    // After the flush the position is 6, and the read must fetch from there and not from the old
    // read-ahead.
    EXPECT_EQ(b.Read(2), "gh");
  }
}

TEST(BufferedStream, ReadToWriteNeverSeeksAStreamThatCannotSeek) {
  Buffered b(16, "REQ1REQ2", false);
  // The refill asks for 16 and takes all 8 bytes, so REQ2 now exists nowhere but in the buffer.
  // Dropping it on the switch to writing would lose it, as this inner stream cannot go back.
  EXPECT_EQ(b.Read(4), "REQ1");
  ASSERT_EQ(StreamWrite(b.s, "RESP", 4, nullptr), 0);
  ASSERT_EQ(StreamFlush(b.s, 0), 0);
  EXPECT_TRUE(b.probe.seeks.empty());
  EXPECT_EQ(b.probe.out, "RESP");
  // The bytes read ahead before writing are still the next ones.
  EXPECT_EQ(b.Read(4), "REQ2");
  EXPECT_EQ(b.Read(4, 1), "");
}

TEST(BufferedStream, RequestAndReplyOverASocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Stream* tcp = nullptr;
  ASSERT_EQ(TcpStreamCreateFromSocket(fds[0], ProcessHeap(), &tcp), 0);
  Stream* s = nullptr;
  ASSERT_EQ(BufferedStreamCreate(4096, ProcessHeap(), tcp, StreamOwnsInner, &s), 0);
  ASSERT_EQ(write(fds[1], "first|second", 12), 12);
  char buf[16] = {};
  ASSERT_EQ(StreamReadExact(buf, s, 6), 0);
  EXPECT_EQ(std::string(buf, 6), "first|");
  ASSERT_EQ(StreamWriteAll(s, "reply", 5), 0);
  // The reply is far smaller than the 4096-byte buffer and stays there until flushed; without this
  // line the read on the other end would block.
  ASSERT_EQ(StreamFlush(s, 0), 0);
  char reply[8] = {};
  ASSERT_EQ(read(fds[1], reply, sizeof reply), 5);
  EXPECT_EQ(std::string(reply, 5), "reply");
  ASSERT_EQ(StreamReadExact(buf, s, 6), 0);
  EXPECT_EQ(std::string(buf, 6), "second");
  close(fds[1]);
  uint32_t got = 7;
  EXPECT_EQ(StreamRead(s, buf, 1, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

TEST(BufferedStream, PositionAndSeeks) {
  {
    Buffered b(16, "");
    ASSERT_EQ(StreamWrite(b.s, "12345", 5, nullptr), 0);
    uint64_t pos = 0;
    ASSERT_EQ(StreamGetPosition(b.s, &pos), 0);
    EXPECT_EQ(pos, 5u);  // buffered bytes count before they are written
    ASSERT_EQ(StreamFlush(b.s, 0), 0);
    ASSERT_EQ(StreamGetPosition(b.s, &pos), 0);
    EXPECT_EQ(pos, 5u);
  }
  {
    Buffered b(16, Digits(100));
    // 50 is more than half of 16, so nothing is buffered. The next read refills positions 50 to 65
    // and leaves the inner stream at 66.
    b.Read(50);  // bypass, inner at 50
    EXPECT_EQ(b.Read(4), Digits(54).substr(50));
    // From 54 back to 51, which the buffer still holds: consumed bytes stay usable until the next
    // refill.
    ASSERT_EQ(StreamSeek(b.s, -3, StreamSeekCurrent), 0);
    EXPECT_TRUE(b.probe.seeks.empty());  // stayed inside the buffer
    EXPECT_EQ(b.Read(2), Digits(53).substr(51));
    // The read ended at 53, so this moves to 58, again inside the buffered range. The inner stream
    // is still at 66, 8 bytes ahead.
    ASSERT_EQ(StreamSeek(b.s, 5, StreamSeekCurrent), 0);
    EXPECT_TRUE(b.probe.seeks.empty());
    uint64_t pos = 0;
    ASSERT_EQ(StreamGetPosition(b.s, &pos), 0);
    EXPECT_EQ(pos, 58u);
    // Back 30: the inner stream moves by -30 less the 8 bytes still read ahead.
    ASSERT_EQ(StreamSeek(b.s, -30, StreamSeekCurrent), 0);
    ASSERT_EQ(b.probe.seeks.size(), 1u);
    // The target is 58 - 30 = 28 and the inner stream stands at 66, so the relative move is 28 -
    // 66 = -38. Passing on -30 alone would land at 36.
    EXPECT_EQ(b.probe.seeks[0].first, -38);
    EXPECT_EQ(b.probe.seeks[0].second, 1u);
    EXPECT_EQ(b.Read(3), Digits(31).substr(28));
    ASSERT_EQ(StreamSeek(b.s, -2, StreamSeekEnd), 0);
    EXPECT_EQ(b.Read(8), Digits(100).substr(98));
    EXPECT_EQ(StreamSeek(b.s, 0, 3), ErrorInvalidArgument);
  }
}

TEST(BufferedStream, SeekClearsTheEnd) {
  Buffered b(16, "abc");
  EXPECT_EQ(b.Read(8), "abc");
  // The end has now been seen. The seek below must forget that as well as move, or the next read
  // would return 1 at once.
  EXPECT_EQ(b.Read(8, 1), "");
  ASSERT_EQ(StreamSeek(b.s, 1, StreamSeekBegin), 0);
  EXPECT_EQ(b.Read(8), "bc");
}

TEST(BufferedStream, SetSizeDropsReadAheadBeyondTheNewEnd) {
  Buffered b(16, Digits(40));
  EXPECT_EQ(b.Read(4), "abcd");
  // The buffer already holds positions 4 to 15. Only 4 and 5 remain within the new size, so the
  // ten bytes after them must not be handed out.
  ASSERT_EQ(StreamSetSize(b.s, 6), 0);
  EXPECT_EQ(b.Read(8), "ef");
  EXPECT_EQ(b.Read(8, 1), "");
}

TEST(BufferedStream, GetSizeCountsBufferedBytes) {
  Buffered b(16, "abc");
  ASSERT_EQ(StreamSeek(b.s, 0, StreamSeekEnd), 0);
  ASSERT_EQ(StreamWrite(b.s, "de", 2, nullptr), 0);
  uint64_t size = 0;
  ASSERT_EQ(StreamGetSize(b.s, &size), 0);
  EXPECT_EQ(size, 5u);
}

// A caller of the asynchronous slots whose routine keeps writing the next
// piece from inside itself, as a response writer would.
struct AsyncWriter {
  // Must stay the first member: the stream hands the routine a pointer to this block, and the
  // routine casts it back to the whole AsyncWriter.
  StreamAsyncBlock base;
  Stream* s;
  std::string source;
  size_t pos = 0;
  size_t turn = 0;
  int depth = 0;
  int maxDepth = 0;
  bool closing = false;
  bool closed = false;
  ResultCode last = 0;
  // The sizes surround the 256-byte buffer and its half: 129 is just over half, 256 fills it, 300
  // exceeds it. The last piece is cut to what is left of the source.
  uint32_t NextPiece() {
    static const uint32_t pieces[] = {100, 7, 300, 1, 129, 256, 40};
    uint32_t n = pieces[turn++ % 7];
    return static_cast<uint32_t>(std::min<size_t>(n, source.size() - pos));
  }
};

// Runs once for each finished operation and starts the next write from inside itself. The depth
// counter shows whether the stream calls it again before it has returned.
void WriterRoutine(StreamAsyncBlock* block, uint32_t count, ResultCode status) {
  AsyncWriter* w = reinterpret_cast<AsyncWriter*>(block);
  w->depth++;
  w->maxDepth = std::max(w->maxDepth, w->depth);
  w->last = status;
  // Tested first so that the completion of the close is not taken for a finished write, which
  // would advance pos.
  if (w->closing) {
    w->closed = true;
  } else if (status >= 0) {
    w->pos += count;
    if (w->pos < w->source.size()) {
      uint32_t n = w->NextPiece();
      // The source text is not changed after the first write, so this pointer stays valid until
      // the operation completes.
      w->s->ops->AsyncWrite(w->s, w->source.data() + w->pos, n, block);
    }
  }
  w->depth--;
}

TEST(BufferedStream, AsynchronousWritesRunAsALoopAndCloseWritesOut) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owned inner" : "inner not owned");
    Stream* m = nullptr;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &m), 0);
    Stream* s = nullptr;
    ASSERT_EQ(BufferedStreamCreate(256, ProcessHeap(), m, owns ? StreamOwnsInner : 0, &s), 0);
    StreamAsyncBlock* block = nullptr;
    ASSERT_EQ(s->ops->AsyncCreate(s, sizeof(AsyncWriter), WriterRoutine, &block), 0);
    // AsyncCreate returns raw memory of the requested size; the members, among them a std::string,
    // have to be constructed in it.
    AsyncWriter* w = new (block) AsyncWriter;
    // Set again because constructing the object over the block need not preserve what AsyncCreate
    // stored there.
    w->base.routine = WriterRoutine;
    w->s = s;
    w->source = Digits(20000);
    // Starts a chain that has ended when this call returns: the checks below find the full 20000
    // bytes taken. Calling the routine recursively would nest over a hundred levels deep.
    ASSERT_EQ(s->ops->AsyncWrite(s, w->source.data(), w->NextPiece(), block), 0);
    EXPECT_EQ(w->last, 0);
    EXPECT_EQ(w->pos, w->source.size());
    EXPECT_EQ(w->maxDepth, 1);  // never nested, however many writes
    w->closing = true;
    // Copied because the stream no longer exists after AsyncClose, while the block still has to be
    // freed through the table.
    const StreamOps* ops = s->ops;
    ASSERT_EQ(ops->AsyncClose(s, block, 0), 0);
    EXPECT_TRUE(w->closed);
    EXPECT_EQ(w->last, 0);
    // An owned memory stream went away with the buffer, so its content can be inspected in the
    // other case alone.
    if (!owns) {
      MemoryStream* mem = MemoryStreamFrom(m);
      EXPECT_TRUE(std::string(reinterpret_cast<char*>(mem->buffer), mem->size) == w->source);
    }
    // Releases the string inside the object before AsyncFree gives back the memory around it.
    w->~AsyncWriter();
    EXPECT_EQ(ops->AsyncFree(nullptr, block), 0);  // the stream is gone by now
    if (!owns) StreamClose(m, 0);
  }
}

TEST(BufferedStream, AsynchronousSlotsNeedThemInTheInnerStream) {
  Buffered b(16, "");
  // A non-null start value shows that the failing call resets the pointer.
  StreamAsyncBlock* block = reinterpret_cast<StreamAsyncBlock*>(1);
  EXPECT_EQ(b.s->ops->AsyncCreate(b.s, 16, WriterRoutine, &block), ErrorNotImplemented);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(b.s->ops->AsyncRead, nullptr);
}

TEST(BufferedStream, CreateRefusesBadArguments) {
  Probe probe;
  probe.ops = &SeekableOps;
  Stream* s = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(BufferedStreamCreate(16, ProcessHeap(), nullptr, 0, &s), ErrorInvalidArgument);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(BufferedStreamCreate(0, ProcessHeap(), &probe, 0, &s), ErrorInvalidArgument);
}

}  // namespace
