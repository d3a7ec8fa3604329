/*
 * Checks that the images held by a wand can be read as a seekable stream of encoded file bytes.
 * The graphics library is loaded once for the suite, and each test gets a fresh wand which it may
 * fill with plain images, give a format and pass to ImageBlobStreamCreate. The stream is then
 * drained or moved through the general Stream calls, and two tests decode the bytes with a second
 * wand to show that they form a real picture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/magickapi.h"
#include "base/streams/imagestream.h"

namespace {

class ImageBlobStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(DynLibraryLoad(&gMagickLibrary), ResultOk); }
  static void TearDownTestSuite() { DynLibraryStop(&gMagickLibrary); }

  void SetUp() override { wand_ = gMagick.NewMagickWand(); }
  void TearDown() override { gMagick.DestroyMagickWand(wand_); }

  // Each call adds one more image to wand_, so two calls leave a two-frame wand. A failed ASSERT
  // here leaves this helper, not the test that called it.
  void AddImage(const char* color, size_t width, size_t height) {
    PixelWand* p = gMagick.NewPixelWand();
    gMagick.PixelSetColor(p, color);
    ASSERT_EQ(gMagick.MagickNewImage(wand_, width, height, p), MagickTrue);
    gMagick.DestroyPixelWand(p);
  }

  std::string ReadAll(Stream* s, uint32_t want) {
    std::string out;
    std::vector<char> b(want);
    for (;;) {
      uint32_t got = 0;
      ResultCode r = StreamRead(s, b.data(), want, &got);
      EXPECT_GE(r, 0);
      // Append before looking at the status: the read that reports the end with 1 may still
      // deliver the last bytes.
      out.append(b.data(), got);
      if (r != 0) break;
    }
    return out;
  }

  MagickWand* wand_ = nullptr;
};

TEST_F(ImageBlobStreamTest, OneImageReadsAsItsEncodedFile) {
  AddImage("red", 4, 3);
  ASSERT_EQ(gMagick.MagickSetImageFormat(wand_, "PNG"), MagickTrue);
  Stream* s = nullptr;
  ASSERT_EQ(ImageBlobStreamCreate(ProcessHeap(), wand_, &s), 0);
  uint64_t size = 0;
  ASSERT_EQ(StreamGetSize(s, &size), 0);
  // Seven is less than the eight-byte PNG signature, so even the signature has to be joined from
  // two reads.
  std::string bytes = ReadAll(s, 7);
  EXPECT_EQ(bytes.size(), size);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The bytes are a picture the library reads back.
  MagickWand* check = gMagick.NewMagickWand();
  ASSERT_EQ(gMagick.MagickReadImageBlob(check, bytes.data(), bytes.size()), MagickTrue);
  EXPECT_EQ(gMagick.MagickGetImageWidth(check), 4u);
  EXPECT_EQ(gMagick.MagickGetImageHeight(check), 3u);
  gMagick.DestroyMagickWand(check);
  // In these queries 0 means yes and 1 means no: the stream reads and seeks but takes no writes.
  EXPECT_EQ(StreamCanRead(s), 0);
  EXPECT_EQ(StreamCanWrite(s), 1);
  EXPECT_EQ(StreamCanSeek(s), 0);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

TEST_F(ImageBlobStreamTest, SeveralImagesMakeOneMultiImageFile) {
  AddImage("red", 2, 2);
  AddImage("blue", 2, 2);
  ASSERT_EQ(gMagick.MagickSetFormat(wand_, "GIF"), MagickTrue);
  // The format is set on the wand and on every image. The reset puts the iterator before the first
  // image, so the loop does not skip any.
  gMagick.MagickResetIterator(wand_);
  while (gMagick.MagickNextImage(wand_) != MagickFalse) gMagick.MagickSetImageFormat(wand_, "GIF");
  Stream* s = nullptr;
  ASSERT_EQ(ImageBlobStreamCreate(ProcessHeap(), wand_, &s), 0);
  std::string bytes = ReadAll(s, 4096);
  EXPECT_EQ(bytes.substr(0, 4), "GIF8");
  MagickWand* check = gMagick.NewMagickWand();
  ASSERT_EQ(gMagick.MagickReadImageBlob(check, bytes.data(), bytes.size()), MagickTrue);
  EXPECT_EQ(gMagick.MagickGetNumberImages(check), 2u);
  gMagick.DestroyMagickWand(check);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

TEST_F(ImageBlobStreamTest, EmptyWandHasNoBlob) {
  Stream* s = nullptr;
  EXPECT_EQ(ImageBlobStreamCreate(ProcessHeap(), wand_, &s), ErrorFailure);
}

TEST_F(ImageBlobStreamTest, SeekAndRead) {
  AddImage("green", 8, 8);
  ASSERT_EQ(gMagick.MagickSetImageFormat(wand_, "PNG"), MagickTrue);
  Stream* s = nullptr;
  ASSERT_EQ(ImageBlobStreamCreate(ProcessHeap(), wand_, &s), 0);
  uint64_t size = 0, position = 0;
  ASSERT_EQ(StreamGetSize(s, &size), 0);
  char b[8];
  uint32_t got = 0;
  // The rows share one stream and run in order, each starting where the last one ended: 1, then 1
  // + 2 = 3, then 3 - 1 = 2. A refused seek must leave the position alone, so the failing rows all
  // repeat 0x7fffffff.
  struct {
    int64_t offset;
    uint32_t origin;
    ResultCode result;
    int64_t position;
  } cases[] = {
      {1, StreamSeekBegin, 0, 1},
      {2, StreamSeekCurrent, 0, 3},
      {-1, StreamSeekCurrent, 0, 2},
      {-4, StreamSeekEnd, 0, static_cast<int64_t>(size) - 4},
      {100, StreamSeekEnd, 0, static_cast<int64_t>(size) + 100},  // past the end is allowed
      {0x7fffffff, StreamSeekBegin, 0, 0x7fffffff},
      {0x80000000, StreamSeekBegin, ErrorInvalidArgument, 0x7fffffff},
      {1, StreamSeekCurrent, ErrorInvalidArgument, 0x7fffffff},
      {-1, StreamSeekBegin, ErrorInvalidArgument, 0x7fffffff},
      {INT64_MIN, StreamSeekEnd, ErrorInvalidArgument, 0x7fffffff},
      {INT64_MAX, StreamSeekEnd, ErrorInvalidArgument, 0x7fffffff},
      {0, 3, ErrorInvalidArgument, 0x7fffffff},
  };
  for (auto& c : cases) {
    EXPECT_EQ(StreamSeek(s, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
    ASSERT_EQ(StreamGetPosition(s, &position), 0);
    EXPECT_EQ(position, static_cast<uint64_t>(c.position)) << c.offset << " from " << c.origin;
  }
  EXPECT_EQ(StreamRead(s, b, 8, &got), 1);  // past the end
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(StreamSeek(s, -3, StreamSeekEnd), 0);
  EXPECT_EQ(StreamRead(s, b, 8, &got), 1);  // the rest, and the end
  EXPECT_EQ(got, 3u);
  // Offset 1 skips the 0x89 byte, so the next three bytes are the letters PNG. More data follows,
  // hence status 0.
  ASSERT_EQ(StreamSeek(s, 1, StreamSeekBegin), 0);
  EXPECT_EQ(StreamRead(s, b, 3, &got), 0);
  EXPECT_EQ(std::string(b, got), "PNG");
  EXPECT_EQ(StreamClose(s, 0), 0);
}

}  // namespace
