// HostSettings: the process-wide settings of a worker. main fills them once,
// from options and environment variables (an option wins over its variable),
// before the first request; everything else only reads them.
#pragma once
#include <cstdint>

struct Moniker;

// Encoding of serialised values.
enum SerializeMode : int32_t {
  SerializeModeJson = 0,     // "application/json"
  SerializeModeSource = 1,   // "application/x-zorvo-data"
  SerializeModeMsgPack = 2,  // "application/x-msgpack" (the default)
};

struct HostSettings {
  // Script of every request (-script, else ZORVO_SCRIPT); null when none.
  char16_t* ScriptPath;
  // First command-line argument when it is a bare word; the last fallback
  // for the script path. Null when none.
  char16_t* FirstArgumentScriptPath;
  // No HTTP head; output in the locale code page.
  bool ConsoleMode;
  ::SerializeMode SerializeMode;
  // Kept as a setting; the engine has no such option (see the README).
  bool StrictMode;
  // "HTTP/1.1 {0}" status line instead of "Status: {0}".
  bool SendStatusLine;
  // The script's value is serialised to the output.
  bool EvalMode;
  // Requests this worker serves before it ends; 0 or negative: no limit.
  int32_t MaxRequests;
  // Engine heap limit in MiB (also the image library's limit, at least 256).
  uint32_t MemoryLimitMiB;
  // Application-root jail; null when no root is given.
  Moniker* AppRoot;
  bool XSendFileEnabled;
  bool XRewriteEnabled;
  // Script time-out in seconds; 0: none.
  int32_t ScriptTimeoutSeconds;
  // -1 when unset.
  int32_t DbPoolTimeout;
  int32_t DbPoolMaxCount;
  // -ppid of a worker: the supervisor's process id; 0 when none.
  uint32_t ParentProcessId;
};

// The one instance. Zero-initialised; HostSettingsSetDefaults gives it the
// documented defaults before main reads the options.
extern HostSettings gHostSettings;

// Puts the defaults into settings (no allocation; pointers become null).
void HostSettingsSetDefaults(HostSettings* settings);
// Frees the texts and the root moniker and resets the pointers to null.
void HostSettingsFree(HostSettings* settings);

// Decimal integer with blanks around and an optional '-', as options and
// variables give them. Saturates instead of wrapping, so a huge number can
// never come out as a small one.
bool HostParseInt64(const char16_t* text, int64_t* value);
