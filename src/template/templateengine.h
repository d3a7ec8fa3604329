// The template engine: renders one template source into an output stream.
//
// A run reads each template text (the template, an included file, a macro
// body, a field used as a template) in a frame of its own: the frame's lexer
// and tree builder turn the text into a tree of blocks (elements, loops,
// conditions, set blocks) holding tokens and parsed placeholders. The tree
// is then compiled against the data of the run: content that names a
// dataset is wrapped in a cursor block over it and so repeated per row, and
// constant conditions are decided. The compiled tree runs on an explicit
// stack; a macro call or include pushes a new frame whose compiled tree runs
// on the same stack, so nesting never recurses in C++.
//
// Values are written through an HTML-escape writer; tokens as they are.
// Depth: a frame opened while another runs is one level deeper, an extend
// takes a level, a frame that ends gives its levels back; past 1000 levels
// the run fails with ErrorTemplateDepth. The time-out flag is polled per
// token and per row (ErrorTimeout).
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/moniker.h"
#include "base/result.h"
#include "template/templatedata.h"
#include "template/templateproperties.h"

struct Stream;

constexpr uint32_t TemplateDepthLimit = 1000;

// Renders input into output. roots (may be null with rootCount 0): the
// directories file names are searched in, in order; baseDirectory: the
// directory of the template file (may be null). The streams are not taken
// over; macroStream and dataStream are read from where they stand. 1 when
// there is no input stream.
ResultCode TemplateRun(Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* baseDirectory,
                       TemplateProperties* properties, TemplateDataProvider* provider, Stream* macroStream,
                       Stream* dataStream, Stream* input, Stream* output);

// The same with a template file named by moniker: its parsed form comes
// from the per-worker cache when the file is unchanged. ErrorFileNotFound,
// ErrorPathNotFound, ErrorAccessDenied (also for a directory) as opening.
ResultCode TemplateRunFile(Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* file,
                           TemplateProperties* properties, TemplateDataProvider* provider, Stream* macroStream,
                           Stream* dataStream, Stream* output);

// The template text as UTF-32LE: the encoding is detected on the first 8192
// bytes (byte-order mark or a META charset). With owns, the new stream owns
// source (also on failure source is closed).
ResultCode TemplateSourceDecode(Heap* heap, Stream* source, int32_t owns, Stream** decoded);

// Opens a template file for reading: a directory is access denied.
ResultCode TemplateOpenFile(const Moniker* file, Stream** stream);

