// Value formatting: whole numbers, numbers through a number pattern, amounts
// of money, dates through a date pattern, booleans.
//
// Every function hands out a new NUL-terminated block on the given heap and
// its length in bytes (terminator excluded); the caller frees the block with
// MemoryFree. Text is UTF-8. On failure *text is null.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

// Decimal digits, a leading "-" for negatives, "0" for zero.
ResultCode FormatInteger64(Heap* heap, int64_t value, char** text, size_t* length);

// A number given as sign, whole part and a fraction of fractionDigits digits
// (fraction 5 with 4 digits is .0005), through a pattern such as "0.00",
// "#.##", "$0.00 net" or "%" (null: "0.0"; patternLength -1: NUL-terminated).
// Digits beyond the pattern round half up on the magnitude.
ResultCode FormatNumber(Heap* heap, bool negative, uint64_t whole, uint64_t fraction, uint32_t fractionDigits,
                        const char* pattern, ptrdiff_t patternLength, char** text, size_t* length);

// An amount in ten-thousandths as money. symbol: an ISO 4217 code (three
// upper-case letters) looked up in the currency table, else any other text
// (which gives "$"); null takes the currency of a locale such as "en-au".
// Negative amounts stand in parentheses: "($12.35)".
ResultCode FormatCurrency(Heap* heap, int64_t tenThousandths, const char* symbol, const char* locale, char** text,
                          size_t* length);

// Seconds since 1970-01-01 broken down as UTC, through a date pattern (null
// or length 0: "dth mmm, yyyy h:mm:ss AM/PM").
ResultCode FormatDate(Heap* heap, int64_t seconds, const char* pattern, size_t patternLength, char** text,
                      size_t* length);

// "True" or "False".
ResultCode FormatBoolean(Heap* heap, int32_t flag, char** text, size_t* length);

// The tokens of a date pattern.
enum class DatePatternToken : int32_t {
  End = 0,
  Literal,      // text written as it stands (quoted text without its quotes)
  Day,          // d
  Day2,         // dd
  DayName,      // ddd
  DayNameFull,  // dddd
  Month,        // m: the month, or the minutes after an hour
  Month2,       // mm
  MonthName,    // mmm
  MonthNameFull,// mmmm
  Year,         // y: within the century
  Year2,        // yy
  YearFull,     // yyy, yyyy
  Hour12,       // h
  Hour12Two,    // hh
  Hour24,       // H
  Hour24Two,    // HH
  Second,       // s
  Second2,      // ss
  Ordinal,      // th
  AmPm,         // AM/PM
  AmPmLower,    // am/pm
  AP,           // A/P
  APLower,      // a/p
  Zone,         // z
};

// Reads a pattern from its start; each call moves past one token.
struct DatePatternReader {
  const char* text;
  size_t length;
  size_t position;
};

// The next token; for Literal the text lies in the pattern (not a new block).
ResultCode DatePatternNextToken(DatePatternReader* reader, DatePatternToken* token, const char** literal,
                                size_t* literalLength);

// The currency row of an ISO code: its symbol (UTF-8) and minor digits.
// 1 when the code is not in the table.
ResultCode FormatCurrencyLookup(const char* code, const char** symbol, int32_t* minorDigits);
// The ISO code of a country's currency ("au" gives "AUD"); 1 when unknown.
ResultCode FormatCountryCurrency(const char* country, const char** code);
