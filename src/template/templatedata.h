// The data interfaces of the template engine, and the two label-based text
// formats read beside templates: data files (named SQL queries) and macro
// files (named template fragments).
//
// The engine never talks to a database or a script object itself. It asks a
// TemplateDataProvider for one TemplateDataSource per frame; the data source
// answers a reference "dataset.field" with a Dataset; a Dataset opens
// DataCursors, which walk rows and hand out field values as TemplateValues.
// Each interface is a struct whose first word points to a static table of
// operations; implementations derive from it and keep their own fields
// after that word.
//
// Names (dataset labels, fields, properties) are UTF-8 with an explicit
// length and compare with ASCII case folding (equal lengths, never the
// locale). Every operation returns a ResultCode: 1 means not found, no more
// rows or none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/result.h"
#include "base/vector.h"
#include "template/templatevalue.h"

struct Stream;
struct TemplateDataProvider;
struct TemplateDataSource;
struct Dataset;
struct DataCursor;

// ---------------------------------------------------------------- providers

struct TemplateDataProviderOps {
  // New count.
  int32_t (*AddRef)(TemplateDataProvider* provider);
  // Frees the provider at zero; the count left.
  int32_t (*Release)(TemplateDataProvider* provider);
  // One data source for a frame over the data file (may be null). The data
  // source holds a reference to the provider; with ownsStream it also owns
  // (and closes) the stream, also when this fails.
  ResultCode (*CreateDataSources)(TemplateDataProvider* provider, Stream* dataFile, int32_t ownsStream,
                                  TemplateDataSource** source);
};

// Counted providers (SQLite, ODBC) keep an interlocked count: the only
// counts of the engine that another thread may touch.
struct TemplateDataProvider {
  const TemplateDataProviderOps* ops;
};

// ---------------------------------------------------------------- data sources

struct TemplateDataSourceOps {
  int32_t (*AddRef)(TemplateDataSource* source);
  int32_t (*Release)(TemplateDataSource* source);
  // Answers a reference. cursors: the open cursors, outermost first. A
  // dataset or field length of 0 means none. 0 with *dataset on which the
  // caller now holds a reference; 1 when nothing answers.
  //
  // extras / extraCount: where datasets named inside the dataset's
  // parameters that no open cursor serves are handed out (an array on the
  // process heap, freed by the caller with MemoryFree; the caller holds a
  // reference on each). The caller opens a cursor over each, places them
  // after the open ones and passes the longer array to Bind and Count. When
  // both are null such a dataset counts as not found. scope (may be null)
  // resolves those names.
  ResultCode (*Resolve)(TemplateDataSource* source, const TemplateContext* context, TemplateDataSource* scope,
                        DataCursor* const* cursors, uint32_t cursorCount, const char* dataset,
                        uint32_t datasetLength, const char* field, uint32_t fieldLength, Dataset** result,
                        Dataset*** extras, uint32_t* extraCount);
};

struct TemplateDataSource {
  const TemplateDataSourceOps* ops;
  int32_t referenceCount;
};

// ---------------------------------------------------------------- datasets

struct DatasetOps {
  int32_t (*AddRef)(Dataset* dataset);
  int32_t (*Release)(Dataset* dataset);
  // 0 when the dataset answers the reference: a given dataset name equals
  // its label, and the field is a pseudo-field or one of its fields; else 1
  // (also without a field).
  ResultCode (*Match)(Dataset* dataset, const char* name, uint32_t nameLength, const char* field,
                      uint32_t fieldLength);
  // A cursor holding a reference to the dataset, before the first row;
  // until Bind it reads every row.
  ResultCode (*OpenCursor)(Dataset* dataset, DataCursor** cursor);
  ResultCode (*Count)(Dataset* dataset, const TemplateContext* context, DataCursor* const* cursors,
                      uint32_t cursorCount, int64_t* count);
  // 0 when the dataset yields at least one row, 1 when none.
  ResultCode (*HasRows)(Dataset* dataset);
};

struct Dataset {
  const DatasetOps* ops;
};

// ---------------------------------------------------------------- cursors

// A field name handed out by GetFields (UTF-8, not owned by the caller
// beyond the block the pairs came in).
struct TemplateFieldName {
  const char* name;
  uint32_t length;
};

struct DataCursorOps {
  // 0 with the dataset's label; 1 when it has none.
  ResultCode (*GetName)(DataCursor* cursor, const char** name, uint32_t* length);
  ResultCode (*Match)(DataCursor* cursor, const char* name, uint32_t nameLength, const char* field,
                      uint32_t fieldLength);
  // Prepares the cursor to run from before the first row. filter and order
  // are UTF-8 (length 0 = none); offset: rows to skip; step: 1 = every row;
  // limit: -1 = no limit.
  ResultCode (*Bind)(DataCursor* cursor, const TemplateContext* context, DataCursor* const* cursors,
                     uint32_t cursorCount, const char* filter, uint32_t filterLength, const char* order,
                     uint32_t orderLength, int32_t offset, int32_t step, int32_t limit);
  // The field names as pairs in one block on heap (freed with MemoryFree);
  // 1 with null and 0 when there are none. The slot may be null.
  ResultCode (*GetFields)(DataCursor* cursor, Heap* heap, TemplateFieldName** fields, uint32_t* count);
  // The current row's value: 0, or 1 (empty) without such a field or row. A
  // string points into memory the cursor or dataset owns, valid until the
  // next Next, Reset or Release.
  ResultCode (*GetValue)(DataCursor* cursor, const char* field, uint32_t fieldLength, TemplateValue* value);
  // Optional (may be null): a field as a stream.
  ResultCode (*OpenValueStream)(DataCursor* cursor, const char* field, uint32_t fieldLength, Stream** stream);
  // 0 on a row, 1 at the end.
  ResultCode (*Next)(DataCursor* cursor);
  ResultCode (*Reset)(DataCursor* cursor);
  // Frees the cursor and releases its dataset.
  ResultCode (*Release)(DataCursor* cursor);
};

struct DataCursor {
  const DataCursorOps* ops;
};

// ---------------------------------------------------------------- call helpers

// Resolve with no scope and no extra outputs.
ResultCode DataSourceCallResolve(TemplateDataSource* source, const TemplateContext* context,
                                 DataCursor* const* cursors, uint32_t cursorCount, const char* dataset,
                                 uint32_t datasetLength, const char* field, uint32_t fieldLength, Dataset** result);
ResultCode DataSourceCallResolveScoped(TemplateDataSource* source, const TemplateContext* context,
                                       TemplateDataSource* scope, DataCursor* const* cursors, uint32_t cursorCount,
                                       const char* dataset, uint32_t datasetLength, const char* field,
                                       uint32_t fieldLength, Dataset** result, Dataset*** extras,
                                       uint32_t* extraCount);
ResultCode DataCursorCallBind(DataCursor* cursor, const TemplateContext* context, DataCursor* const* cursors,
                              uint32_t cursorCount, const char* filter, uint32_t filterLength, const char* order,
                              uint32_t orderLength, int32_t offset, int32_t step, int32_t limit);
ResultCode DataCursorCallGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength,
                                  TemplateValue* value);
// A field as a new stream on heap (closed by the caller): OpenValueStream
// where the cursor has it; else a non-empty string becomes a fixed memory
// stream over its bytes (valid while the value is), an empty string gives
// no stream and 1, any other value an empty growable memory stream and 0.
ResultCode DataCursorOpenValueStream(DataCursor* cursor, Heap* heap, const char* field, uint32_t fieldLength,
                                     Stream** stream);

// ASCII case folding, equal lengths. Inline: every value a loop writes is
// found by name.
inline bool TemplateNameEquals(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
// "position", "first" or "last".
inline bool TemplateIsPseudoField(const char* field, size_t length) {
  return TemplateNameEquals(field, length, "position", 8) || TemplateNameEquals(field, length, "first", 5) ||
         TemplateNameEquals(field, length, "last", 4);
}

// ---------------------------------------------------------------- file formats

// Reads a data or macro file as UTF-32LE code points: the encoding is
// detected on the first 1024 bytes (a byte-order mark, else statistics,
// else the locale code page, where the C locale counts as UTF-8), the file
// is read through an 8192-byte buffer, and a leading byte-order mark is
// dropped. *decoded is a new stream that reads input, which stays the
// caller's and must outlive it.
ResultCode DataFileDecode(Heap* heap, Stream* input, Stream** decoded);
ResultCode MacroFileDecode(Heap* heap, Stream* input, Stream** decoded);

// Token text: UTF-8 in a block that starts at 256 bytes and doubles, by at
// most 4096 bytes a step.
struct TokenBuffer {
  Heap* heap;
  char* text;  // null until the first append
  uint32_t length;
  uint32_t capacity;
};
void TokenBufferInit(TokenBuffer* buffer, Heap* heap);
void TokenBufferFree(TokenBuffer* buffer);
// Appends one code point (above U+FFFF in four bytes).
ResultCode TokenBufferAppend(TokenBuffer* buffer, char32_t codePoint);

enum DataFileTokenType : int32_t {
  DataFileTokenLabel = 1,        // text: the name, without the colon
  DataFileTokenText = 2,         // may be empty
  DataFileTokenWhitespace = 3,
  DataFileTokenPlaceholder = 4,  // text with both braces
};

// Lexer state over a UTF-32LE stream (not owned).
struct DataFileLexer {
  Stream* stream;
  int32_t state;
  int32_t hasPending;
  char32_t pending;
  int32_t atEnd;
  uint32_t colonAt;  // macro labels: bytes of the name before the colon
  uint32_t used;     // read buffer
  uint32_t filled;
  uint8_t buffer[1024];
};
void DataFileLexerInit(DataFileLexer* lexer, Stream* utf32);

// The next token into token (emptied first): 0 with *type, 1 at the end of
// the input. A label is a line that starts in the first column with an
// ASCII letter, goes on with ASCII letters and digits and ends with a colon
// right before the line break or the end of the input.
ResultCode DataFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token);
// The same without placeholders ("{" is text): the ODBC provider's form.
ResultCode OdbcDataFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token);
// Macro files: letters, digits and whitespace as the wide-character
// classification of C.UTF-8 has them (never the process locale), blanks
// allowed between the colon and the line break, and U+FEFF never stored:
// one where two joined files meet starts a new line.
ResultCode MacroFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token);

// One query of a data file. Text before the first label is a nameless
// query (hasLabel false). With placeholders each "{...}" is a "?" in sql
// and its text (braces included) a parameter; trailing blanks, line breaks
// and ";" are cut from the SQL.
struct DataFileQuery {
  bool hasLabel = false;
  std::string label;
  std::string sql;
  std::vector<std::string> parameters;
};
// Reads every query of a decoded data file. Not for use across a ResultCode
// boundary with exceptions: out of memory is ErrorOutOfMemory.
ResultCode DataFileParse(Stream* utf32, bool placeholders, std::vector<DataFileQuery>* queries);

// A macro: name and body, UTF-8; the body starts with EF BB BF so that it
// reads as UTF-8 when run as a template.
struct MacroEntry {
  char* name;
  uint32_t nameLength;
  char* body;
  uint32_t bodyLength;
};
// A new Vector of MacroEntry on heap, in file order; text before the first
// label is dropped. Free it with MacroFileFree.
ResultCode MacroFileParse(Heap* heap, Stream* utf32, Vector** macros);
void MacroFileFree(Vector* macros);
// The first macro of that name (ASCII case folding), or null.
const MacroEntry* MacroFileFind(const Vector* macros, const char* name, size_t length);
