// Proves the engine headers compile and libmozjs links: evaluates 6*7.
#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Initialization.h>
#include <js/SourceText.h>

#include <cstdio>

// Evaluates one expression in a fresh context and global, and returns 0 from main just when the
// result is the int32 42.
static const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

int main() {
  if (!JS_Init()) return 1;
  JSContext* cx = JS_NewContext(32u << 20);
  if (!cx || !JS::InitSelfHostedCode(cx)) return 1;
  int status = 1;
  {
    // This inner scope ends before JS_DestroyContext, since the rooted values and the realm must
    // be gone while the context still exists.
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (global) {
      JSAutoRealm ar(cx, global);
      JS::SourceText<mozilla::Utf8Unit> source;
      const char* text = "6 * 7";
      JS::CompileOptions opts(cx);
      JS::RootedValue rval(cx);
      // The length 5 counts the characters of the text without its terminator.
      if (source.init(cx, text, 5, JS::SourceOwnership::Borrowed) && JS::Evaluate(cx, opts, source, &rval) &&
          rval.isInt32() && rval.toInt32() == 42) {
        std::printf("engine ok: %d\n", rval.toInt32());
        status = 0;
      }
    }
  }
  JS_DestroyContext(cx);
  JS_ShutDown();
  return status;
}
