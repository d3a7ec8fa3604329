/*
 * Checks a stream that joins other streams end to end, mostly through Sequence, which builds one
 * over FakeStream members that the test can inspect. Reads run on from one member to the next and
 * return 1 only when nothing is left, while a seek moves just the member that holds the target.
 * Further tests cover adding and removing members, and which of them are closed with the sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/streams/sequencestream.h"
#include "streamtestutil.h"

namespace {


// A sequence over members the test keeps (not owned unless asked).
struct Sequence {
  Stream* s = nullptr;
  // The stream is given raw pointers to the members. Holding each through unique_ptr keeps its
  // address fixed while the vector grows.
  std::vector<std::unique_ptr<FakeStream>> members;
  explicit Sequence(std::vector<std::string> contents) {
    EXPECT_EQ(ConcatStreamCreate(ProcessHeap(), &s), 0);
    for (auto& c : contents) {
      members.push_back(std::make_unique<FakeStream>(c));
      EXPECT_EQ(ConcatStreamAppend(s, members.back().get(), 0), 0);
    }
  }
  // The body runs before the fields are destroyed, so the stream is closed while its members still
  // exist.
  ~Sequence() { EXPECT_EQ(StreamClose(s, 0), 0); }
  // Returns only the bytes delivered, with the result code in r, so a short read can be told from
  // the end.
  std::string Read(uint32_t want, ResultCode* r) {
    std::vector<char> b(want);
    uint32_t got = 0;
    *r = StreamRead(s, b.data(), want, &got);
    return std::string(b.data(), got);
  }
  uint64_t Position() {
    uint64_t p = 0;
    EXPECT_EQ(StreamGetPosition(s, &p), 0);
    return p;
  }
};

TEST(SequenceStream, ReadFillsTheRequestAcrossMembers) {
  Sequence q({"ab", "cd"});
  ResultCode r;
  EXPECT_EQ(q.Read(3, &r), "abc");
  EXPECT_EQ(r, 0);
  // A short read still returns 0, since it brought something; 1 comes only with no bytes, and
  // comes again on each later read.
  EXPECT_EQ(q.Read(3, &r), "d");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(q.Read(3, &r), "");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(q.Read(3, &r), "");
  EXPECT_EQ(r, 1);
}

TEST(SequenceStream, ShortReadsAndEmptyMembersAreCrossed) {
  Sequence q({"", "hello", "", " ", "world", ""});
  // Each member now gives at most 2 bytes a call, so "hello" takes three calls, and a short answer
  // must not be taken for the member's end.
  for (auto& m : q.members) m->maxRead = 2;
  ResultCode r;
  EXPECT_EQ(q.Read(100, &r), "hello world");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(q.Read(100, &r), "");
  EXPECT_EQ(r, 1);
  uint64_t size = 0;
  ASSERT_EQ(StreamGetSize(q.s, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(q.Position(), 11u);
}

TEST(SequenceStream, NoMembers) {
  Sequence q({});
  ResultCode r;
  EXPECT_EQ(q.Read(4, &r), "");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(q.Position(), 0u);
  EXPECT_EQ(StreamSeek(q.s, 0, StreamSeekBegin), 0);
  // With no member to take the position, going past the end fails, whereas a sequence with members
  // lets its last one be sought beyond its end.
  EXPECT_EQ(StreamSeek(q.s, 1, StreamSeekBegin), ErrorFailure);
}

TEST(SequenceStream, SeekPositionsOnlyTheMemberWhereTheTargetLies) {
  const std::string ten = "0123456789";
  // Two members of ten bytes make a length of 20. An offset of -14 from the end gives 6, inside
  // the first member, and 15 from the begin gives 5 in the second. A refused seek leaves
  // everything in place: from 15, an offset of -16 would give -1, so the position stays 15.
  struct Case {
    int64_t startPosition;  // sought from the begin first
    int64_t offset;
    uint32_t origin;
    ResultCode result;
    int64_t position;       // of the whole sequence afterwards
    size_t member;
    size_t memberPosition;
  } cases[] = {
      {0, 15, StreamSeekBegin, 0, 15, 1, 5},
      {0, 10, StreamSeekBegin, 0, 10, 0, 10},  // the first member's end, not the second's start
      {0, 0, StreamSeekBegin, 0, 0, 0, 0},
      {0, 25, StreamSeekBegin, 0, 25, 1, 15},   // past the end of the last member
      {0, -1, StreamSeekBegin, ErrorInvalidArgument, 0, 0, 0},
      {5, 7, StreamSeekCurrent, 0, 12, 1, 2},
      {5, 5, StreamSeekCurrent, 0, 10, 0, 10},
      {5, 20, StreamSeekCurrent, 0, 25, 1, 15},
      {15, -3, StreamSeekCurrent, 0, 12, 1, 2},
      {15, -8, StreamSeekCurrent, 0, 7, 0, 7},
      {15, -15, StreamSeekCurrent, 0, 0, 0, 0},
      {15, -16, StreamSeekCurrent, ErrorInvalidArgument, 15, 1, 5},
      {5, 0, StreamSeekCurrent, 0, 5, 0, 5},
      {0, 0, StreamSeekEnd, 0, 20, 1, 10},
      {0, 3, StreamSeekEnd, 0, 23, 1, 13},
      {0, -4, StreamSeekEnd, 0, 16, 1, 6},
      {0, -14, StreamSeekEnd, 0, 6, 0, 6},
      {0, -21, StreamSeekEnd, ErrorInvalidArgument, 0, 0, 0},
      {0, 0, 3, ErrorInvalidArgument, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.startPosition) + " " + std::to_string(c.offset) + " origin " +
                 std::to_string(c.origin));
    // Built anew for each case, because a seek leaves the other member where an earlier one put
    // it.
    Sequence q({ten, ten});
    ASSERT_EQ(StreamSeek(q.s, c.startPosition, StreamSeekBegin), 0);
    EXPECT_EQ(StreamSeek(q.s, c.offset, c.origin), c.result);
    EXPECT_EQ(q.Position(), static_cast<uint64_t>(c.position));
    EXPECT_EQ(q.members[c.member]->position, c.memberPosition);
    ResultCode r;
    // Reading goes on from there (from the first member's end into the second).
    if (c.position < 20) {
      // At position 10 the first member stands at its end and the second at its start, so the byte
      // read is the second's '0', which is ten[10 % 10].
      EXPECT_EQ(q.Read(1, &r), std::string(1, ten[c.position % 10]));
    }
  }
}

TEST(SequenceStream, SeekBackToTheStartLeavesLaterMembersWhereTheyStood) {
  Sequence q({"abc", "def"});
  ResultCode r;
  EXPECT_EQ(q.Read(100, &r), "abcdef");
  ASSERT_EQ(StreamSeek(q.s, 0, StreamSeekBegin), 0);
  EXPECT_EQ(q.members[0]->position, 0u);
  EXPECT_EQ(q.members[1]->position, 3u);
  // The position is 0 although the second member stands at 3, so only what lies up to the current
  // member counts.
  EXPECT_EQ(q.Position(), 0u);
  // So a second pass reads the first member and then finds the second at its end.
  EXPECT_EQ(q.Read(100, &r), "abc");
}

TEST(SequenceStream, AppendRemoveAndSeekability) {
  Sequence q({"ab"});
  EXPECT_EQ(StreamCanSeek(q.s), 0);
  EXPECT_EQ(StreamCanRead(q.s), 0);
  EXPECT_EQ(StreamCanWrite(q.s), 1);
  FakeStream pipe("cd");
  pipe.seekable = false;
  ASSERT_EQ(ConcatStreamAppend(q.s, &pipe, 1), 0);
  // Here 1 means no: a single member that cannot seek makes the whole sequence unseekable.
  EXPECT_EQ(StreamCanSeek(q.s), 1);
  // The flag is compared as stored (1), and a removal does not close.
  EXPECT_EQ(ConcatStreamRemove(q.s, &pipe, 0), ErrorUnexpected);
  EXPECT_EQ(ConcatStreamRemove(q.s, &pipe, 1), 0);
  EXPECT_EQ(pipe.closes, 0);
  EXPECT_EQ(StreamCanSeek(q.s), 1);  // stays "no" once a member could not seek
  FakeStream stranger;
  // A stream that was never added gives the same error as a wrong flag.
  EXPECT_EQ(ConcatStreamRemove(q.s, &stranger, 0), ErrorUnexpected);
  ResultCode r;
  EXPECT_EQ(q.Read(100, &r), "ab");
  // Other kinds are refused.
  EXPECT_EQ(ConcatStreamAppend(&stranger, &pipe, 0), ErrorInvalidArgument);
  EXPECT_EQ(ConcatStreamRemove(&stranger, &pipe, 0), ErrorInvalidArgument);
}

TEST(SequenceStream, RemovingTheCurrentMemberKeepsReadingSafe) {
  Sequence q({"ab", "cd"});
  ResultCode r;
  EXPECT_EQ(q.Read(3, &r), "abc");  // current member: the second
  ASSERT_EQ(ConcatStreamRemove(q.s, q.members[1].get(), 0), 0);
  EXPECT_EQ(q.Read(3, &r), "");     // the index falls back onto the last member, at its end
  EXPECT_EQ(r, 1);
  // The byte already read from the removed member no longer counts, which leaves the 2 of "ab".
  EXPECT_EQ(q.Position(), 2u);
}

TEST(SequenceStream, CloseClosesOwnedMembersAndPassesFailuresOn) {
  FakeStream owned("x"), borrowed("y");
  Stream* s = nullptr;
  ASSERT_EQ(ConcatStreamCreate(ProcessHeap(), &s), 0);
  // Any nonzero flag would not be a fair claim from one value, but 9 shows that ownership isn't
  // limited to a flag of 1.
  ASSERT_EQ(ConcatStreamAppend(s, &owned, 9), 0);
  ASSERT_EQ(ConcatStreamAppend(s, &borrowed, 0), 0);
  EXPECT_EQ(StreamClose(s, 3), 0);
  EXPECT_EQ(owned.closes, 1);
  EXPECT_EQ(owned.closeFlags, 3u);
  EXPECT_EQ(borrowed.closes, 0);

  // A member without a size makes the size and the position fail.
  FakeStream sized("abc");
  // A copy of the table, so that clearing GetSize affects only the stream pointed at it and not
  // every FakeStream sharing the original.
  StreamOps noSize = *sized.ops;
  noSize.GetSize = nullptr;
  FakeStream unsized("def");
  unsized.ops = &noSize;
  ASSERT_EQ(ConcatStreamCreate(ProcessHeap(), &s), 0);
  ASSERT_EQ(ConcatStreamAppend(s, &unsized, 0), 0);
  ASSERT_EQ(ConcatStreamAppend(s, &sized, 0), 0);
  uint64_t v = 0;
  EXPECT_EQ(StreamGetSize(s, &v), ErrorNotImplemented);
  char b[8];
  uint32_t got = 0;
  // Reads "defab", which makes the second member current. The position then needs the full size of
  // the first, the one that has none, so the order of the two appends matters.
  ASSERT_EQ(StreamRead(s, b, 5, &got), 0);
  EXPECT_EQ(StreamGetPosition(s, &v), ErrorNotImplemented);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

}  // namespace
