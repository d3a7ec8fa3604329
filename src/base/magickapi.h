// MagickWand, opened on first use (see dynlib.h). Members carry the
// library's own names and types:
//
//     if (DynLibraryLoad(&gMagickLibrary) < 0) return ...;  // the feature's error
//     MagickWand* wand = gMagick.NewMagickWand();
//
// Loading runs MagickWandGenesis, installs the image policy (only the common
// web formats may be read or written, no delegates, no "@" file lists) and
// sets the resource limits, among them the memory limit given by
// MagickApiSetMemoryLimitMiB; a policy that cannot be installed fails the
// load, so no image is ever read without it. DynLibraryStop(&gMagickLibrary) runs
// MagickWandTerminus when it was started. A further call is one more member
// and one more row in magickapi.cpp.
#pragma once
#include <cstdint>

#include <wand/MagickWand.h>

#include "base/dynlib.h"

struct MagickApi {
  DYN_API_MEMBER(MagickWandGenesis);
  DYN_API_MEMBER(MagickWandTerminus);
  DYN_API_MEMBER(MagickSetResourceLimit);
  DYN_API_MEMBER(MagickRelinquishMemory);
  DYN_API_MEMBER(NewMagickWand);
  DYN_API_MEMBER(DestroyMagickWand);
  DYN_API_MEMBER(NewPixelWand);
  DYN_API_MEMBER(DestroyPixelWand);
  DYN_API_MEMBER(PixelSetColor);
  DYN_API_MEMBER(MagickNewImage);
  DYN_API_MEMBER(MagickReadImageBlob);
  DYN_API_MEMBER(MagickGetNumberImages);
  DYN_API_MEMBER(MagickResetIterator);
  DYN_API_MEMBER(MagickNextImage);
  DYN_API_MEMBER(MagickGetImageWidth);
  DYN_API_MEMBER(MagickGetImageHeight);
  DYN_API_MEMBER(MagickSetFormat);
  DYN_API_MEMBER(MagickSetImageFormat);
  DYN_API_MEMBER(MagickGetImageBlob);
  DYN_API_MEMBER(MagickGetImagesBlob);
  DYN_API_MEMBER(MagickGetException);
  DYN_API_MEMBER(MagickClearException);
  DYN_API_MEMBER(CloneMagickWand);
  DYN_API_MEMBER(MagickResizeImage);
  DYN_API_MEMBER(MagickCropImage);
  DYN_API_MEMBER(MagickGetImageFormat);
  DYN_API_MEMBER(MagickGetImageType);
  DYN_API_MEMBER(MagickSetImageType);
  DYN_API_MEMBER(MagickSetIteratorIndex);
  DYN_API_MEMBER(MagickSetFirstIterator);
  DYN_API_MEMBER(MagickRemoveImage);
  DYN_API_MEMBER(MagickSetProgressMonitor);
  DYN_API_MEMBER(MagickSetImageProgressMonitor);
  DYN_API_MEMBER(GetImageFromMagickWand);
  DYN_API_MEMBER(IsImagesEqual);
  DYN_API_MEMBER(SetMagickSecurityPolicy);
  DYN_API_MEMBER(AcquireExceptionInfo);
  DYN_API_MEMBER(DestroyExceptionInfo);
};

extern MagickApi gMagick;
extern DynLibrary gMagickLibrary;

// The image library's memory limit: max(limitMiB, 256) MiB, applied when the
// library starts (or at once when it already has).
void MagickApiSetMemoryLimitMiB(uint32_t limitMiB);

// 0 when the format name (any case) is one the policy lets scripts read and
// write, 1 otherwise.
ResultCode MagickApiFormatAllowed(const char* format);
