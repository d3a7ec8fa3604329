#include "base/magickapi.h"

#include <strings.h>

#include <string>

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
    MAGICK_SYMBOL(MagickGetException),
    MAGICK_SYMBOL(MagickClearException),
    MAGICK_SYMBOL(CloneMagickWand),
    MAGICK_SYMBOL(MagickResizeImage),
    MAGICK_SYMBOL(MagickCropImage),
    MAGICK_SYMBOL(MagickGetImageFormat),
    MAGICK_SYMBOL(MagickGetImageType),
    MAGICK_SYMBOL(MagickSetImageType),
    MAGICK_SYMBOL(MagickSetIteratorIndex),
    MAGICK_SYMBOL(MagickSetFirstIterator),
    MAGICK_SYMBOL(MagickRemoveImage),
    MAGICK_SYMBOL(MagickSetProgressMonitor),
    MAGICK_SYMBOL(MagickSetImageProgressMonitor),
    MAGICK_SYMBOL(GetImageFromMagickWand),
    MAGICK_SYMBOL(IsImagesEqual),
    MAGICK_SYMBOL(SetMagickSecurityPolicy),
    MAGICK_SYMBOL(AcquireExceptionInfo),
    MAGICK_SYMBOL(DestroyExceptionInfo),
    {nullptr, nullptr},
};

// The build of the headers in use (16-bit quanta, no HDRI): another build
// lays its pixels out differently.
const char* const kMagickNames[] = {"libMagickWand-6.Q16.so.6", nullptr};

constexpr uint64_t kMinimumLimitMiB = 256;
uint64_t memoryLimitBytes = 0;  // 0: the library's own default

// Image bytes come from users. Every coder is refused but those of the
// common web formats (with the aliases a script may set as a format): the
// others can read further files, fetch URLs or run programs. Delegates
// (external programs) and "@" file lists are refused too. The last
// matching rule wins, so the refusals come first.
const char* const kAllowedFormats[] = {
    "GIF",   "GIF87", "JPEG",  "JPG",  "PNG",  "PNG8", "PNG24", "PNG32", "PNG48",
    "PNG64", "BMP",   "BMP2",  "BMP3", "TIFF", "TIF",  "WEBP",  "ICO",   nullptr,
};

std::string PolicyText() {
  std::string policy =
      "<policymap>"
      "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>"
      "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
      "<policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>";
  for (const char* const* f = kAllowedFormats; *f; f++)
    policy += std::string("<policy domain=\"coder\" rights=\"read|write\" pattern=\"") + *f + "\"/>";
  policy += "</policymap>";
  return policy;
}

ResultCode InstallPolicy() {
  ExceptionInfo* exception = gMagick.AcquireExceptionInfo();
  if (!exception) return ErrorOutOfMemory;
  MagickBooleanType ok = gMagick.SetMagickSecurityPolicy(PolicyText().c_str(), exception);
  gMagick.DestroyExceptionInfo(exception);
  return ok ? ResultOk : ErrorFailure;
}

// Set here rather than left to the machine's policy file, which may have
// none; a lower limit there still applies.
void ApplyLimits() {
  constexpr uint64_t MiB = 1 << 20;
  gMagick.MagickSetResourceLimit(WidthResource, 16000);
  gMagick.MagickSetResourceLimit(HeightResource, 16000);
  gMagick.MagickSetResourceLimit(AreaResource, 128000000);
  gMagick.MagickSetResourceLimit(MapResource, 512 * MiB);
  gMagick.MagickSetResourceLimit(DiskResource, 1024 * MiB);
}

void ApplyMemoryLimit() {
  uint64_t bytes = memoryLimitBytes ? memoryLimitBytes : kMinimumLimitMiB << 20;
  gMagick.MagickSetResourceLimit(MemoryResource, bytes);
}

ResultCode MagickStart() {
  gMagick.MagickWandGenesis();
  ResultCode rc = InstallPolicy();
  if (rc < 0) {
    // Without its policy the library would read whatever it is given.
    gMagick.MagickWandTerminus();
    return rc;
  }
  ApplyLimits();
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

ResultCode MagickApiFormatAllowed(const char* format) {
  if (!format) return ResultFalse;
  for (const char* const* f = kAllowedFormats; *f; f++) {
    if (strcasecmp(*f, format) == 0) return ResultOk;
  }
  return ResultFalse;
}
