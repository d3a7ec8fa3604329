/*
 * Composes mail messages and delivers them through a queue of targets: SMTP relays, child programs
 * and spool directories. A message object gathers header texts, bodies and attachments; writing it
 * gives one stream, which the queue offers to its targets in order until one accepts it. A relay
 * target keeps its connection and the time of its last failure between sends, so a queue holds
 * state that outlives a message. The process queue is built from the ZORVO_MAIL variable. A page
 * fetcher must be set before a body can be taken from a URL.
 */
#include "library/mail.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/childprocess.h"
#include "base/codecs.h"
#include "base/environment.h"
#include "base/filesystem.h"
#include "base/format.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/streams/base64stream.h"
#include "base/streams/filestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/streams/qpstream.h"
#include "base/streams/sequencestream.h"
#include "base/streams/tcpstream.h"
#include "buildconfig.h"

namespace {

// Set by JavascriptMailCreate once the targets are in place and cleared when that same queue is
// destroyed. It is null before and after, and MailQueueGetProcess passes that null on.
MailQueue* gMailQueue = nullptr;

// Log lines of the SMTP dialogue name the dialogue, whichever helper writes them.
#define HOST_LOG(priority, result, message, ...) \
  LogWrite((priority), (result), __FILE__, __LINE__, "MailSendHost", (message), "" __VA_ARGS__)

// Wall-clock seconds, kept in a relay's lastFailure, where 0 stands for no failure so far.
int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Read from the monotonic clock, so that setting the system time neither stretches nor cuts the
// budget MailSendProgram measures with it. The value has no meaning as a date; it serves for
// differences.
int64_t NowMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMilliseconds(int ms) {
  // nanosleep refuses a nanosecond field of a full second or more, hence the split: 250 ms becomes
  // 0 s and 250000000 ns.
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // When a signal ends the sleep early, nanosleep writes the time still left into ts, so the loop
  // sleeps the remainder and not the whole time again.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// A null text counts as having no line break, so MailQueueSend can pass an absent return address
// through here.
bool HasLineBreak(const char16_t* text) {
  for (const char16_t* p = text; p && *p; p++)
    if (*p == '\r' || *p == '\n') return true;
  return false;
}

// A program named without '/' is looked up on PATH, as the child start does.
bool ProgramExists(const char16_t* word) {
  std::string name;
  if (FilePathToUtf8(word, -1, &name) < 0 || name.empty()) return false;
  // Directories often carry the execute bit too, so the test asks for a regular file before it
  // asks for execute permission.
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is tested as it stands, relative to the working directory unless it begins
  // with one.
  if (name.find('/') != std::string::npos) return executable(name);
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current directory: "/bin::/opt" is tried as /bin, then ".",
    // then /opt.
    if (executable((dir.empty() ? std::string(".") : dir) + "/" + name)) return true;
    // The last entry has no colon after it, so it must be tested before the loop may end here.
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Serves the three kinds alike: a target starts out zeroed, so the pointers its kind doesn't use
// are null. Resetting the struct at the end leaves no pointer to freed memory behind.
void FreeTarget(Heap* heap, MailTarget* t) {
  if (t->connection) StreamClose(t->connection, 0);
  MemoryFree(heap, 0, t->host);
  MemoryFree(heap, 0, t->program);
  if (t->directory) MonikerDestroy(t->directory);
  *t = MailTarget{};
}

// Takes over what the target owns whatever the result. On success the element in the queue holds
// the pointers; on failure they are freed here, so a caller must not free them again.
ResultCode AppendTarget(MailQueue* queue, MailTarget* target) {
  ResultCode r = VectorAppend(&queue->targets, target);
  if (r < 0) FreeTarget(queue->heap, target);
  return r;
}

// Classifies and appends one ZORVO_MAIL item.
ResultCode ConfigureItem(MailQueue* queue, const char16_t* item) {
  // An item with two or more dots and neither slash nor blank is a relay: mail.example.org:2525
  // has two dots and becomes host mail.example.org with port 2525. The item localhost has no dot
  // and example.org has one, so both go on to the directory and program checks below.
  bool path = false;
  int dots = 0;
  for (const char16_t* p = item; *p; p++) {
    if (*p <= 32 || *p == '/') path = true;
    if (*p == '.') dots++;
  }
  if (!path && dots >= 2) {
    std::string text;
    // An item that cannot be turned into UTF-8 is skipped without an error, and the items after it
    // are still read.
    if (MailWideToUtf8(item, -1, &text) < 0) return ResultOk;
    // Stays 25 when there is no colon or when the text after it is not a number from 0 to 65535:
    // mail.example.org:70000 gives port 25. A colon with nothing after it gives port 0.
    uint16_t port = 25;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string digits = text.substr(colon + 1);
      // Cuts the port off the host name, which must wait until the digits have been copied out.
      text.resize(colon);
      int32_t value = 0;
      if (digits.empty()) {
        port = 0;
      } else if (StringParseInt(static_cast<ptrdiff_t>(digits.size()), digits.c_str(), &value) >= 0 && value >= 0 &&
                 value <= 65535) {
        port = static_cast<uint16_t>(value);
      }
    }
    // A relay that cannot be added is left out, as start-up goes on.
    MailQueueAddHost(queue, text.c_str(), port);
    return ResultOk;
  }
  // A command line with quotes or arguments is no path a path object takes:
  // it is simply not a directory.
  Moniker* moniker = nullptr;
  ResultCode r = MonikerFileCreateW(queue->heap, item, -1, &moniker);
  // Running out of memory is the one failure passed on here. Other failures leave directory false,
  // so the item is tried as a program.
  if (r == ErrorOutOfMemory) return r;
  bool directory = r >= 0 && MonikerIsContainer(moniker) == 0;
  if (moniker) MonikerDestroy(moniker);
  if (directory) return MailQueueAddDirectory(queue, item);
  // The program is added before anyone looks whether it exists. The check below affects the log
  // and not the queue, so a program installed later will still be used.
  if ((r = MailQueueAddProgram(queue, item)) < 0) return r;
  // Such a target can only fail later, one message at a time: say so now.
  Vector* words = nullptr;
  if (MailSplitWords(item, &words) >= 0) {
    char16_t* const* w = static_cast<char16_t* const*>(VectorData(words));
    if (words->count == 0 || !ProgramExists(w[0]))
      LOG(LogWarning, ErrorFileNotFound, u"Mail delivery program of \"{0}\" not found", "S", item);
    // The vector holds bare pointers, so the words are freed one by one before it. They come from
    // the process heap, where MailSplitWords allocates them, not from the queue's heap.
    for (size_t i = 0; i < words->count; i++) MemoryFree(ProcessHeap(), 0, w[i]);
    VectorDestroy(words);
  }
  return ResultOk;
}

// ---- SMTP -----------------------------------------------------------------

ResultCode WriteLine(Stream* connection, const std::string& line) {
  return StreamWriteAll(connection, line.data(), static_cast<uint32_t>(line.size()));
}

// Copies the message with SMTP transparency: a line that begins with '.'
// gets one more in front.
ResultCode CopyDotStuffed(Stream* message, Stream* connection) {
  uint8_t in[8192];
  std::string out;
  // Room for one full read and 256 added dots; a read with more lines that begin with a dot makes
  // the string grow.
  out.reserve(sizeof in + 256);
  // Kept across reads, so a dot that opens one chunk is still doubled when the line feed before it
  // ended the previous chunk. It starts as true because the first byte of the message begins a
  // line.
  bool lineStart = true;
  for (;;) {
    uint32_t n = 0;
    ResultCode r = StreamRead(message, in, sizeof in, &n);
    if (r < 0) return r;
    out.clear();
    for (uint32_t i = 0; i < n; i++) {
      // ".hello" is sent as "..hello" and the relay takes one dot away again. Without this a line
      // holding a single dot would end the message early.
      if (lineStart && in[i] == '.') out.push_back('.');
      out.push_back(static_cast<char>(in[i]));
      lineStart = in[i] == '\n';
    }
    if (!out.empty() && (r = WriteLine(connection, out)) < 0) return r;
    // Tested after the write, since a read can deliver its last bytes together with the
    // end-of-stream result 1.
    if (r == 1 || n == 0) return ResultOk;
  }
}

// The parameter low is the first code of a hundred: 354 lies in the range of 300, while 400 does
// not.
bool InRange(int32_t code, int32_t low) { return code >= low && code < low + 100; }

// An address made fit for an SMTP command: the bare address as UTF-8.
ResultCode EnvelopeAddress(const char16_t* text, std::string* out) {
  std::u16string address;
  ResultCode r = MailExtractAddress(text, &address);
  if (r < 0) return r;
  // The address will stand between < and > on a command line, so a bracket or a control character
  // inside it would break the command apart.
  for (char16_t c : address)
    if (c < 0x20 || c == '<' || c == '>') return ErrorInvalidArgument;
  return MailWideToUtf8(address.data(), static_cast<ptrdiff_t>(address.size()), out);
}

// What one pass of the dialogue ended with.
enum class Outcome { Delivered, Retry, RetryAfterQuit, GiveUp };

// Connects (steps of a new connection: greeting and HELO). Failures are
// given up on; the caller records them.
ResultCode OpenRelay(const char* host, uint16_t port, Stream** connection) {
  char local[256];
  if (gethostname(local, sizeof local) != 0) {
    strcpy(local, "localhost");
    HOST_LOG(LogWarning, ErrorFailure, u"Unable to resolve local hostname");
  }
  // A host name that fills the buffer may come back without a terminator, so one is forced before
  // the name is used as a string.
  local[sizeof local - 1] = 0;
  Stream* c = nullptr;
  ResultCode r = TcpStreamCreate(ProcessHeap(), host, port, &c);
  if (r < 0) {
    HOST_LOG(LogWarning, r, u"Unable to connect to mail relay \"{0}\"", "s", host);
    return r;
  }
  // Whatever a relay still has to say after we give up is of no use.
  TcpStreamSetCloseWait(c, 0);
  // Closes the connection on the failure returns below. Once HELO is accepted, ownership moves to
  // the caller, and until then *connection is not written.
  StreamHolder holder(c);
  int32_t code = 0;
  r = MailReadSmtpReply(c, &code);
  if (r != 0) {
    HOST_LOG(LogWarning, r, u"Mail Server did not send greet string");
    // An early end of the stream is reported as 1, which is not negative. It has to become an
    // error here, or MailSendHost would take the relay as open and go on with a null connection.
    return r < 0 ? r : ErrorFailure;
  }
  if (!InRange(code, 200)) {
    HOST_LOG(LogWarning, 0, u"Mail Server greet status code was invalid {0}", "d", code);
    return ErrorFailure;
  }
  if ((r = WriteLine(c, std::string("HELO ") + local + "\r\n")) < 0) {
    HOST_LOG(LogWarning, r, u"Error Sending HELO message");
    return r;
  }
  r = MailReadSmtpReply(c, &code);
  if (r != 0) {
    HOST_LOG(LogWarning, r, u"Error Receiving Status Code from HELO");
    return r < 0 ? r : ErrorFailure;
  }
  if (!InRange(code, 200)) {
    HOST_LOG(LogWarning, 0, u"HELO status code was invalid {0}", "d", code);
    return ErrorFailure;
  }
  *connection = holder.release();
  return ResultOk;
}

// One message on an open connection, from MAIL FROM to the final reply.
Outcome Transact(Stream* c, bool kept, const std::string& from, const std::vector<std::string>& rcpt,
                 const char16_t* const* recipients, Stream* message, ResultCode* result) {
  // The two retry outcomes come up to the reply to MAIL FROM, before a byte of the message has
  // been read. From RCPT TO on, a failure gives up, so MailSendHost does not start another pass
  // with a half-read message stream. Keep that split when adding steps.
  int32_t code = 0;
  ResultCode r = WriteLine(c, "MAIL FROM: <" + from + ">\r\n");
  if (r < 0) {
    HOST_LOG(LogWarning, r, u"Error sending MAIL FROM command");
    *result = r;
    return Outcome::Retry;
  }
  r = MailReadSmtpReply(c, &code);
  // On a fresh connection an end of stream is not caught here: code is still 0, so it fails the
  // 200 check below and the relay is given up.
  if (r < 0 || (r == 1 && kept)) {
    // A relay closes sessions it thinks idle: a kept connection that ends
    // here is no fault of the relay.
    *result = r < 0 ? r : ErrorConnectionReset;
    return Outcome::Retry;
  }
  // A 4xx reply is a temporary refusal. The session is still usable, which is why the caller sends
  // QUIT before it closes the connection and tries again.
  if (InRange(code, 400)) {
    *result = ErrorFailure;
    return Outcome::RetryAfterQuit;
  }
  if (!InRange(code, 200)) {
    HOST_LOG(LogWarning, 0, u"MAIL FROM status code was invalid {0}", "d", code);
    *result = ErrorFailure;
    return Outcome::GiveUp;
  }
  for (size_t i = 0; i < rcpt.size(); i++) {
    if ((r = WriteLine(c, "RCPT TO: <" + rcpt[i] + ">\r\n")) < 0) {
      HOST_LOG(LogWarning, r, u"Error sending RCPT TO command");
      *result = r;
      return Outcome::GiveUp;
    }
    r = MailReadSmtpReply(c, &code);
    // Unlike after MAIL FROM, a closed session counts as a failure here even when the connection
    // was a kept one.
    if (r != 0) {
      HOST_LOG(LogWarning, r, u"Error receiving RCPT TO command status code");
      *result = r < 0 ? r : ErrorFailure;
      return Outcome::GiveUp;
    }
    if (!InRange(code, 200)) {
      // rcpt and recipients share their index: the command used the bare address, while the log
      // shows the text as the caller gave it.
      HOST_LOG(LogWarning, 0, u"RCPT TO status code was invalid {0} for address {1}", "d;S", code, recipients[i]);
      *result = ErrorFailure;
      return Outcome::GiveUp;
    }
  }
  if ((r = WriteLine(c, "DATA\r\n")) < 0) {
    HOST_LOG(LogWarning, r, u"Error sending DATA command");
    *result = r;
    return Outcome::GiveUp;
  }
  r = MailReadSmtpReply(c, &code);
  if (r != 0) {
    HOST_LOG(LogWarning, r, u"Error receiving status code from DATA command");
    *result = r < 0 ? r : ErrorFailure;
    return Outcome::GiveUp;
  }
  // DATA is answered with 354, a request to go on, so the accepted range is 3xx and not 2xx as for
  // the other commands.
  if (!InRange(code, 300)) {
    HOST_LOG(LogWarning, 0, u"DATA status code was invalid {0}", "d", code);
    *result = ErrorFailure;
    return Outcome::GiveUp;
  }
  if ((r = CopyDotStuffed(message, c)) < 0) {
    HOST_LOG(LogWarning, r, u"Error sending mail");
    *result = r;
    return Outcome::GiveUp;
  }
  // The terminator counts when the dot stands on a line of its own, so the leading CRLF ends a
  // last line that has no line break.
  if ((r = WriteLine(c, "\r\n.\r\n")) < 0) {
    HOST_LOG(LogWarning, r, u"Error completing mail");
    *result = r;
    return Outcome::GiveUp;
  }
  // This reply decides about delivery. Until it arrives the relay has not taken responsibility for
  // the message, even though the bytes have been sent.
  r = MailReadSmtpReply(c, &code);
  if (r != 0) {
    HOST_LOG(LogWarning, r, u"Error receiving status code from mail body");
    *result = r < 0 ? r : ErrorFailure;
    return Outcome::GiveUp;
  }
  if (!InRange(code, 200)) {
    HOST_LOG(LogWarning, 0, u"mail body status code was invalid {0}", "d", code);
    *result = ErrorFailure;
    return Outcome::GiveUp;
  }
  *result = ResultOk;
  return Outcome::Delivered;
}

// ---- program and directory ------------------------------------------------

// An address that must form exactly one argument of a command line.
bool IsSafeArgument(const std::u16string& address) {
  // A leading '-' would make the called program read the address as an option.
  if (!address.empty() && address[0] == '-') return false;
  for (char16_t c : address)
    if (c < 0x20 || c == ' ' || c == '"') return false;
  return true;
}

// Accepts null, which MailSplitWords relies on when the vector itself could not be created.
void FreeWords(Vector* words) {
  if (!words) return;
  char16_t** w = static_cast<char16_t**>(VectorData(words));
  for (size_t i = 0; i < words->count; i++) MemoryFree(ProcessHeap(), 0, w[i]);
  VectorDestroy(words);
}

const char kNameAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Builds prefix, eight random characters and suffix. A byte picks its character by its remainder
// modulo 36: 10 gives 'A', 35 gives 'Z' and 37 gives '1'. Names can repeat, so callers must be
// ready to draw again.
ResultCode DrawName(const char* prefix, const char* suffix, std::u16string* name) {
  uint8_t bytes[8];
  ResultCode r = RandomGenerate(bytes, sizeof bytes);
  if (r < 0) return r;
  name->clear();
  for (const char* p = prefix; *p; p++) name->push_back(static_cast<char16_t>(*p));
  for (uint8_t b : bytes) name->push_back(static_cast<char16_t>(kNameAlphabet[b % 36]));
  for (const char* p = suffix; *p; p++) name->push_back(static_cast<char16_t>(*p));
  return ResultOk;
}

}  // namespace

// ---- queue ----------------------------------------------------------------

MailQueue* MailQueueGetProcess() { return gMailQueue; }

ResultCode MailQueueCreate(Heap* heap, MailQueue** queue) {
  *queue = nullptr;
  auto* q = static_cast<MailQueue*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(MailQueue)));
  if (!q) return ErrorOutOfMemory;
  // The queue remembers its heap because its targets and the queue itself are later freed through
  // it.
  q->heap = heap;
  ResultCode r = VectorCreate(heap, sizeof(MailTarget), &q->targets);
  if (r < 0) {
    MemoryFree(heap, 0, q);
    return r;
  }
  *queue = q;
  return ResultOk;
}

// Closes kept relay connections as part of freeing the targets. A null queue is allowed.
void MailQueueDestroy(MailQueue* queue) {
  if (!queue) return;
  if (queue->targets) {
    auto* t = static_cast<MailTarget*>(VectorData(queue->targets));
    for (size_t i = 0; i < queue->targets->count; i++) FreeTarget(queue->heap, &t[i]);
    VectorDestroy(queue->targets);
  }
  // Compared first, so destroying some other queue leaves the process queue in place.
  if (queue == gMailQueue) gMailQueue = nullptr;
  MemoryFree(queue->heap, 0, queue);
}

ResultCode MailQueueConfigure(MailQueue* queue, const char16_t* text) {
  char16_t** items = nullptr;
  size_t count = 0;
  ResultCode r = StringSplitW(queue->heap, text, -1, u";,", &items, &count);
  if (r < 0) return r;
  // Two separators in a row, as in "a;,b", give empty items, which are skipped. The first item
  // that returns an error ends the loop, and targets added before it stay in the queue.
  for (size_t i = 0; i < count && r >= 0; i++)
    if (items[i][0]) r = ConfigureItem(queue, items[i]);
  MemoryFree(queue->heap, 0, items);
  return r < 0 ? r : ResultOk;
}

ResultCode JavascriptMailCreate() {
  MailQueue* queue = nullptr;
  ResultCode r = MailQueueCreate(ProcessHeap(), &queue);
  if (r < 0) return r;
  char16_t* text = nullptr;
  r = EnvironmentGetVariable(u"ZORVO_MAIL", &text);
  // ResultFalse means the variable is not set, and then mail goes to a relay on this machine. Once
  // the variable is set this default no longer applies, even when its items yield no target.
  if (r == ResultFalse) {
    r = MailQueueAddHost(queue, "localhost", 25);
  } else if (r >= 0) {
    r = MailQueueConfigure(queue, text);
  }
  MemoryFree(ProcessHeap(), 0, text);
  if (r < 0) {
    // The process pointer has not been set at this point, so a queue that is only partly
    // configured is never visible to others.
    MailQueueDestroy(queue);
    return r;
  }
  gMailQueue = queue;
  return ResultOk;
}

// The target is built on the stack and its strings are copied first, so the caller keeps its own
// host text. AppendTarget then takes over the copy.
ResultCode MailQueueAddHost(MailQueue* queue, const char* host, uint16_t port) {
  MailTarget t{};
  t.kind = MailTargetRelay;
  t.port = port;
  ResultCode r = StringDuplicate(queue->heap, host, -1, &t.host);
  if (r < 0) return r;
  return AppendTarget(queue, &t);
}

ResultCode MailQueueAddProgram(MailQueue* queue, const char16_t* commandTemplate) {
  MailTarget t{};
  t.kind = MailTargetProgram;
  ResultCode r = StringDuplicateW(-1, queue->heap, commandTemplate, &t.program);
  if (r < 0) return r;
  return AppendTarget(queue, &t);
}

ResultCode MailQueueAddDirectory(MailQueue* queue, const char16_t* nativePath) {
  MailTarget t{};
  t.kind = MailTargetDirectory;
  ResultCode r = MonikerFileCreateW(queue->heap, nativePath, -1, &t.directory);
  if (r < 0) return r;
  r = MonikerIsContainer(t.directory);
  // The test gives 0 for a directory, 1 for something else and a negative value on failure. The 1
  // must become an error, since callers take values that are not negative as success.
  if (r != 0) {
    MonikerDestroy(t.directory);
    return r == 1 ? ErrorInvalidArgument : r;
  }
  return AppendTarget(queue, &t);
}

ResultCode MailQueueSend(MailQueue* queue, const char16_t* sender, const char16_t* returnAddress,
                         const char16_t* const* recipients, uint32_t count, Stream* message) {
  // Addresses end up in SMTP command lines and program arguments, where a line break would start a
  // new line. They are refused before a target is touched, so no connection is lost over them.
  if (HasLineBreak(sender) || HasLineBreak(returnAddress)) return ErrorInvalidArgument;
  for (uint32_t i = 0; i < count; i++)
    if (HasLineBreak(recipients[i])) return ErrorInvalidArgument;
  // The call takes no lock, while a relay's connection and failure time are changed during the
  // send. Calls on the same queue must therefore not overlap.
  size_t targets = queue->targets->count;
  if (targets == 0) return ErrorUnexpected;
  // A target may fail after reading part of the message, and the composed
  // message cannot be rewound (its attachments are read as it goes): with
  // further targets to try, it is spooled once and each reads the copy.
  StreamHolder spool;
  Stream* source = message;
  if (targets > 1) {
    char16_t* path = nullptr;
    ResultCode r = TempFileStreamCreate(&path, nullptr, ProcessHeap(), spool.out());
    if (r < 0) return r;
    // The file is deleted while still open. Its data stays reachable through the stream and goes
    // away when the holder closes it, so none of the returns below has to clean up.
    FileDeleteW(path, -1, 0);
    MemoryFree(ProcessHeap(), 0, path);
    if ((r = StreamCopy(message, spool.get(), StreamCopyAll)) < 0) return r;
    source = spool.get();
  }
  ResultCode r = ErrorUnexpected;
  auto* t = static_cast<MailTarget*>(VectorData(queue->targets));
  for (size_t i = 0; i < targets; i++) {
    // Needed before the first target too, since filling the spool left its position at the end.
    if (spool && (r = StreamSeek(source, 0, StreamSeekBegin)) < 0) return r;
    switch (t[i].kind) {
      case MailTargetRelay:
        r = MailSendHost(&t[i].connection, &t[i].lastFailure, t[i].host, t[i].port, sender, recipients, count,
                         source);
        if (r < 0) LOG(LogError, r, u"Error Sending Email");
        break;
      case MailTargetProgram:
        r = MailSendProgram(sender, t[i].program, returnAddress, source);
        break;
      case MailTargetDirectory:
        r = MailSendDirectory(t[i].directory, source);
        break;
      default:
        // A target of unknown kind is passed over and leaves r as it was, so a queue holding
        // nothing else returns the initial ErrorUnexpected.
        continue;
    }
    // The first target that accepts ends the loop: later targets are fallbacks and get no copies
    // of their own.
    if (r >= 0) return ResultOk;
  }
  // The result of the last target tried; errors of earlier targets are not passed on.
  return r;
}

// ---- SMTP relay -----------------------------------------------------------

ResultCode MailReadSmtpReply(Stream* stream, int32_t* code) {
  *code = 0;
  char line[1024];
  uint32_t used = 0;
  char chunk[1024];
  for (;;) {
    uint32_t n = 0;
    ResultCode r = StreamRead(stream, chunk, sizeof chunk, &n);
    if (r < 0) return r;
    // ResultFalse tells the caller that the relay closed the connection before a complete reply.
    // *code is then still 0.
    if (n == 0 && r == 1) return ResultFalse;
    for (uint32_t i = 0; i < n; i++) {
      // The limit is 1024 bytes for one line with its line feed, not for the whole reply, because
      // used starts again after a continuation line.
      if (used == sizeof line) return ErrorSmtpReplyTooLong;
      line[used++] = chunk[i];
      if (chunk[i] != '\n') continue;
      // A line whose code is followed by '-' has more lines after it.
      if (used >= 4 && line[3] == '-') {
        // For "250-first" followed by "250 done", the first line is thrown away here and the
        // second yields 250. Codes of continuation lines are not checked.
        used = 0;
        continue;
      }
      int32_t value = 0;
      if (used < 3 || StringParseInt(3, line, &value) < 0) return ErrorInvalidArgument;
      // Asks for three plain digits, so a sign, a blank or the line feed of a two-digit line such
      // as "25" cannot pass as part of a code.
      for (int k = 0; k < 3; k++)
        if (line[k] < '0' || line[k] > '9') return ErrorInvalidArgument;
      *code = value;
      // Bytes after the final line of the reply are dropped with the chunk. A caller must
      // therefore read the reply to one command before it sends the next.
      return ResultOk;
    }
    if (r == 1) return ResultFalse;
  }
}

ResultCode MailSendHost(Stream** connection, int64_t* lastFailure, const char* host, uint16_t port,
                        const char16_t* sender, const char16_t* const* recipients, uint32_t count, Stream* message) {
  // Addresses are converted before the relay is contacted, so a bad one leaves the kept connection
  // open and starts no waiting time.
  std::string from;
  ResultCode r = EnvelopeAddress(sender, &from);
  if (r < 0) return r;
  std::vector<std::string> rcpt(count);
  for (uint32_t i = 0; i < count; i++)
    if ((r = EnvelopeAddress(recipients[i], &rcpt[i])) < 0) return r;
  for (int attempt = 0;; attempt++) {
    // Taken before a connection is opened, as Transact treats the end of a session that was kept
    // from an earlier message as a reason to reconnect.
    bool kept = *connection != nullptr;
    if (!kept) {
      int64_t passed = NowSeconds() - *lastFailure;
      // After a failure the relay is left alone for a while: 10 seconds later the send is refused
      // with 50 to go, at 60 it is still refused with 0 to go, and at 61 it is tried again. A kept
      // connection skips this check.
      if (*lastFailure != 0 && passed < 61) {
        HOST_LOG(LogNotice, 0, u"Waiting for 60 seconds {0} to go", "d", static_cast<int32_t>(60 - passed));
        return ErrorFailure;
      }
      if ((r = OpenRelay(host, port, connection)) < 0) {
        *lastFailure = NowSeconds();
        return r;
      }
    }
    ResultCode result = ErrorFailure;
    Outcome outcome = Transact(*connection, kept, from, rcpt, recipients, message, &result);
    // The connection stays open in *connection, so the next message can start at MAIL FROM without
    // a new greeting and HELO.
    if (outcome == Outcome::Delivered) return ResultOk;
    // Attempts 0, 1 and 2 may be followed by another, so there are at most four passes with 250 ms
    // between them. lastFailure is not set on this path, or the waiting time above would block the
    // retry.
    if (outcome != Outcome::GiveUp && attempt < 3) {
      // A courtesy to the relay: neither the result of the write nor the reply is looked at, since
      // the connection is closed next.
      if (outcome == Outcome::RetryAfterQuit) WriteLine(*connection, "QUIT\r\n");
      StreamClose(*connection, 0);
      *connection = nullptr;
      SleepMilliseconds(250);
      continue;
    }
    *lastFailure = NowSeconds();
    // After a failed dialogue the session may stand in the middle of a command or of message data,
    // so it cannot be kept for the next message.
    StreamClose(*connection, 0);
    *connection = nullptr;
    return result;
  }
}

// ---- program --------------------------------------------------------------

ResultCode MailExtractAddress(const char16_t* text, std::u16string* address) {
  address->clear();
  if (!text) return ResultOk;
  const char16_t* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f') p++;
  const char16_t* open = p;
  while (*open && *open != '<') open++;
  if (!*open) {
    address->assign(p);
    return ResultOk;
  }
  const char16_t* close = open + 1;
  while (*close && *close != '>') close++;
  // An opening bracket without its partner is an error; the text is not used as a plain address
  // instead.
  if (!*close) return ErrorInvalidArgument;
  address->assign(open + 1, close);
  return ResultOk;
}

ResultCode MailSplitWords(const char16_t* text, Vector** words) {
  *words = nullptr;
  std::vector<std::u16string> list;
  // Splits at blanks outside quotes: mail "a b" c gives mail, a b and c. A quote opens quoting at
  // the start of a word; inside a bare word it is an ordinary character. A doubled quote within
  // quotes stands for one quote, so "a""b" gives a"b.
  enum class S { Between, Bare, QuoteStart, InQuotes, AfterQuote } state = S::Between;
  std::u16string word;
  auto blank = [](char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto push = [&]() {
    list.push_back(word);
    word.clear();
    state = S::Between;
  };
  for (const char16_t* p = text; p && *p; p++) {
    char16_t c = *p;
    switch (state) {
      case S::Between:
        if (blank(c)) break;
        if (c == '"') state = S::QuoteStart;
        else { word = c; state = S::Bare; }
        break;
      case S::Bare:
        if (blank(c)) push();
        else word += c;
        break;
      case S::QuoteStart:
        if (c == '"') state = S::AfterQuote;
        else { word += c; state = S::InQuotes; }
        break;
      case S::InQuotes:
        if (c == '"') state = S::AfterQuote;
        else word += c;
        break;
      case S::AfterQuote:
        // A blank after the closing quote ends the word, even an empty one, so "" yields an empty
        // argument. Another character is added to the word and puts the scan back inside quotes.
        if (blank(c)) push();
        else { word += c; state = S::InQuotes; }
        break;
    }
  }
  // A text that stops right after an opening quote keeps that quote as a word of its own.
  if (state == S::QuoteStart) word = u"\"";
  // The end of the text closes the last word, including one whose quote was never closed.
  if (state != S::Between) push();
  ResultCode r = VectorCreate(ProcessHeap(), sizeof(char16_t*), words);
  for (size_t i = 0; r >= 0 && i < list.size(); i++) {
    char16_t* copy = nullptr;
    r = StringDuplicateW(static_cast<ptrdiff_t>(list[i].size()), ProcessHeap(), list[i].c_str(), &copy);
    // A copy that could not be appended is not reachable through the vector, so FreeWords would
    // miss it; it is freed here.
    if (r >= 0 && (r = VectorAppend(words, &copy)) < 0) MemoryFree(ProcessHeap(), 0, copy);
  }
  if (r < 0) {
    FreeWords(*words);
    *words = nullptr;
  }
  return r < 0 ? r : ResultOk;
}

ResultCode MailSendProgram(const char16_t* sender, const char16_t* commandTemplate, const char16_t* returnAddress,
                           Stream* message) {
  std::u16string first, second;
  ResultCode r = MailExtractAddress(sender, &first);
  if (r < 0) return r;
  if (returnAddress && *returnAddress) {
    if ((r = MailExtractAddress(returnAddress, &second)) < 0) return r;
  } else {
    // Without a return address the sender's address fills both places of the template.
    second = first;
  }
  // Checked on the extracted addresses, as those and not the full sender texts are put into the
  // arguments.
  if (!IsSafeArgument(first) || !IsSafeArgument(second)) return ErrorInvalidArgument;
  // Each word of the template is one argument and the addresses go inside
  // their words, so no value can add an argument or reach a shell.
  Vector* words = nullptr;
  if ((r = MailSplitWords(commandTemplate, &words)) < 0) return r;
  std::vector<char16_t*> argv;
  char16_t** w = static_cast<char16_t**>(VectorData(words));
  for (size_t i = 0; r >= 0 && i < words->count; i++) {
    char16_t* formatted = nullptr;
    r = StringFormatAllocW(ProcessHeap(), &formatted, w[i], "S;S", first.c_str(), second.c_str());
    if (r >= 0) argv.push_back(formatted);
  }
  FreeWords(words);
  auto freeArgv = [&]() {
    for (char16_t* a : argv) MemoryFree(ProcessHeap(), 0, a);
  };
  // An empty template gives no words and so no program to start, which is reported as an invalid
  // argument.
  if (r < 0 || argv.empty()) {
    freeArgv();
    return r < 0 ? r : ErrorInvalidArgument;
  }
  ChildProcess* child = nullptr;
  r = ChildProcessCreate(ProcessHeap(), argv.data(), static_cast<int32_t>(argv.size()), nullptr, -1, &child);
  freeArgv();
  if (r < 0) return r;
  // Feeding the program and waiting for it share one budget, so a program
  // that stops reading cannot hold the worker longer than one that runs long.
  const int64_t deadline = NowMilliseconds() + 10000;
  auto remaining = [&]() -> int32_t {
    int64_t left = deadline - NowMilliseconds();
    // Never negative: once the ten seconds are over it stays at 0, which the feeding loop turns
    // into ErrorTimeout.
    return left > 0 ? static_cast<int32_t>(left) : 0;
  };
  Stream* input = nullptr;
  r = ChildProcessStdInStreamCreate(child, &input);
  uint8_t buffer[16384];
  while (r >= 0) {
    uint32_t n = 0;
    ResultCode read = StreamRead(message, buffer, sizeof buffer, &n);
    if (read < 0) {
      r = read;
      break;
    }
    if (n) {
      int32_t left = remaining();
      if (left == 0) {
        r = ErrorTimeout;
        break;
      }
      // Set again before each write with what is left of the budget, so many slow writes together
      // cannot outlast the ten seconds.
      ChildProcessSetTimeouts(child, 0, static_cast<uint32_t>(left));
      ResultCode written = StreamWriteAll(input, buffer, n);
      // A program that closed its input early has taken what it wanted: its
      // exit code tells whether it delivered.
      if (written == ErrorTimeout) r = written;
      if (written < 0) break;
    }
    if (read == 1 || n == 0) break;
  }
  // Must come before the wait: a program that reads its input to the end sees that end when the
  // pipe is closed, and would otherwise still be reading while we wait for it.
  if (input) StreamClose(input, 0);
  if (r >= 0) {
    r = ChildProcessWait(child, remaining());
    if (r >= 0) {
      int32_t exitCode = -1;
      r = ChildProcessGetExitCode(child, &exitCode);
      // Exit code 0 means the mail was taken; other codes become ErrorFailure, and MailQueueSend
      // goes on to its next target.
      if (r >= 0) r = exitCode == 0 ? ResultOk : ErrorFailure;
    }
  }
  ChildProcessDestroy(child);
  return r;
}

// ---- queue directory ------------------------------------------------------

ResultCode MailSendDirectory(const Moniker* directory, Stream* message) {
  const char16_t* dir = nullptr;
  ResultCode r = MonikerNativePathW(&dir, directory);
  if (r < 0) return r;
  std::u16string base(dir);
  // The names drawn below are put straight after this, so it must end in a slash.
  if (base.empty() || base.back() != '/') base.push_back('/');
  // The message is written under a hidden name and renamed when complete,
  // so a consumer of the directory never takes a half-written file.
  std::u16string hidden;
  Stream* file = nullptr;
  for (;;) {
    std::u16string name;
    if ((r = DrawName(".", ".tmp", &name)) < 0) return r;
    hidden = base + name;
    r = FileStreamCreateFromPathW(ProcessHeap(), hidden.c_str(), FileAccessWrite, FileCreateNew, &file);
    // A name already in use leads to a new draw. Other errors, such as a missing directory, would
    // come back each time and end the loop.
    if (r != ErrorFileExists) break;
  }
  if (r < 0) return r;
  r = StreamCopy(message, file, StreamCopyAll);
  // Flushed and closed before the rename, and a failure of either counts, so a file whose last
  // bytes could not be written does not get its final name.
  if (r >= 0) r = StreamFlush(file, 0);
  ResultCode closed = StreamClose(file, 0);
  if (r >= 0) r = closed;
  while (r >= 0) {
    std::u16string name;
    if ((r = DrawName("", ".eml", &name)) < 0) break;
    r = FileRenameW(hidden.c_str(), (base + name).c_str(), 0);
    if (r != ErrorFileExists) break;
    // Makes the loop condition true again after a taken name. Without it the loop would end with
    // ErrorFileExists and the message would be deleted below.
    r = ResultOk;
  }
  if (r < 0) {
    // Removes the file under its hidden name, which it still has because the rename did not
    // succeed.
    FileDeleteW(hidden.c_str(), -1, 0);
    return r;
  }
  return ResultOk;
}

// ---- the outgoing message -------------------------------------------------

namespace {

const char kHex[] = "0123456789ABCDEF";

bool IsTrimmed(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text with blanks, tabs, CR and LF removed at both ends.
std::u16string MailTrimWhitespace(const char16_t* text, ptrdiff_t length) {
  // A negative length means the text ends at its terminator. This holds for the setters of the
  // message object as well.
  size_t n = length < 0 ? StringLengthW(text) : static_cast<size_t>(length);
  size_t begin = 0;
  while (begin < n && IsTrimmed(text[begin])) begin++;
  while (n > begin && IsTrimmed(text[n - 1])) n--;
  return std::u16string(text + begin, n - begin);
}

// The copy is made before the old text is freed, so when memory runs out the slot keeps its former
// value.
ResultCode StoreText(Heap* heap, const std::string& text, char** slot) {
  char* copy = nullptr;
  ResultCode r = StringDuplicate(heap, text.c_str(), static_cast<ptrdiff_t>(text.size()), &copy);
  if (r < 0) return r;
  MemoryFree(heap, 0, *slot);
  *slot = copy;
  return ResultOk;
}

ResultCode SetTrimmed(SystemMailObject* m, const char16_t* text, ptrdiff_t length, char** slot) {
  if (!text) return ErrorInvalidArgument;
  std::u16string trimmed = MailTrimWhitespace(text, length);
  std::string utf8;
  ResultCode r = MailWideToUtf8(trimmed.data(), static_cast<ptrdiff_t>(trimmed.size()), &utf8);
  return r < 0 ? r : StoreText(m->heap, utf8, slot);
}

// The same as SetTrimmed but with blanks kept, as they belong to subjects and bodies.
ResultCode SetPlain(SystemMailObject* m, const char16_t* text, ptrdiff_t length, char** slot) {
  if (!text) return ErrorInvalidArgument;
  std::string utf8;
  ResultCode r = MailWideToUtf8(text, length, &utf8);
  return r < 0 ? r : StoreText(m->heap, utf8, slot);
}

// One block: count text pointers, then the trimmed UTF-8 texts.
ResultCode MailEncodeAddressList(Heap* heap, const char16_t* const* addresses, uint32_t count, char*** list) {
  *list = nullptr;
  std::vector<std::string> texts(count);
  // The pointers and texts share one block, so one free releases a list. Two addresses of 5 bytes
  // need, with 8-byte pointers, 16 bytes for the pointers and 6 for each text, 28 in all.
  size_t bytes = sizeof(char*) * count;
  for (uint32_t i = 0; i < count; i++) {
    std::u16string trimmed = MailTrimWhitespace(addresses[i], -1);
    ResultCode r = MailWideToUtf8(trimmed.data(), static_cast<ptrdiff_t>(trimmed.size()), &texts[i]);
    if (r < 0) return r;
    bytes += texts[i].size() + 1;
  }
  // An empty list still gets one byte, so that its pointer is not null: SystemMailObjectWrite
  // takes a null To list as one that was never set.
  auto** block = static_cast<char**>(MemoryAlloc(heap, 0, bytes ? bytes : 1));
  if (!block) return ErrorOutOfMemory;
  char* p = reinterpret_cast<char*>(block + count);
  for (uint32_t i = 0; i < count; i++) {
    memcpy(p, texts[i].c_str(), texts[i].size() + 1);
    block[i] = p;
    p += texts[i].size() + 1;
  }
  *list = block;
  return ResultOk;
}

ResultCode SetList(SystemMailObject* m, const char16_t* const* addresses, uint32_t count, char*** list,
                   uint32_t* listCount) {
  char** block = nullptr;
  ResultCode r = MailEncodeAddressList(m->heap, addresses, count, &block);
  if (r < 0) return r;
  // The old list goes once the new one is complete, so a failed conversion leaves the list and its
  // count as they were.
  MemoryFree(m->heap, 0, *list);
  *list = block;
  *listCount = count;
  return ResultOk;
}

// Part headers carry the name and type: they must stay one header line.
ResultCode AttachmentText(const char16_t* text, ptrdiff_t length, bool name, char** out, Heap* heap) {
  size_t n = length < 0 ? StringLengthW(text) : static_cast<size_t>(length);
  std::string ascii;
  for (size_t i = 0; i < n; i++) {
    // Names and types go into the part header unencoded, so text outside ASCII is refused. A quote
    // is refused in names alone, because they are written between quotes while a type may have
    // quoted parameters.
    if (text[i] > 127) return ErrorFailure;
    if (text[i] < 0x20 || (name && text[i] == '"')) return ErrorInvalidArgument;
    ascii.push_back(static_cast<char>(text[i]));
  }
  return StringDuplicate(heap, ascii.c_str(), static_cast<ptrdiff_t>(ascii.size()), out);
}

// A file attachment passes a path and a stream attachment a stream; the other one is null. The
// path is cloned and belongs to the message, while the stream stays the caller's and is not closed
// by the message.
ResultCode AddAttachment(SystemMailObject* m, const char16_t* name, ptrdiff_t nameLength, const char16_t* type,
                         ptrdiff_t typeLength, const Moniker* path, Stream* stream) {
  if (!name || !type) return ErrorInvalidArgument;
  MailAttachment a{};
  ResultCode r = AttachmentText(name, nameLength, true, &a.name, m->heap);
  if (r >= 0) r = AttachmentText(type, typeLength, false, &a.contentType, m->heap);
  if (r >= 0 && path) r = MonikerClone(path, &a.path);
  a.stream = stream;
  // The vector is made with the first attachment, so a null vector means a message without
  // attachments.
  if (r >= 0 && !m->attachments) r = VectorCreate(m->heap, sizeof(MailAttachment), &m->attachments);
  if (r >= 0) r = VectorAppend(&m->attachments, &a);
  // Nothing was added, so the texts and the cloned path are freed here. The caller's stream is
  // left alone.
  if (r < 0) {
    MemoryFree(m->heap, 0, a.name);
    MemoryFree(m->heap, 0, a.contentType);
    if (a.path) MonikerDestroy(a.path);
  }
  return r;
}

ResultCode Put(Stream* out, const std::string& text) {
  return StreamWriteAll(out, text.data(), static_cast<uint32_t>(text.size()));
}

// The bytes of an encoded word's text.
void EncodeWordText(const char* p, size_t n, std::string* out) {
  for (size_t i = 0; i < n; i++) {
    uint8_t b = static_cast<uint8_t>(p[i]);
    // Bytes that could be misread inside an encoded word are written as hex: '=' starts an escape,
    // '?' ends the text and '_' stands for a blank. A blank becomes =20 and the two UTF-8 bytes of
    // é become =C3=A9.
    if (b >= 0x21 && b <= 0x7e && b != '=' && b != '?' && b != '_') {
      out->push_back(static_cast<char>(b));
    } else {
      out->push_back('=');
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 15]);
    }
  }
}

bool AllPrintable(const char* p, size_t n, bool allowTab) {
  for (size_t i = 0; i < n; i++) {
    // The byte is unsigned, so UTF-8 bytes from 0x80 up fail the test, as CR and LF do.
    uint8_t b = static_cast<uint8_t>(p[i]);
    if (!((b >= 0x20 && b <= 0x7f) || (allowTab && b == '\t'))) return false;
  }
  return true;
}

// Text and HTML bodies travel quoted-printable.
ResultCode MailWriteText(Stream* out, const char* text) {
  if (!text || !*text) return ResultOk;
  Stream* qp = nullptr;
  ResultCode r = QuotedPrintableEncodeStreamCreate(out->heap, out, &qp);
  if (r < 0) return r;
  r = StreamWriteAll(qp, text, static_cast<uint32_t>(strlen(text)));
  // Closing the encoder can still write held-back output, so its result counts. It leaves out
  // open, since the callers write their next delimiter to it.
  ResultCode closed = StreamClose(qp, 0);
  return r < 0 ? r : closed;
}

const char kTextPartHeader[] =
    "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
const char kHtmlPartHeader[] =
    "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
const char kPreamble[] = "This is a multi-part message in MIME format.\r\n\r\n";

// The two alternative parts and the alternative's closing delimiter.
ResultCode WriteAlternativeParts(Stream* out, SystemMailObject* m, const char* boundary) {
  // Plain text comes first and HTML second, because in multipart/alternative the last part a
  // reader can show is the preferred one.
  ResultCode r = Put(out, std::string("--") + boundary + "\r\n" + kTextPartHeader);
  if (r >= 0) r = MailWriteText(out, m->textBody);
  if (r >= 0) r = Put(out, std::string("\r\n--") + boundary + "\r\n" + kHtmlPartHeader);
  if (r >= 0) r = MailWriteText(out, m->htmlBody);
  if (r >= 0) r = Put(out, std::string("\r\n--") + boundary + "--");
  return r;
}

ResultCode WriteHeaders(Stream* out, SystemMailObject* m) {
  ResultCode r = MailWriteEncodedHeader(out, "From", m->from);
  if (r >= 0 && m->sender) r = MailWriteEncodedHeader(out, "Sender", m->sender);
  if (r >= 0 && m->returnPath) r = MailWriteEncodedHeader(out, "Return-Path", m->returnPath);
  // Reply-To is written even when it was not set, and then repeats From.
  if (r >= 0) r = MailWriteEncodedHeader(out, "Reply-To", m->replyTo ? m->replyTo : m->from);
  if (r >= 0) r = MailWriteEncodedAddressHeader(out, "To", m->toList, m->toCount);
  if (r >= 0 && m->ccList) r = MailWriteEncodedAddressHeader(out, "CC", m->ccList, m->ccCount);
  if (r >= 0 && m->bccList) r = MailWriteEncodedAddressHeader(out, "BCC", m->bccList, m->bccCount);
  if (r >= 0 && m->messageId) {
    // The id is written without encoding, so line breaks are taken out to keep it on one header
    // line.
    std::string id;
    for (const char* p = m->messageId; *p; p++)
      if (*p != '\r' && *p != '\n') id.push_back(*p);
    r = Put(out, "Message-Id: " + id + "\r\n");
  }
  if (r >= 0 && m->subject) r = MailWriteEncodedHeader(out, "Subject", m->subject);
  if (r >= 0) r = Put(out, "MIME-Version: 1.0\r\n");
  return r;
}

// The first (or only) body entity, after its delimiter when in a mixture.
ResultCode WriteBody(Stream* out, SystemMailObject* m, const char* mixed) {
  std::string lead = mixed ? std::string("--") + mixed + "\r\n" : std::string();
  ResultCode r;
  // The URL entity brings its own Content-Type header, so no part header is written before it. It
  // is rewound before and after copying, so the message can be written again.
  if (m->urlBody) {
    if ((r = Put(out, lead)) < 0) return r;
    if ((r = StreamSeek(m->urlBody, 0, StreamSeekBegin)) < 0) return r;
    r = StreamCopy(m->urlBody, out, StreamCopyAll);
    StreamSeek(m->urlBody, 0, StreamSeekBegin);
    return r;
  }
  if (m->htmlBody && m->textBody) {
    char alternative[26];
    // The inner boundary is drawn separately, as it must differ from the outer one when the
    // alternative lies within a mixture.
    if ((r = MailMakeBoundary(alternative)) < 0) return r;
    if (mixed) {
      r = Put(out, lead + "Content-Type: multipart/alternative; boundary=\"" + alternative + "\"\r\n\r\n");
    } else {
      r = Put(out, std::string("Content-Type: multipart/alternative; boundary=\"") + alternative + "\"\r\n\r\n" +
                       kPreamble);
    }
    return r < 0 ? r : WriteAlternativeParts(out, m, alternative);
  }
  if (m->htmlBody) {
    r = Put(out, lead + kHtmlPartHeader);
    return r < 0 ? r : MailWriteText(out, m->htmlBody);
  }
  // Also reached without a body at all: the result is then a text part with no content.
  r = Put(out, lead + kTextPartHeader);
  return r < 0 ? r : MailWriteText(out, m->textBody);
}

// Appends a member to the sequence, closing it when it cannot be appended.
ResultCode AppendOwned(Stream* sequence, Stream* member) {
  // Whatever the result, the member is no longer the caller's: the sequence owns it or it has been
  // closed here. Callers must not close it again.
  ResultCode r = ConcatStreamAppend(sequence, member, 1);
  if (r < 0) StreamClose(member, 0);
  return r;
}

// The base64 reader over one attachment's content.
ResultCode AttachmentContent(Heap* heap, const MailAttachment& a, Stream** reader) {
  // The encoder is told not to own a stream attachment, as it belongs to whoever added it. A file
  // opened below is owned by the encoder and closed with it.
  if (a.stream) return Base64StreamCreate(heap, Base64StreamEncode, 76, a.stream, 0, reader);
  Stream* content = nullptr;
  // A file that has gone by now is sent as an empty part.
  if (FileStreamCreate(a.path, &content) < 0) {
    ResultCode r = NullStreamCreate(heap, &content);
    if (r < 0) return r;
  }
  ResultCode r = Base64StreamCreate(heap, Base64StreamEncode, 76, content, StreamOwnsInner, reader);
  // The encoder was not made and took no ownership, so the file must be closed here.
  if (r < 0) StreamClose(content, 0);
  return r;
}

MailUrlFetch gUrlFetch = nullptr;

// The page of a URL body with its Content-Type header value.
ResultCode MailFetchUrl(Heap* heap, const char16_t* url, Stream** body, std::string* contentType) {
  *body = nullptr;
  contentType->clear();
  // With no fetcher set, a URL body fails with ErrorNotImplemented while the rest of mail works.
  return gUrlFetch ? gUrlFetch(heap, url, body, contentType) : ErrorNotImplemented;
}

}  // namespace

void MailSetUrlFetch(MailUrlFetch fetch) { gUrlFetch = fetch; }

ResultCode MailWideToUtf8(const char16_t* text, ptrdiff_t length, std::string* out) {
  size_t n = length < 0 ? StringLengthW(text) : static_cast<size_t>(length);
  return Utf16ToUtf8Strict(text, n, out) ? ResultOk : ErrorFailure;
}

ResultCode MailMakeBoundary(char boundary[26]) {
  uint8_t bytes[16];
  ResultCode r = RandomGenerate(bytes, sizeof bytes);
  if (r < 0) return r;
  boundary[0] = '_';
  // 16 bytes make six base64 groups of four characters, 24 in all. With the leading '_' and the
  // terminator that fills the 26 places. Base64 may contain '/' and '=', so the boundary has to be
  // quoted where a header names it.
  size_t capacity = 24;
  if ((r = Base64Encode(bytes, &capacity, sizeof bytes, boundary + 1)) < 0) return r;
  boundary[25] = 0;
  return ResultOk;
}

ResultCode MailWriteEncodedHeader(Stream* out, const char* name, const char* value) {
  size_t n = strlen(value);
  // Tabs are allowed, but CR and LF are not printable, so a value with line breaks takes the
  // encoded form and stays one line. The subject "Café" becomes =?utf-8?Q?Caf=C3=A9?=.
  if (AllPrintable(value, n, true)) return Put(out, std::string(name) + ": " + value + "\r\n");
  std::string line = std::string(name) + ": =?utf-8?Q?";
  EncodeWordText(value, n, &line);
  line += "?=\r\n";
  return Put(out, line);
}

ResultCode MailWriteEncodedAddressHeader(Stream* out, const char* name, char* const* addresses, uint32_t count) {
  // An empty list writes no header, as one without an address would not be valid.
  if (!addresses || count == 0) return ResultOk;
  std::string line = std::string(name) + ": ";
  for (uint32_t i = 0; i < count; i++) {
    const char* a = addresses[i];
    size_t n = strlen(a);
    const char* open = strchr(a, '<');
    if (AllPrintable(a, n, false)) {
      line.append(a, n);
    } else if (open && AllPrintable(open, n - (open - a), false)) {
      size_t nameEnd = open - a;
      while (nameEnd > 0 && a[nameEnd - 1] == ' ') nameEnd--;
      line += "=?utf-8?Q?";
      EncodeWordText(a, nameEnd, &line);
      line += "?= ";
      line += open;
    } else {
      // Whatever else the address holds, no CR or LF of it reaches the header.
      line += "=?utf-8?Q?";
      EncodeWordText(a, n, &line);
      line += "?=";
    }
    // A comma follows each address but the last, which ends the header line instead.
    line += i + 1 < count ? ", " : "\r\n";
  }
  return Put(out, line);
}

ResultCode MailWriteUrlEntity(Stream* out, const char* contentType, Stream* page, Stream* image) {
  // The header value comes from the page's server: keep it one line.
  std::string type;
  for (const char* p = contentType; *p; p++) type.push_back(static_cast<uint8_t>(*p) < 0x20 ? ' ' : *p);
  // Cuts the parameters off for the comparison: "text/html; charset=utf-8" is compared as
  // text/html, while the full value still goes into the header.
  size_t end = type.find_first_of(" \t;");
  std::string media = type.substr(0, end);
  std::string head = "Content-Type: " + type + "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  auto copyQp = [&]() -> ResultCode {
    Stream* qp = nullptr;
    ResultCode r = QuotedPrintableEncodeStreamCreate(out->heap, out, &qp);
    if (r < 0) return r;
    r = StreamCopy(page, qp, StreamCopyAll);
    ResultCode closed = StreamClose(qp, 0);
    return r < 0 ? r : closed;
  };
  // A page that is not HTML is written as a single part. HTML is wrapped in multipart/related, so
  // that it can refer to the image part by its Content-ID.
  if (StringCompare(media.c_str(), -1, "text/html", -1, StringCompareNoCase | StringCompareEqualOnly) != 0) {
    ResultCode r = Put(out, head);
    return r < 0 ? r : copyQp();
  }
  // A page may hold any fixed text, so the boundary is drawn like all others.
  char boundary[26];
  ResultCode r = MailMakeBoundary(boundary);
  if (r >= 0)
    r = Put(out, std::string("Content-Type: multipart/related; boundary=\"") + boundary +
                     "\"; type=text/html\r\n\r\n--" + boundary + "\r\n" + head);
  if (r >= 0) r = copyQp();
  if (r >= 0)
    r = Put(out, std::string("\r\n--") + boundary + "\r\nContent-Type: image/png\r\nContent-ID: " +
                     ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID + "\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  // The image may be null when it could not be fetched. The part is then left without content.
  if (r >= 0 && image) {
    Stream* encoder = nullptr;
    // The encoder does not own the image, which the caller's holder closes.
    if ((r = Base64StreamCreate(out->heap, Base64StreamEncode, 76, image, 0, &encoder)) >= 0) {
      r = StreamCopy(encoder, out, StreamCopyAll);
      StreamClose(encoder, 0);
    }
  }
  if (r >= 0) r = Put(out, std::string("\r\n--") + boundary + "--\r\n");
  return r;
}

ResultCode SystemMailObjectCreate(Heap* heap, SystemMailObject** message) {
  *message = static_cast<SystemMailObject*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(SystemMailObject)));
  if (!*message) return ErrorOutOfMemory;
  (*message)->heap = heap;
  return ResultOk;
}

// Stream attachments are not closed here, as they belong to whoever added them. The URL body, by
// contrast, is the message's own.
ResultCode SystemMailObjectDestroy(SystemMailObject* m) {
  if (!m) return ErrorInvalidArgument;
  Heap* heap = m->heap;
  for (char* text : {m->from, m->sender, m->returnPath, m->replyTo, m->subject, m->messageId, m->textBody,
                     m->htmlBody})
    MemoryFree(heap, 0, text);
  // One free for each list is enough, because its texts lie in the same block as its pointers.
  for (char** list : {m->toList, m->ccList, m->bccList}) MemoryFree(heap, 0, list);
  if (m->urlBody) StreamClose(m->urlBody, 0);
  if (m->attachments) {
    auto* a = static_cast<MailAttachment*>(VectorData(m->attachments));
    for (size_t i = 0; i < m->attachments->count; i++) {
      MemoryFree(heap, 0, a[i].name);
      MemoryFree(heap, 0, a[i].contentType);
      if (a[i].path) MonikerDestroy(a[i].path);
    }
    VectorDestroy(m->attachments);
  }
  MemoryFree(heap, 0, m);
  return ResultOk;
}

ResultCode SystemMailObjectSetFrom(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetTrimmed(m, text, length, &m->from);
}
ResultCode SystemMailObjectSetSender(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetTrimmed(m, text, length, &m->sender);
}
ResultCode SystemMailObjectSetReturnPath(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetTrimmed(m, text, length, &m->returnPath);
}
ResultCode SystemMailObjectSetReplyTo(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetTrimmed(m, text, length, &m->replyTo);
}
// Replaces the whole list; addresses of an earlier call are not kept. The same goes for Cc and
// Bcc.
ResultCode SystemMailObjectSetTo(SystemMailObject* m, const char16_t* const* addresses, uint32_t count) {
  return SetList(m, addresses, count, &m->toList, &m->toCount);
}
ResultCode SystemMailObjectSetCc(SystemMailObject* m, const char16_t* const* addresses, uint32_t count) {
  return SetList(m, addresses, count, &m->ccList, &m->ccCount);
}
ResultCode SystemMailObjectSetBcc(SystemMailObject* m, const char16_t* const* addresses, uint32_t count) {
  return SetList(m, addresses, count, &m->bccList, &m->bccCount);
}
ResultCode SystemMailObjectSetSubject(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetPlain(m, text, length, &m->subject);
}
ResultCode SystemMailObjectSetMessageId(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  return SetPlain(m, text, length, &m->messageId);
}

namespace {
// Text and HTML bodies can stand side by side, but a URL body excludes both, since WriteBody would
// prefer it. Setting one kind therefore drops the other.
void DropUrlBody(SystemMailObject* m) {
  if (m->urlBody) StreamClose(m->urlBody, 0);
  m->urlBody = nullptr;
}
}  // namespace

ResultCode SystemMailObjectSetTextBody(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  ResultCode r = SetPlain(m, text, length, &m->textBody);
  // The URL body goes once the new text is stored, so a failed call leaves the message with the
  // body it had.
  if (r >= 0) DropUrlBody(m);
  return r;
}
ResultCode SystemMailObjectSetHtmlBody(SystemMailObject* m, const char16_t* text, ptrdiff_t length) {
  ResultCode r = SetPlain(m, text, length, &m->htmlBody);
  if (r >= 0) DropUrlBody(m);
  return r;
}

ResultCode SystemMailObjectSetUrlBody(SystemMailObject* m, const char16_t* url) {
  // The page is fetched and the entity fully built before the message is changed, so a failure on
  // the way leaves the old bodies in place. The holders close what has been opened by then.
  StreamHolder entity;
  ResultCode r = MemoryStreamCreate(m->heap, 100, entity.out());
  if (r < 0) return r;
  StreamHolder page;
  std::string contentType;
  if ((r = MailFetchUrl(m->heap, url, page.out(), &contentType)) < 0) return r;
  // An answer that names no type is taken as the plain text it most likely is.
  if (contentType.empty()) contentType = "text/plain; charset=\"utf-8\"";
  StreamHolder image;
  std::string media = contentType.substr(0, contentType.find_first_of(" \t\r\n;"));
  // The image belongs to HTML pages; for other types it is not fetched and stays null.
  if (StringCompare(media.c_str(), -1, "text/html", -1, StringCompareNoCase | StringCompareEqualOnly) == 0) {
    std::u16string imageUrl;
    for (const char* p = ZORVO_MAIL_INLINE_IMAGE_URL; *p; p++) imageUrl.push_back(static_cast<uint8_t>(*p));
    std::string ignored;
    // Without its image the page is still worth sending.
    if (MailFetchUrl(m->heap, imageUrl.c_str(), image.out(), &ignored) < 0) image.reset();
  }
  if ((r = MailWriteUrlEntity(entity.get(), contentType.c_str(), page.get(), image.get())) < 0) return r;
  // Writing left the position at the end of the entity, so it is set back to the start for its
  // reader.
  if ((r = StreamSeek(entity.get(), 0, StreamSeekBegin)) < 0) return r;
  // The new entity is complete, and none of the steps from here on reports a failure, so the old
  // bodies can go.
  MemoryFree(m->heap, 0, m->textBody);
  MemoryFree(m->heap, 0, m->htmlBody);
  m->textBody = m->htmlBody = nullptr;
  DropUrlBody(m);
  m->urlBody = entity.release();
  return ResultOk;
}

ResultCode SystemMailObjectAddFileAttachment(SystemMailObject* m, const char16_t* name, ptrdiff_t nameLength,
                                             const char16_t* contentType, ptrdiff_t typeLength, const Moniker* path) {
  if (!path) return ErrorInvalidArgument;
  return AddAttachment(m, name, nameLength, contentType, typeLength, path, nullptr);
}

// The stream is read later, while the composed message is being read. The caller must keep it open
// until then.
ResultCode SystemMailObjectAddStreamAttachment(SystemMailObject* m, const char16_t* name, ptrdiff_t nameLength,
                                               const char16_t* contentType, ptrdiff_t typeLength, Stream* stream) {
  if (!stream) return ErrorInvalidArgument;
  return AddAttachment(m, name, nameLength, contentType, typeLength, nullptr, stream);
}

ResultCode SystemMailObjectWrite(SystemMailObject* m, Stream** stream) {
  *stream = nullptr;
  // From and To must have been set; a To list that was set with no addresses passes.
  if (!m->from || !m->toList) return ErrorUnexpected;
  StreamHolder head;
  ResultCode r = MemoryStreamCreate(m->heap, 1024, head.out());
  if (r < 0) return r;
  if ((r = WriteHeaders(head.get(), m)) < 0) return r;
  size_t attachments = m->attachments ? m->attachments->count : 0;
  // Without attachments the whole message lies in one memory stream and no mixture is needed.
  if (attachments == 0) {
    if ((r = WriteBody(head.get(), m, nullptr)) < 0) return r;
    if ((r = StreamSeek(head.get(), 0, StreamSeekBegin)) < 0) return r;
    *stream = head.release();
    return ResultOk;
  }
  char mixed[26];
  if ((r = MailMakeBoundary(mixed)) < 0) return r;
  r = Put(head.get(), std::string("Content-Type: multipart/mixed; boundary=\"") + mixed + "\"\r\n\r\n" + kPreamble);
  if (r >= 0) r = WriteBody(head.get(), m, mixed);
  if (r >= 0) r = StreamSeek(head.get(), 0, StreamSeekBegin);
  StreamHolder sequence;
  if (r >= 0) r = ConcatStreamCreate(m->heap, sequence.out());
  // The holder gives up the head at this call, so AppendOwned alone decides who closes it.
  if (r >= 0) r = AppendOwned(sequence.get(), head.release());
  const auto* a = static_cast<const MailAttachment*>(VectorData(m->attachments));
  for (size_t i = 0; r >= 0 && i < attachments; i++) {
    Stream* partHead = nullptr;
    if ((r = MemoryStreamCreate(m->heap, 128, &partHead)) < 0) break;
    // The CRLF in front belongs to the delimiter and not to the content before it. The name needs
    // no escaping, as AttachmentText has refused quotes and control characters.
    r = Put(partHead, std::string("\r\n--") + mixed + "\r\nContent-Type: " + a[i].contentType + "; name=\"" +
                          a[i].name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n");
    if (r >= 0) r = StreamSeek(partHead, 0, StreamSeekBegin);
    if (r < 0) {
      StreamClose(partHead, 0);
      break;
    }
    if ((r = AppendOwned(sequence.get(), partHead)) < 0) break;
    Stream* content = nullptr;
    // Files are opened here, but their content is read and encoded as the consumer reads the
    // message, so large attachments are not held in memory.
    if ((r = AttachmentContent(m->heap, a[i], &content)) < 0) break;
    r = AppendOwned(sequence.get(), content);
  }
  Stream* tail = nullptr;
  if (r >= 0) r = MemoryStreamCreate(m->heap, 0, &tail);
  if (r >= 0) {
    // The two dashes after the boundary mark the end of the mixture. This part comes after the
    // attachments have been appended, as the sequence is read in the order of its members.
    r = Put(tail, std::string("\r\n--") + mixed + "--");
    if (r >= 0) r = StreamSeek(tail, 0, StreamSeekBegin);
    if (r >= 0) r = AppendOwned(sequence.get(), tail);
    else StreamClose(tail, 0);
  }
  // On failure the sequence holder closes the members appended so far, and *stream remains null.
  if (r < 0) return r;
  *stream = sequence.release();
  return ResultOk;
}
