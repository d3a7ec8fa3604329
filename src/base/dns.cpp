#include "base/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Enough for any DNS message, so an answer is never cut to the buffer.
constexpr int AnswerCapacity = 65536;

int DnsType(uint32_t kind) {
  switch (kind) {
    case DnsKindAddress: return ns_t_a;
    case DnsKindNameServer: return ns_t_ns;
    case DnsKindPointer: return ns_t_ptr;
    case DnsKindMailExchanger: return ns_t_mx;
    case DnsKindText: return ns_t_txt;
    default: return -1;
  }
}

// One answer record, parsed, before the list block is laid out.
struct Parsed {
  uint32_t kind;
  uint32_t address = 0;
  uint16_t preference = 0;
  std::string name;
  std::vector<std::string> strings;
};

// Expands the (possibly compressed) name at rdata + offset.
bool ExpandName(const ns_msg& message, const ns_rr& rr, size_t offset, std::string* name) {
  if (ns_rr_rdlen(rr) < offset) return false;
  char buffer[NS_MAXDNAME];
  if (dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(rr) + offset, buffer, sizeof buffer) < 0)
    return false;
  *name = buffer;
  return true;
}

// TXT data: a run of strings, each a length byte and that many bytes.
bool SplitText(const ns_rr& rr, std::vector<std::string>* strings) {
  const unsigned char* p = ns_rr_rdata(rr);
  const unsigned char* end = p + ns_rr_rdlen(rr);
  while (p < end) {
    size_t length = *p++;
    if (length > static_cast<size_t>(end - p)) return false;
    strings->emplace_back(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return true;
}

// ResultOk with the record, ResultFalse for a record of another type or class.
ResultCode ParseRecord(const ns_msg& message, const ns_rr& rr, uint32_t kind, Parsed* out) {
  if (ns_rr_class(rr) != ns_c_in || ns_rr_type(rr) != DnsType(kind)) return ResultFalse;
  out->kind = kind;
  switch (kind) {
    case DnsKindAddress:
      if (ns_rr_rdlen(rr) != 4) return ErrorFailure;
      std::memcpy(&out->address, ns_rr_rdata(rr), 4);  // stays in network byte order
      return 0;
    case DnsKindMailExchanger:
      if (ns_rr_rdlen(rr) < 3) return ErrorFailure;
      out->preference = ns_get16(ns_rr_rdata(rr));
      return ExpandName(message, rr, 2, &out->name) ? 0 : ErrorFailure;
    case DnsKindText:
      return SplitText(rr, &out->strings) ? 0 : ErrorFailure;
    default:
      return ExpandName(message, rr, 0, &out->name) ? 0 : ErrorFailure;
  }
}

// Lays the records out in one block: entries, then the string-pointer arrays,
// then the texts.
ResultCode BuildList(Heap* heap, const std::vector<Parsed>& records, DnsRecord** list) {
  size_t pointers = 0, texts = 0;
  for (const Parsed& r : records) {
    pointers += r.strings.size();
    texts += r.name.size() + 1;
    for (const std::string& s : r.strings) texts += s.size() + 1;
  }
  size_t size = records.size() * sizeof(DnsRecord) + pointers * sizeof(char*) + texts;
  auto* block = static_cast<uint8_t*>(MemoryAlloc(heap, HeapZeroMemory, size));
  if (!block) return ErrorOutOfMemory;
  auto* entries = reinterpret_cast<DnsRecord*>(block);
  auto* pointer = reinterpret_cast<const char**>(entries + records.size());
  char* text = reinterpret_cast<char*>(pointer + pointers);
  auto place = [&text](const std::string& s) {
    const char* at = text;
    std::memcpy(text, s.c_str(), s.size() + 1);
    text += s.size() + 1;
    return at;
  };
  for (size_t i = 0; i < records.size(); i++) {
    const Parsed& r = records[i];
    DnsRecord& e = entries[i];
    e.kind = r.kind;
    e.next = i + 1 < records.size() ? &entries[i + 1] : nullptr;
    e.address = r.address;
    e.preference = r.preference;
    e.name = r.kind == DnsKindAddress || r.kind == DnsKindText ? nullptr : place(r.name);
    if (r.kind == DnsKindText) {
      e.stringCount = static_cast<uint32_t>(r.strings.size());
      e.strings = pointer;
      for (const std::string& s : r.strings) *pointer++ = place(s);
    }
  }
  *list = entries;
  return 0;
}

ResultCode QueryFailure(int herror) {
  switch (herror) {
    case HOST_NOT_FOUND: return ErrorDnsNameNotFound;
    case NO_DATA: return ErrorDnsNoRecords;
    default: return ErrorFailure;
  }
}

// The resolver state lives on the stack: queries from several threads never
// share it.
struct Resolver {
  struct __res_state state;
  bool open = false;
  Resolver() {
    std::memset(&state, 0, sizeof state);
    open = res_ninit(&state) == 0;
  }
  ~Resolver() {
    if (open) res_nclose(&state);
  }
};

ResultCode Lookup(Heap* heap, const char* host, uint32_t kind, DnsRecord** records) {
  Resolver resolver;
  if (!resolver.open) return ErrorFailure;
  std::vector<unsigned char> answer(AnswerCapacity);
  int length = res_nquery(&resolver.state, host, ns_c_in, DnsType(kind), answer.data(), AnswerCapacity);
  if (length < 0) return QueryFailure(resolver.state.res_h_errno);
  if (length > AnswerCapacity) return ErrorFailure;

  ns_msg message;
  if (ns_initparse(answer.data(), length, &message) < 0) return ErrorFailure;
  std::vector<Parsed> parsed;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); i++) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) < 0) return ErrorFailure;
    Parsed p;
    ResultCode r = ParseRecord(message, rr, kind, &p);
    if (r < 0) return r;
    if (r == 0) parsed.push_back(std::move(p));
  }
  // An answer made only of other types (a CNAME chain that ends nowhere)
  // holds nothing the caller asked for.
  if (parsed.empty()) return ErrorDnsNoRecords;
  return BuildList(heap, parsed, records);
}

}  // namespace

ResultCode DnsLookupRecords(Heap* heap, const char* host, uint32_t kind, uint32_t flags, DnsRecord** records) {
  if (!records) return ErrorInvalidArgument;
  *records = nullptr;
  if (!heap || !host || DnsType(kind) < 0) return ErrorInvalidArgument;
  try {
    return Lookup(heap, host, kind, records);
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
}
