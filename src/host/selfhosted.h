// The engine's self-hosted code (the parts of the standard library written
// in JavaScript) comes from a cache the build makes with the engine library
// of the build machine (tools/selfhostedgen.cpp) and embeds in the binary:
// decoding it at start costs about a tenth of parsing the code.
//
// The cache is only good for the engine build that made it. The engine
// checks that with an id of ours: the GNU build-id of the libmozjs that is
// loaded, read from the library's notes in memory. A cache from another
// build of the library, or one cut short, is refused by the engine, which
// then parses the code as it would without a cache.
#pragma once
#include <cstddef>
#include <string>

// Gives the engine the id of the loaded engine library (JS::SetProcessBuildIdOp).
// Once per process, before the first context; the generator and zorvo both
// call it, so that their ids are compared.
void SelfHostedInstallBuildId();

// The id: "zorvo-mozjs-" and the build-id in hex; empty when the loaded
// library carries none (then no cache can be trusted, and none is used).
const std::string& SelfHostedBuildId();

// The cache embedded by the build (generated source): the encoded bytes,
// and their count (0 when the build could not make one).
extern "C" const unsigned char zorvoSelfHostedCache[];
extern "C" const size_t zorvoSelfHostedCacheSize;
