/*
 * Gives scripts an image object on top of the MagickWand library, which is loaded when the first
 * object is constructed. Source bytes are collected in a memory stream, decoded into a new wand,
 * and changed in place by the members. Other host code obtains the encoded image through the
 * block's getStream callback, which builds the stream from the wand and caches it. Members that
 * change the image must therefore drop that stream. A wand may be null after Close, or present
 * without any image, and the two are treated differently. Progress monitors tie long library work
 * to the request's time limit.
 */
#include "library/jsimage.h"

#include <js/Conversions.h>
#include <js/PropertySpec.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/heap.h"
#include "base/magickapi.h"
#include "base/moniker.h"
#include "base/streams/filestream.h"
#include "base/streams/imagestream.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

namespace {

// Slot 0 of an Image object. The stream is made from the wand on first use
// and dropped by every change, so that the next use encodes the image as it
// is then.
struct ImagePrivate : JsPrivateBlock {
  void* reserved1;
  void* reserved2;
  MagickWand* wand;  // null after Close
  Stream* stream;    // cached encoding, or null
};

// Can be called repeatedly, since the pointer is cleared. Skipping it in a member that changes the
// wand would leave ImageGetStream handing out the encoding from before the change.
void DropStream(ImagePrivate* block) {
  if (block->stream) StreamClose(block->stream, 0);
  block->stream = nullptr;
}

void DestroyWand(MagickWand* wand) {
  // The functions in gMagick are usable only while the library is started. A finalizer can run
  // late in the life of the process, so the state is checked before the call.
  if (wand && DynLibraryStarted(&gMagickLibrary)) gMagick.DestroyMagickWand(wand);
}

// Hands out the block's own cached stream, which DropStream closes, so the pointer is good only
// until the next change, Close or finalization. A closed or empty image gives ResultFalse with a
// null stream, which is not an error.
ResultCode ImageGetStream(JSContext*, void* opaque, Stream** stream) {
  auto* block = static_cast<ImagePrivate*>(opaque);
  *stream = nullptr;
  // The null test must come first, because the library expects a real wand when asked for its
  // image count.
  if (!block->wand || gMagick.MagickGetNumberImages(block->wand) == 0) return ResultFalse;
  if (!block->stream) {
    ResultCode rc = ImageBlobStreamCreate(ProcessHeap(), block->wand, &block->stream);
    if (Failed(rc)) return rc;
  }
  *stream = block->stream;
  return ResultOk;
}

// Declared ahead because the definitions form a circle: the class needs the operations, the
// operations need the finalizer, and the finalizer needs the class.
void ImageFinalize(JS::GCContext*, JSObject* obj);

// The entries are positional, and the seventh is the finalizer. There is no trace hook because
// ImagePrivate holds no JavaScript values that the collector would have to follow.
const JSClassOps kImageOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ImageFinalize,
                              nullptr, nullptr, nullptr};
// Foreground finalization keeps closing the stream and destroying the wand on the main thread.
const JSClass kImageClass = {"Image", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kImageOps};

void ImageFinalize(JS::GCContext*, JSObject* obj) {
  auto* block = JsGetPrivateAs<ImagePrivate>(obj, &kImageClass);
  // There is no block when construction failed before JsSetPrivate, for example because the
  // library could not be loaded.
  if (!block) return;
  // The stream was made from the wand, so it is closed before the wand is destroyed. Decode and
  // Image_Close keep the same order.
  DropStream(block);
  DestroyWand(block->wand);
  MemoryFree(ProcessHeap(), 0, block);
  JsSetPrivate(obj, nullptr);
}

// Work on an image stops as soon as the request's time is up; the library
// then fails the call, and the caller stops the script.
MagickBooleanType WatchTimeout(const char*, const MagickOffsetType, const MagickSizeType, void*) {
  // Returning MagickFalse from a progress monitor tells the library to cancel the operation in
  // hand.
  return TimeoutFlagIsSet() ? MagickFalse : MagickTrue;
}

// A failed library call: the time-out stops the script (no script can catch
// it), anything else is the member's error.
bool FailImage(JSContext* cx, ResultCode code, const char16_t* message) {
  // Callers release temporary wands and clear the wand's exception before coming here, since
  // nothing runs after this return to do it.
  if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
  return JsFail(cx, code, message);
}

void ClearException(MagickWand* wand) {
  // Removes the recorded failure so that it is not picked up later as the reason for a different
  // one. Null is accepted because the Type setter may arrive with a wand that failed its checks.
  if (wand) gMagick.MagickClearException(wand);
}

// The block of `this`; false with an error raised.
bool ThisImage(JSContext* cx, const JS::CallArgs& args, ImagePrivate** block) {
  *block = JsThisPrivateAs<ImagePrivate>(cx, args, &kImageClass, u"Error internal image state is invalid",
                                        ErrorUnexpected);
  return *block != nullptr;
}

// The wand of an image that may be changed; false with an error raised
// after Close.
bool LoadedWand(JSContext* cx, ImagePrivate* block, MagickWand** wand) {
  *wand = block->wand;
  // Refuses only a closed image. A wand that exists but holds no image passes, and the caller
  // decides with HasImage whether to make a blank one, report zero or fail.
  if (!*wand) return JsFail(cx, ErrorFailure, u"Error image object has no image loaded");
  return true;
}

// False for a closed wand as well as for an empty one, so it can be asked without a null check
// beforehand.
bool HasImage(MagickWand* wand) { return wand && gMagick.MagickGetNumberImages(wand) > 0; }

// A wand that reports progress to the time-out watch.
MagickWand* NewWatchedWand() {
  MagickWand* wand = gMagick.NewMagickWand();
  // Set before anything is read, so that decoding itself can be cancelled. The images that come
  // out of it get their own monitors in WatchImages.
  if (wand) gMagick.MagickSetProgressMonitor(wand, WatchTimeout, nullptr);
  return wand;
}

// Every image of the wand reports progress while it is worked on.
void WatchImages(MagickWand* wand) {
  size_t count = gMagick.MagickGetNumberImages(wand);
  // For three images the loop visits 0, 1 and 2 and the wand ends on 2. With no images this is -1,
  // the loop does not run, and the guard below keeps that index from being used.
  ssize_t current = static_cast<ssize_t>(count) - 1;
  for (ssize_t i = 0; i < static_cast<ssize_t>(count); i++) {
    gMagick.MagickSetIteratorIndex(wand, i);
    gMagick.MagickSetImageProgressMonitor(wand, WatchTimeout, nullptr);
  }
  // Reading leaves the wand on its last image; so does this.
  if (count) gMagick.MagickSetIteratorIndex(wand, current);
}

// ---- reading ----------------------------------------------------------------

// The bytes of a source: a stream provider read to its end, or a file under
// the root read through the file stream. The image library never sees a
// name: it would parse prefixes, frame suffixes and "%d" in it.
bool ReadSource(JSContext* cx, JS::HandleValue source, StreamHolder* memory) {
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), 1024, memory->out());
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating temporary memory stream to hold image data");
  Stream* input = nullptr;
  rc = JsStreamFromValue(cx, source, &input);
  if (Failed(rc)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, rc, u"Error retrieving image input stream");
  }
  // ResultOk means the value supplied a stream. A result that is neither ResultOk nor a failure
  // means it did not, and the value is then read as a file name. The input stream is not closed
  // here.
  if (rc == ResultOk) {
    rc = StreamCopy(input, memory->get(), UINT64_MAX);
    if (Failed(rc)) return JsFail(cx, rc, u"Error copying image data to image object");
    return true;
  }
  std::u16string path;
  if (!JsValueToU16(cx, source, &path)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to filename");
  }
  if (path.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to filename");
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block) return JsFail(cx, ErrorUnexpected, u"Error retrieving app moniker");
  Moniker* root = nullptr;
  Moniker* base = nullptr;
  rc = block->getApplicationRoot(cx, block, &root);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving app moniker");
  rc = block->getScriptDirectory(cx, block, &base);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving script moniker");
  Moniker* file = nullptr;
  // The path is resolved with the application root and the script's directory. A result outside
  // the root comes back as ErrorAccessDenied and gets a message of its own, apart from a malformed
  // path.
  rc = MonikerJailString(path.c_str(), static_cast<int32_t>(path.size()), ProcessHeap(), root, base, &file);
  if (rc == ErrorAccessDenied) return JsFail(cx, rc, u"Error accessing image file outside application root");
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating file moniker from string");
  StreamHolder stream;
  rc = FileStreamCreate(file, stream.out());
  // Released straight after the open attempt, before its result is checked, so that success and
  // failure both free it. The stream is read without it.
  MonikerDestroy(file);
  if (Failed(rc)) return JsFail(cx, ErrorFailure, u"Error reading image");
  rc = StreamCopy(stream.get(), memory->get(), UINT64_MAX);
  if (Failed(rc)) return JsFail(cx, ErrorFailure, u"Error reading image");
  return true;
}

// Decodes bytes into a new wand; on success the old one is replaced.
bool Decode(JSContext* cx, ImagePrivate* block, const void* bytes, size_t length, const char16_t* wandMessage,
            const char16_t* readMessage) {
  // Works on a separate wand so that bytes which cannot be decoded leave the current image and its
  // cached stream untouched.
  MagickWand* wand = NewWatchedWand();
  if (!wand) return JsFail(cx, ErrorFailure, wandMessage);
  // An empty blob is refused by the library with an assertion in some
  // builds; nothing can be decoded from it anyway.
  if (length == 0 || gMagick.MagickReadImageBlob(wand, bytes, length) == MagickFalse) {
    // The half-made wand belongs to this function until it is stored in the block, so it has to be
    // destroyed before the error is raised.
    gMagick.DestroyMagickWand(wand);
    return FailImage(cx, ErrorFailure, readMessage);
  }
  WatchImages(wand);
  // Only now is the old image given up. The block's wand may be null after Close, which
  // DestroyWand accepts, so a closed object can be opened again.
  DropStream(block);
  DestroyWand(block->wand);
  block->wand = wand;
  return true;
}

bool OpenSource(JSContext* cx, ImagePrivate* block, JS::HandleValue source, const char16_t* readMessage) {
  StreamHolder memory;
  if (!ReadSource(cx, source, &memory)) return false;
  // The buffer belongs to the holder above, which lives until this function returns and so
  // outlasts the decoding.
  MemoryStream* m = MemoryStreamFrom(memory.get());
  return Decode(cx, block, m->buffer, m->size, u"Error creating internal image structure", readMessage);
}

// ---- the class ----------------------------------------------------------------

bool LoadLibrary(JSContext* cx) {
  // A block is created only after this has succeeded, so the members that work on a block can call
  // gMagick without loading it themselves.
  ResultCode rc = DynLibraryLoad(&gMagickLibrary);
  if (Failed(rc)) return JsFail(cx, rc, u"Error allocating internal img api object");
  return true;
}

bool Image_construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.isConstructing()) return JsFail(cx, ErrorFailure, u"Error allocating img object");
  JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kImageClass, args));
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating img object");
  }
  if (!LoadLibrary(cx)) return false;
  // Zeroed memory matters: stream and wand must read as null if the finalizer runs before they are
  // filled in.
  auto* block = static_cast<ImagePrivate*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(ImagePrivate)));
  if (!block) return JsFail(cx, ErrorOutOfMemory, u"Error allocating internal img object");
  block->getStream = ImageGetStream;
  block->wand = NewWatchedWand();
  // Attached before the wand is checked. From here on each error return can leave the clean-up to
  // ImageFinalize, which copes with a null wand.
  JsSetPrivate(obj, block);
  if (!block->wand) return JsFail(cx, ErrorOutOfMemory, u"Error allocating internal img api object");
  // Passing undefined is the same as passing nothing: the object starts with an empty wand, which
  // Resize, Fit, Crop or Format can turn into a blank image.
  if (args.length() > 0 && !args[0].isUndefined()) {
    if (!OpenSource(cx, block, args[0], u"Error reading image")) return false;
  }
  args.rval().setObject(*obj);
  return true;
}

bool Image_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  if (!ThisImage(cx, args, &block)) return false;
  if (!OpenSource(cx, block, args.get(0), u"Error reading image")) return false;
  args.rval().setBoolean(true);
  return true;
}

bool Image_OpenFromString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  if (!ThisImage(cx, args, &block)) return false;
  std::string bytes;
  // The bytes are passed on with their size, so zero bytes inside the data are kept. An empty
  // string converts without error but is then refused by Decode.
  if (!JsValueToBytes(cx, args.get(0), &bytes)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error retrieving image data from string");
  }
  if (!Decode(cx, block, bytes.data(), bytes.size(), u"Error creating new internal image state",
              u"Error reading image data"))
    return false;
  args.rval().setBoolean(true);
  return true;
}

// An integer argument; false with the message raised.
bool IntArg(JSContext* cx, const JS::CallArgs& args, unsigned i, const char16_t* message, int32_t* out) {
  // Follows JavaScript's ToInt32: 2.9 becomes 2, a missing argument or "abc" becomes 0, and
  // 4294967396 wraps round to 100. It fails only when the conversion throws, so callers must still
  // check the range.
  if (!JS::ToInt32(cx, args.get(i), out)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, message);
  }
  return true;
}

// A wand without an image gets a blank one of the size asked for.
bool MakeBlank(JSContext* cx, MagickWand* wand, int32_t width, int32_t height, const char16_t* message) {
  // Checked before the casts to size_t below, where a negative number would turn into an enormous
  // one.
  if (width <= 0 || height <= 0) return JsFail(cx, ErrorFailure, message);
  PixelWand* colour = gMagick.NewPixelWand();
  if (!colour) return JsFail(cx, ErrorFailure, message);
  MagickBooleanType ok = gMagick.MagickNewImage(wand, static_cast<size_t>(width), static_cast<size_t>(height), colour);
  // The colour is needed only during the call above, so it is freed before the result is looked at
  // and neither branch has to do it.
  gMagick.DestroyPixelWand(colour);
  if (!ok) {
    ClearException(wand);
    return FailImage(cx, ErrorFailure, message);
  }
  // This image did not come through Decode, so WatchImages never saw it and it needs its monitor
  // here.
  gMagick.MagickSetImageProgressMonitor(wand, WatchTimeout, nullptr);
  return true;
}

bool ResizeTo(JSContext* cx, MagickWand* wand, int32_t width, int32_t height) {
  // Sizes are unsigned in the library: a negative one would become huge.
  if (width <= 0 || height <= 0) return JsFail(cx, ErrorFailure, u"Error resizing image");
  // Stretches to exactly the size given; keeping the proportions is left to Image_Fit. The final
  // 1.0 is the blur factor, which leaves the filter neither softened nor sharpened.
  if (!gMagick.MagickResizeImage(wand, static_cast<size_t>(width), static_cast<size_t>(height), LanczosFilter,
                                 1.0)) {
    ClearException(wand);
    return FailImage(cx, ErrorFailure, u"Error resizing image");
  }
  return true;
}

// Width and height arguments of Resize and Fit, and the wand to change.
bool SizeCall(JSContext* cx, const JS::CallArgs& args, ImagePrivate** block, MagickWand** wand, int32_t* width,
              int32_t* height) {
  if (!ThisImage(cx, args, block)) return false;
  // Converting an argument can run a script's valueOf, which may close, replace or encode this
  // very image. The wand is therefore fetched and the stream dropped only afterwards; done
  // earlier, the wand could be stale or an outdated encoding could remain cached.
  if (!IntArg(cx, args, 0, u"Error could not convert width argument to integer", width) ||
      !IntArg(cx, args, 1, u"Error could not convert height argument to integer", height))
    return false;
  if (!LoadedWand(cx, *block, wand)) return false;
  DropStream(*block);
  return true;
}

bool Image_Resize(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  int32_t width, height;
  if (!SizeCall(cx, args, &block, &wand, &width, &height)) return false;
  // An empty wand becomes a blank image of the requested size, so there is nothing to scale in
  // that case.
  if (!HasImage(wand)) {
    if (!MakeBlank(cx, wand, width, height, u"Error creating image")) return false;
  } else if (!ResizeTo(cx, wand, width, height)) {
    return false;
  }
  args.rval().setBoolean(true);
  return true;
}

// Halves go up.
int32_t RoundHalfUp(double value) { return static_cast<int32_t>(std::floor(value + 0.5)); }

bool Image_Fit(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  int32_t width, height;
  if (!SizeCall(cx, args, &block, &wand, &width, &height)) return false;
  if (!HasImage(wand)) {
    if (!MakeBlank(cx, wand, width, height, u"Error creating image")) return false;
    args.rval().setBoolean(true);
    return true;
  }
  // A zero box would divide by zero below.
  if (width <= 0 || height <= 0) return JsFail(cx, ErrorFailure, u"Error resizing image");
  double w = static_cast<double>(gMagick.MagickGetImageWidth(wand));
  double h = static_cast<double>(gMagick.MagickGetImageHeight(wand));
  // The larger ratio belongs to the side that limits the fit. An 800 by 600 image in a 200 by 200
  // box gives 4 and 3, so the width becomes 200 and the height 600 / 4 = 150. Smaller images grow:
  // 50 by 100 gives 0.25 and 0.5, and ends up 100 by 200.
  double byWidth = w / width, byHeight = h / height;
  int32_t newWidth, newHeight;
  if (byWidth > byHeight) {
    newWidth = width;
    // The limiting side is taken from the box exactly and only the other one is rounded: 1000 by
    // 333 in a 500 by 500 box gives 166.5, which becomes 167.
    newHeight = RoundHalfUp(h / byWidth);
  } else {
    // Equal ratios come here too, and the computed width then comes out as the width of the box.
    newHeight = height;
    newWidth = RoundHalfUp(w / byHeight);
  }
  if (!ResizeTo(cx, wand, newWidth, newHeight)) return false;
  args.rval().setBoolean(true);
  return true;
}

bool Image_Crop(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  if (!ThisImage(cx, args, &block)) return false;
  int32_t top, left, width, height;
  // Scripts pass top before left, while the library takes the horizontal offset first, hence left,
  // top in the call below. As in SizeCall, the conversions come before the wand is fetched.
  if (!IntArg(cx, args, 0, u"Error could not convert top argument to integer", &top) ||
      !IntArg(cx, args, 1, u"Error could not convert left argument to integer", &left) ||
      !IntArg(cx, args, 2, u"Error could not convert width argument to integer", &width) ||
      !IntArg(cx, args, 3, u"Error could not convert height argument to integer", &height))
    return false;
  MagickWand* wand;
  if (!LoadedWand(cx, block, &wand)) return false;
  DropStream(block);
  // With no image to cut from, top and left have no effect and a blank image of the given width
  // and height is made.
  if (!HasImage(wand)) {
    if (!MakeBlank(cx, wand, width, height, u"Error creating image")) return false;
  } else {
    if (width <= 0 || height <= 0) return JsFail(cx, ErrorFailure, u"Error resizing image");
    if (!gMagick.MagickCropImage(wand, static_cast<size_t>(width), static_cast<size_t>(height), left, top)) {
      ClearException(wand);
      return FailImage(cx, ErrorFailure, u"Error resizing image");
    }
  }
  args.rval().setBoolean(true);
  return true;
}

// The library's reason for the wand's last failure.
std::string WandReason(MagickWand* wand) {
  // The text is allocated by the library, so it is copied and then returned through
  // MagickRelinquishMemory. A null text gives an empty reason.
  ExceptionType severity;
  char* text = gMagick.MagickGetException(wand, &severity);
  std::string reason = text ? text : "";
  if (text) gMagick.MagickRelinquishMemory(text);
  gMagick.MagickClearException(wand);
  return reason;
}

// Returns the normalised mean error between the two images, where 0 means equal pixels. Neither
// image's pixels are altered, so the cached streams stay valid.
bool Image_Compare(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  if (!ThisImage(cx, args, &block)) return false;
  ImagePrivate* other = nullptr;
  // Gives null for an object of another class, which then fails in the same way as an argument
  // that is no object at all.
  if (args.get(0).isObject()) other = JsGetPrivateAs<ImagePrivate>(&args[0].toObject(), &kImageClass);
  if (!other) return JsFail(cx, ErrorInvalidArgument, u"Error compare argument must be an image object");
  if (!HasImage(block->wand) || !HasImage(other->wand))
    return JsFail(cx, ErrorInvalidArgument, u"Error cannot compare empty image");
  MagickWand* mine = block->wand;
  MagickWand* reference = other->wand;
  MagickWand* scaled = nullptr;
  size_t width = gMagick.MagickGetImageWidth(mine), height = gMagick.MagickGetImageHeight(mine);
  if (gMagick.MagickGetImageWidth(reference) != width || gMagick.MagickGetImageHeight(reference) != height) {
    // The resizing is done on a copy because the other image belongs to the script and must keep
    // its size. This image sets the dimensions, so swapping the two operands can change the
    // result.
    scaled = gMagick.CloneMagickWand(reference);
    if (!scaled) return JsFail(cx, ErrorOutOfMemory, u"Error allocating image api exception object");
    // The copy is given its own monitors so that a long resize still stops at the time limit.
    WatchImages(scaled);
    if (!gMagick.MagickResizeImage(scaled, width, height, LanczosFilter, 1.0)) {
      // Has to be read before the wand is destroyed, because the reason is stored in it.
      std::string reason = WandReason(scaled);
      gMagick.DestroyMagickWand(scaled);
      if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
      return JsFail(cx, ErrorFailure, u"Error normalising image sizes for comparison - {0}", "s", reason.c_str());
    }
    reference = scaled;
  }
  Image* a = gMagick.GetImageFromMagickWand(mine);
  const Image* b = gMagick.GetImageFromMagickWand(reference);
  double error = std::nan("");
  if (a && b) {
    // The comparison writes its figures into the first image, which belongs to this object's wand
    // and not to the copy, and they are read from there.
    gMagick.IsImagesEqual(a, b);
    error = a->error.normalized_mean_error;
  }
  if (scaled) gMagick.DestroyMagickWand(scaled);
  // NaN is the answer when either image could not be obtained. It is replaced by the engine's own
  // NaN because other NaN bit patterns can clash with the way values are tagged.
  args.rval().setNumber(std::isnan(error) ? JS::GenericNaN() : error);
  return true;
}

bool Image_Close(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  if (!ThisImage(cx, args, &block)) return false;
  // The block itself stays attached, so the object remains usable: a second Close does nothing
  // more, and Open puts in a new wand.
  DropStream(block);
  DestroyWand(block->wand);
  block->wand = nullptr;
  args.rval().setBoolean(true);
  return true;
}

// ---- properties -------------------------------------------------------------

bool SizeGetter(JSContext* cx, unsigned argc, JS::Value* vp, bool width) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  if (!ThisImage(cx, args, &block) || !LoadedWand(cx, block, &wand)) return false;
  // An empty wand reports 0, whereas a closed one has already raised an error above.
  size_t n = 0;
  if (HasImage(wand)) n = width ? gMagick.MagickGetImageWidth(wand) : gMagick.MagickGetImageHeight(wand);
  args.rval().setNumber(static_cast<double>(n));
  return true;
}

bool Image_GetWidth(JSContext* cx, unsigned argc, JS::Value* vp) { return SizeGetter(cx, argc, vp, true); }
bool Image_GetHeight(JSContext* cx, unsigned argc, JS::Value* vp) { return SizeGetter(cx, argc, vp, false); }

bool Image_GetFormat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  if (!ThisImage(cx, args, &block) || !LoadedWand(cx, block, &wand)) return false;
  std::string format;
  if (HasImage(wand)) {
    char* text = gMagick.MagickGetImageFormat(wand);
    if (!text) return JsFail(cx, ErrorFailure, u"Error image format could not be determined");
    // Copied first, because the library's text is released on the next line. For an empty wand the
    // name stays "".
    format = text;
    gMagick.MagickRelinquishMemory(text);
  }
  JSString* str = JsNewByteString(cx, format.data(), format.size());
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error converting image format to string");
  }
  args.rval().setString(str);
  return true;
}

bool Image_SetFormat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  if (!ThisImage(cx, args, &block) || !LoadedWand(cx, block, &wand)) return false;
  std::string format;
  if (!JsValueToBytes(cx, args.get(0), &format)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error retrieving format string");
  }
  // Cut before the check so that the name checked is the very one handed to the library. A zero
  // byte is refused because c_str() would end there: "PNG", a zero byte and more text would
  // otherwise be checked as plain "PNG".
  if (format.size() > 127) format.resize(127);
  // Checked here, not when the image is encoded: a refused format should
  // fail where the script names it.
  if (format.find('\0') != std::string::npos || MagickApiFormatAllowed(format.c_str()) != ResultOk)
    return JsFail(cx, ErrorFailure, u"Error converting image to new format {0}", "s", format.c_str());
  // Dropped only after the name has been accepted, so a refused format leaves the cached encoding
  // in place.
  DropStream(block);
  if (!HasImage(wand) && !MakeBlank(cx, wand, 100, 100, u"Error creating new image")) return false;
  // The format is applied to the wand's current image, and the first one is the one that is kept.
  gMagick.MagickSetFirstIterator(wand);
  if (!gMagick.MagickSetImageFormat(wand, format.c_str())) {
    ClearException(wand);
    return JsFail(cx, ErrorFailure, u"Error converting image to new format {0}", "s", format.c_str());
  }
  // One format, one image: drop every frame after the first.
  while (gMagick.MagickGetNumberImages(wand) > 1) {
    // Index 1 is the second frame each time, since the rest move up after a removal: three frames
    // become two, then one. Leaving the loop when a removal fails keeps it from running forever.
    gMagick.MagickSetIteratorIndex(wand, 1);
    if (!gMagick.MagickRemoveImage(wand)) break;
  }
  gMagick.MagickSetFirstIterator(wand);
  return true;
}

bool Image_GetType(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  if (!ThisImage(cx, args, &block) || !LoadedWand(cx, block, &wand)) return false;
  // An empty wand reports 0, the same number as UndefinedType.
  int32_t type = HasImage(wand) ? static_cast<int32_t>(gMagick.MagickGetImageType(wand)) : 0;
  args.rval().setInt32(type);
  return true;
}

bool Image_SetType(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ImagePrivate* block;
  MagickWand* wand;
  if (!ThisImage(cx, args, &block)) return false;
  JS::HandleValue value = args.get(0);
  double number = 0;
  // A value that cannot be converted, such as a symbol, is turned into NaN so that the test below
  // rejects it with the same message as any other unsuitable number.
  if (!JS::ToNumber(cx, value, &number)) {
    JS_ClearPendingException(cx);
    number = std::nan("");
  }
  // Accepts whole numbers within the int32 range only: 6 passes, while 2.5, NaN and infinity do
  // not. The range has to hold before the cast below, as converting an out-of-range double to an
  // integer is undefined.
  if (!std::isfinite(number) || std::floor(number) != number || number < INT32_MIN || number > INT32_MAX)
    return JsFail(cx, ErrorInvalidArgument, u"Error setting image type to non-integral value");
  if (!LoadedWand(cx, block, &wand)) return false;
  DropStream(block);
  // Unlike Format, this does not make a blank image for an empty wand; having no image is an error
  // here.
  if (!HasImage(wand) || !gMagick.MagickSetImageType(wand, static_cast<ImageType>(static_cast<int32_t>(number)))) {
    ClearException(wand);
    return FailImage(cx, ErrorFailure, u"Error applying image type");
  }
  return true;
}

const JSFunctionSpec kImageMethods[] = {
    JS_FN("Open", Image_Open, 1, 0),       JS_FN("OpenFromString", Image_OpenFromString, 1, 0),
    JS_FN("Resize", Image_Resize, 2, 0),   JS_FN("Fit", Image_Fit, 2, 0),
    JS_FN("Crop", Image_Crop, 4, 0),       JS_FN("Compare", Image_Compare, 1, 0),
    JS_FN("Close", Image_Close, 0, 0),     JS_FS_END,
};

// Width and Height have no setter; the size changes only through methods such as Resize and Crop.
const JSPropertySpec kImageProperties[] = {
    JS_PSG("Width", Image_GetWidth, JSPROP_PERMANENT),
    JS_PSG("Height", Image_GetHeight, JSPROP_PERMANENT),
    JS_PSGS("Format", Image_GetFormat, Image_SetFormat, JSPROP_PERMANENT),
    JS_PSGS("Type", Image_GetType, Image_SetType, JSPROP_PERMANENT),
    JS_PS_END,
};

struct NamedNumber {
  const char* name;
  int32_t value;
};

// The Type property passes these numbers to and from the library unchanged, so they have to agree
// with its ImageType values.
const NamedNumber kImageTypes[] = {
    {"UndefinedType", 0},        {"BilevelType", 1},          {"GrayscaleType", 2},
    {"GrayscaleMatteType", 3},   {"PaletteType", 4},          {"PaletteMatteType", 5},
    {"TrueColorType", 6},        {"TrueColorMatteType", 7},   {"ColorSeparationType", 8},
    {"ColorSeparationMatteType", 9}, {"OptimizeType", 10},    {"PaletteBilevelMatteType", 11},
};

// Undefined and Forget share 0, so a number cannot always be turned back into a single name.
const NamedNumber kGravities[] = {
    {"Undefined", 0}, {"Forget", 0}, {"NorthWest", 1}, {"North", 2},      {"NorthEast", 3}, {"West", 4},
    {"Center", 5},    {"East", 6},   {"SouthWest", 7}, {"South", 8},      {"SouthEast", 9}, {"Static", 10},
};

}  // namespace

ResultCode JavascriptImageRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kImageClass);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kImageClass, Image_construct, 1, kImageProperties,
                                          kImageMethods, nullptr, nullptr));
  if (!proto) {
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  // The type constants are placed on the constructor and not on instances, so a script writes
  // Image.TrueColorType and gets 6.
  JS::RootedObject constructor(cx, JS_GetConstructor(cx, proto));
  if (!constructor) {
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  for (const NamedNumber& t : kImageTypes) {
    if (!JsDefineInt(cx, constructor, t.name, t.value, JsPropReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return ErrorFailure;
    }
  }
  JS::RootedObject gravity(cx, JS_NewPlainObject(cx));
  if (!gravity) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  for (const NamedNumber& g : kGravities) {
    if (!JsDefineInt(cx, gravity, g.name, g.value, JsPropEnumReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return ErrorOutOfMemory;
    }
  }
  // Attached only once it has been filled, so a failure in the loop leaves no partial Gravity
  // object visible to scripts. Afterwards Image.Gravity.Center gives 5.
  if (!JS_DefineProperty(cx, constructor, "Gravity", gravity, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  return ResultOk;
}
