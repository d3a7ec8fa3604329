#include "base/magickapi.h"

MagickApi gMagick;

namespace {

#define MAGICK_SYMBOL(name) DYN_API_SYMBOL(gMagick, name)

const DynSymbol kMagickSymbols[] = {
    MAGICK_SYMBOL(MagickWandGenesis),
    MAGICK_SYMBOL(MagickWandTerminus),
    MAGICK_SYMBOL(MagickSetResourceLimit),
    MAGICK_SYMBOL(MagickRelinquishMemory),
    MAGICK_SYMBOL(NewMagickWand),
    MAGICK_SYMBOL(DestroyMagickWand),
    MAGICK_SYMBOL(NewPixelWand),
    MAGICK_SYMBOL(DestroyPixelWand),
    MAGICK_SYMBOL(PixelSetColor),
    MAGICK_SYMBOL(MagickNewImage),
    MAGICK_SYMBOL(MagickReadImageBlob),
    MAGICK_SYMBOL(MagickGetNumberImages),
    MAGICK_SYMBOL(MagickResetIterator),
    MAGICK_SYMBOL(MagickNextImage),
    MAGICK_SYMBOL(MagickGetImageWidth),
    MAGICK_SYMBOL(MagickGetImageHeight),
    MAGICK_SYMBOL(MagickSetFormat),
    MAGICK_SYMBOL(MagickSetImageFormat),
    MAGICK_SYMBOL(MagickGetImageBlob),
    MAGICK_SYMBOL(MagickGetImagesBlob),
    {nullptr, nullptr},
};

// The build of the headers in use (16-bit quanta, no HDRI): another build
// lays its pixels out differently.
const char* const kMagickNames[] = {"libMagickWand-6.Q16.so.6", nullptr};

constexpr uint64_t kMinimumLimitMiB = 256;
uint64_t memoryLimitBytes = 0;  // 0: the library's own default

void ApplyMemoryLimit() {
  if (memoryLimitBytes) gMagick.MagickSetResourceLimit(MemoryResource, memoryLimitBytes);
}

ResultCode MagickStart() {
  gMagick.MagickWandGenesis();
  ApplyMemoryLimit();
  return ResultOk;
}

void MagickStop() { gMagick.MagickWandTerminus(); }

}  // namespace

DynLibrary gMagickLibrary = {"MagickWand", kMagickNames, kMagickSymbols, MagickStart, MagickStop, 0, 0, nullptr};

void MagickApiSetMemoryLimitMiB(uint32_t limitMiB) {
  uint64_t mib = limitMiB < kMinimumLimitMiB ? kMinimumLimitMiB : limitMiB;
  memoryLimitBytes = mib << 20;
  if (DynLibraryStarted(&gMagickLibrary)) ApplyMemoryLimit();
}
