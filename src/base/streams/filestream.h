// File stream: the Stream kind over a regular file, opened from a native
// path, from a Moniker, or as a new temporary file. The stream owns the
// descriptor (opened close-on-exec). Only regular files are opened: a
// directory, FIFO, socket or device where a file is expected gives
// ErrorAccessDenied, so a script can never block the worker on a FIFO or
// talk to a device through a file name.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

struct Moniker;

struct FileStream : Stream {
  int fd;
};

// Access codes.
constexpr uint32_t FileAccessRead = 0;
constexpr uint32_t FileAccessReadWrite = 1;
constexpr uint32_t FileAccessWrite = 2;
// Disposition codes.
constexpr uint32_t FileCreateAlways = 0;  // create, or empty an existing file
constexpr uint32_t FileOpenExisting = 1;  // existing files only
constexpr uint32_t FileOpenAlways = 2;    // open, creating it when missing
// Create a file that does not exist yet (ErrorFileExists when the name is
// taken): writers that share a directory keep their files apart with it.
constexpr uint32_t FileCreateNew = 3;

// Codes outside their ranges give ErrorInvalidArgument. Open failures map errno
// (ErrorFileNotFound, ErrorPathNotFound, ErrorAccessDenied, ErrorFileExists,
// else ErrorFailure).
ResultCode FileStreamCreateFromPathW(Heap* heap, const char16_t* path, uint32_t access, uint32_t disposition,
                                     Stream** stream);

// Opens the file a file moniker names for reading, existing files only, on
// the moniker's heap. ErrorUnexpected for a null moniker, ErrorNotImplemented
// for a URL moniker.
ResultCode FileStreamCreate(const Moniker* moniker, Stream** stream);

// Creates a new, empty file with a unique name (mode 0600) and opens it for
// reading and writing. With a path, the part after its last '/' is the name
// prefix and the part up to it the directory (no '/': the current
// directory); without one, the directory is $TMPDIR (when absolute) or /tmp.
// The new file's name goes to *path when path is not null (the caller frees
// it into the heap). The file is not deleted when the stream is closed.
ResultCode TempFileStreamCreate(char16_t** path, const char16_t* pathPrefix, Heap* heap, Stream** stream);

// Slots that a kind laid out like FileStream (descriptor right after the
// heap) can share: Close closes the descriptor and frees the object; the
// probes answer 0 (yes) or 1 (no) from the descriptor's access mode.
ResultCode FileStreamSlotClose(Stream* s, uint32_t flags);
ResultCode FileStreamSlotCanRead(Stream* s);
ResultCode FileStreamSlotCanWrite(Stream* s);
