#include "host/selfhosted.h"

#include <elf.h>
#include <jsapi.h>
#include <js/BuildId.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace {

struct Search {
  uintptr_t address;   // a function of the engine library
  std::string buildId; // hex, once found
  bool found;
};

// The GNU build-id note among the notes of one PT_NOTE segment.
bool ReadBuildIdNote(const uint8_t* notes, size_t size, size_t align, std::string* hex) {
  static const char digits[] = "0123456789abcdef";
  auto padded = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
  size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    memcpy(&header, notes + at, sizeof header);
    size_t name = at + sizeof header;
    size_t desc = name + padded(header.n_namesz);
    size_t next = desc + padded(header.n_descsz);
    if (desc > size || next > size || next <= at) return false;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && memcmp(notes + name, "GNU", 4) == 0 &&
        header.n_descsz > 0) {
      hex->clear();
      for (size_t i = 0; i < header.n_descsz; i++) {
        uint8_t byte = notes[desc + i];
        hex->push_back(digits[byte >> 4]);
        hex->push_back(digits[byte & 15]);
      }
      return true;
    }
    at = next;
  }
  return false;
}

// Called for each loaded object: the one whose loaded segments hold the
// engine's function is the engine library that is in use (whatever its file
// name, and also when the engine is linked into the program itself).
int VisitObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; i++) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + p.p_vaddr;
    holds = p.p_type == PT_LOAD && search->address >= start && search->address - start < p.p_memsz;
  }
  if (!holds) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_NOTE) continue;
    size_t align = p.p_align == 8 ? 8 : 4;
    const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr);
    if (ReadBuildIdNote(notes, p.p_memsz, align, &search->buildId)) {
      search->found = true;
      break;
    }
  }
  return 1;  // the right object: stop, found or not
}

std::string FindBuildId() {
  Search search{reinterpret_cast<uintptr_t>(&JS_NewContext), std::string(), false};
  dl_iterate_phdr(VisitObject, &search);
  return search.found ? "zorvo-mozjs-" + search.buildId : std::string();
}

// Without a build-id no cache is offered, but the engine still asks for an
// id whenever it encodes or decodes anything: it gets one no cache carries.
const char kNoBuildId[] = "zorvo-mozjs-unknown";

bool BuildIdOp(JS::BuildIdCharVector* buildId) {
  const std::string& id = SelfHostedBuildId();
  if (id.empty()) return buildId->append(kNoBuildId, sizeof kNoBuildId - 1);
  return buildId->append(id.data(), id.size());
}

}  // namespace

const std::string& SelfHostedBuildId() {
  // Never destroyed: the engine may ask while the process exits.
  static const std::string& id = *new std::string(FindBuildId());
  return id;
}

void SelfHostedInstallBuildId() {
  SelfHostedBuildId();
  JS::SetProcessBuildIdOp(BuildIdOp);
}
