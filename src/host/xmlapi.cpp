#include "host/xmlapi.h"

XmlApi gXml;

namespace {

// libxml2 is never cleaned up: XML values may be finalized by the engine's
// last collection, after every teardown step of ours, and its global state
// goes with the process.

// No document may reach a file or the network through an entity or a DTD.
xmlParserInputPtr RefuseEntityLoad(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

ResultCode XmlStart() {
  gXml.InitParser();
  gXml.SetExternalEntityLoader(RefuseEntityLoad);
  return ResultOk;
}

const DynSymbol kXmlSymbols[] = {
    DYN_SYMBOL(gXml, InitParser, "xmlInitParser"),
    DYN_SYMBOL(gXml, ReadMemory, "xmlReadMemory"),
    DYN_SYMBOL(gXml, FreeDoc, "xmlFreeDoc"),
    DYN_SYMBOL(gXml, DocGetRootElement, "xmlDocGetRootElement"),
    DYN_SYMBOL(gXml, SetExternalEntityLoader, "xmlSetExternalEntityLoader"),
    DYN_SYMBOL(gXml, GetLastError, "xmlGetLastError"),
    DYN_SYMBOL(gXml, ResetLastError, "xmlResetLastError"),
    DYN_SYMBOL(gXml, NewDocText, "xmlNewDocText"),
    DYN_SYMBOL(gXml, AddChild, "xmlAddChild"),
    {nullptr, nullptr},
};
const char* const kXmlNames[] = {"libxml2.so.2", nullptr};
DynLibrary gXmlLibrary = {"libxml2", kXmlNames, kXmlSymbols, XmlStart, nullptr};

}  // namespace

ResultCode XmlApiLoad() { return DynLibraryLoad(&gXmlLibrary); }
