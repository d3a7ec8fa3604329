// DNS record queries over the system resolver (res_nquery, the name servers
// of /etc/resolv.conf), for address, name-server, pointer, mail-exchanger and
// text records.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

// Record kinds (the kind argument and DnsRecord::kind).
constexpr uint32_t DnsKindAddress = 0;         // A
constexpr uint32_t DnsKindNameServer = 2;      // NS
constexpr uint32_t DnsKindPointer = 5;         // PTR
constexpr uint32_t DnsKindMailExchanger = 8;   // MX
constexpr uint32_t DnsKindText = 9;            // TXT

// Flag bit 0: bypass the resolver's cache. The system resolver keeps no cache,
// so every query goes to the name servers whether or not it is set.
constexpr uint32_t DnsQueryBypassCache = 1;

// One entry of a record list. The list is one heap block: the entries
// followed by the texts they point to (UTF-8, NUL-terminated, as the server
// sent them; names without the trailing dot). Free it with MemoryFree on the
// heap it was made from.
struct DnsRecord {
  uint32_t kind;
  DnsRecord* next;          // null for the last entry
  uint32_t address;         // A: the IPv4 address in network byte order
  const char* name;         // NS, PTR, MX: the host name
  uint16_t preference;      // MX
  uint32_t stringCount;     // TXT: number of strings
  const char* const* strings;  // TXT: stringCount strings
};

// Queries the records of one kind for host (UTF-8; for a pointer query the
// in-addr.arpa name itself). 0 with the list in *records (records of other
// types in the answer, such as CNAME, are left out; when none remains the
// result is ErrorDnsNoRecords). ErrorInvalidArgument for another kind or a
// null argument, ErrorDnsNameNotFound when the name does not exist,
// ErrorDnsNoRecords when it has no records of that kind, ErrorOutOfMemory,
// ErrorFailure for any other failure (no server answered, a malformed reply).
ResultCode DnsLookupRecords(Heap* heap, const char* host, uint32_t kind, uint32_t flags, DnsRecord** records);
