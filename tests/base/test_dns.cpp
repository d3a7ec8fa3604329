// DNS queries against a dnsmasq server that the test starts on the loopback
// interface of a private network namespace. The outer test sets up the
// namespace (its /etc/netns/<name>/resolv.conf names the server) and runs this
// same binary inside it for the DnsInNamespace tests, which are skipped
// anywhere else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dns.h"

extern char** environ;

namespace {

constexpr const char* InsideVariable = "ZORVO_DNS_TEST_INSIDE";

bool Inside() { return getenv(InsideVariable) != nullptr; }

// Starts a program found through PATH without waiting for it, and returns its pid or -1. The argv
// pointers borrow from args, which outlives the call, and the list must end with a null.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Returns the exit code, or -1 if the program could not be started or was ended by a signal.
int Run(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped and its status
  // unknown.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SelfPath() {
  char buffer[4096];
  // readlink does not terminate the text, so its length is passed on to the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, n) : std::string();
}

// The namespace, its resolv.conf and the server, all removed again by the destructor.
class NamespacedServer {
 public:
  // Undoes only the steps that Start completed, so it also works after an early return. The server
  // goes first and is waited for, since it runs inside the namespace and keeps its pid file in the
  // temporary directory.
  ~NamespacedServer() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (added_) Run({"ip", "netns", "delete", name_});
    if (!etcDir_.empty()) {
      unlink((etcDir_ + "/resolv.conf").c_str());
      rmdir(etcDir_.c_str());
      // Fails, as it should, while another run uses it; ip makes it again when needed.
      rmdir("/etc/netns");
    }
    if (!tempDir_.empty()) {
      unlink((tempDir_ + "/dnsmasq.pid").c_str());
      rmdir(tempDir_.c_str());
    }
  }

  // Empty on success, else why the namespace could not be made.
  std::string Start() {
    // The pid and a clock value keep parallel runs from choosing the same name.
    name_ = "zorvo-dns-" + std::to_string(getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    if (Run({"ip", "netns", "add", name_}) != 0) return "ip netns add failed";
    // Recorded at once so that the destructor deletes the namespace even if a later step fails.
    added_ = true;
    etcDir_ = "/etc/netns/" + name_;
    // A parallel run may remove an empty /etc/netns between the two calls: try again.
    for (int attempt = 0; attempt < 3 && mkdir(etcDir_.c_str(), 0755) != 0; attempt++) {
      if (errno != ENOENT) return "cannot create " + etcDir_;
      mkdir("/etc/netns", 0755);
    }
    // Catches the case where all attempts ended with ENOENT and the loop simply ran out.
    if (access(etcDir_.c_str(), F_OK) != 0) return "cannot create " + etcDir_;
    // ip netns exec mounts this file over /etc/resolv.conf for the programs it starts. The
    // temporary stream closes at the end of the statement, so the file is complete before the next
    // command runs.
    std::ofstream(etcDir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n";
    // The loopback interface of a new namespace is down, and the server could not be reached at
    // 127.0.0.1.
    if (Run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}) != 0) return "cannot bring up lo";
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char temp[] = "/tmp/zorvo-dns-XXXXXX";
    if (!mkdtemp(temp)) return "mkdtemp failed";
    tempDir_ = temp;
    // ip netns exec replaces itself with dnsmasq, so this is the server's pid.
    server_ = Spawn({"ip", "netns", "exec", name_, "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                     "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                     "--pid-file=" + tempDir_ + "/dnsmasq.pid", "--local=/zorvo.test/",
                     "--host-record=host.zorvo.test,192.0.2.10", "--host-record=other.zorvo.test,198.51.100.7",
                     "--mx-host=zorvo.test,mail1.zorvo.test,10", "--mx-host=zorvo.test,mail2.zorvo.test,20",
                     "--txt-record=txt.zorvo.test,v=spf1 -all,second string",
                     "--ptr-record=10.2.0.192.in-addr.arpa,host.zorvo.test"});
    if (server_ < 0) return "cannot start dnsmasq";
    return "";
  }

  // Runs the DnsInNamespace tests of this binary inside the namespace.
  int RunInside() {
    // The child inherits the variable and thereby knows that it is the inner run. It is removed
    // afterwards so that the DnsInNamespace tests of the outer process still skip themselves.
    setenv(InsideVariable, "1", 1);
    int status = Run({"ip", "netns", "exec", name_, SelfPath(), "--gtest_filter=DnsInNamespace.*"});
    unsetenv(InsideVariable);
    return status;
  }

 private:
  std::string name_, etcDir_, tempDir_;
  bool added_ = false;
  pid_t server_ = -1;
};

TEST(DnsLookup, ArgumentsAreChecked) {
  // Not null at the start, so the checks below show that a refused call clears the caller's
  // pointer.
  DnsRecord* list = reinterpret_cast<DnsRecord*>(1);
  for (uint32_t kind : {1u, 3u, 4u, 6u, 7u, 10u, 0xffffffffu}) {
    EXPECT_EQ(DnsLookupRecords(ProcessHeap(), "example.invalid", kind, 0, &list), ErrorInvalidArgument) << kind;
    EXPECT_EQ(list, nullptr);
  }
  EXPECT_EQ(DnsLookupRecords(ProcessHeap(), nullptr, DnsKindAddress, 0, &list), ErrorInvalidArgument);
  EXPECT_EQ(DnsLookupRecords(ProcessHeap(), "x", DnsKindAddress, 0, nullptr), ErrorInvalidArgument);
}

TEST(DnsLookup, AgainstLocalServerInPrivateNamespace) {
  if (Inside()) GTEST_SKIP() << "this is the inner run";
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  // GTEST_SKIP returns from the test, so the destructor cleans up after a partial start as well as
  // after a full run.
  NamespacedServer server;
  std::string why = server.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(server.RunInside(), 0) << "the DnsInNamespace tests failed inside the namespace (output above)";
}

class DnsInNamespace : public ::testing::Test {
 protected:
  // Polls until the server answers, for up to 50 pauses of 100 ms, about 5 seconds plus the time
  // of the lookups. Every result except ErrorFailure ends the wait, because even a negative answer
  // shows that something replied.
  static void SetUpTestSuite() {
    if (!Inside()) return;
    // The server may still be starting.
    for (int i = 0; i < 50; i++) {
      DnsRecord* list = nullptr;
      ResultCode r = DnsLookupRecords(ProcessHeap(), "host.zorvo.test", DnsKindAddress, 0, &list);
      MemoryFree(ProcessHeap(), 0, list);
      if (r != ErrorFailure) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void SetUp() override {
    if (!Inside()) GTEST_SKIP() << "runs inside the namespace made by AgainstLocalServerInPrivateNamespace";
  }
  void TearDown() override { MemoryFree(ProcessHeap(), 0, list_); }

  // Frees the previous list first, so a test may query several times. The result stays in list_
  // until the next query or TearDown, and the pointers from Entries are valid just as long.
  ResultCode Query(const char* host, uint32_t kind) {
    MemoryFree(ProcessHeap(), 0, list_);
    list_ = nullptr;
    return DnsLookupRecords(ProcessHeap(), host, kind, DnsQueryBypassCache, &list_);
  }
  std::vector<const DnsRecord*> Entries() const {
    std::vector<const DnsRecord*> v;
    for (const DnsRecord* r = list_; r; r = r->next) v.push_back(r);
    return v;
  }

  DnsRecord* list_ = nullptr;
};

TEST_F(DnsInNamespace, AddressRecord) {
  ASSERT_EQ(Query("host.zorvo.test", DnsKindAddress), 0);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->kind, DnsKindAddress);
  EXPECT_EQ(entries[0]->address, inet_addr("192.0.2.10"));  // network byte order
}

TEST_F(DnsInNamespace, MailExchangers) {
  ASSERT_EQ(Query("zorvo.test", DnsKindMailExchanger), 0);
  // A set, because the order of records in a DNS answer is not fixed.
  std::set<std::pair<uint16_t, std::string>> got;
  for (const DnsRecord* r : Entries()) {
    EXPECT_EQ(r->kind, DnsKindMailExchanger);
    got.insert({r->preference, r->name});
  }
  std::set<std::pair<uint16_t, std::string>> expected = {{10, "mail1.zorvo.test"}, {20, "mail2.zorvo.test"}};
  EXPECT_EQ(got, expected);
}

TEST_F(DnsInNamespace, TextRecordKeepsItsStrings) {
  ASSERT_EQ(Query("txt.zorvo.test", DnsKindText), 0);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->kind, DnsKindText);
  // Fatal on a mismatch because the lines below index both strings. The comma in the server's
  // --txt-record option separates them.
  ASSERT_EQ(entries[0]->stringCount, 2u);
  EXPECT_STREQ(entries[0]->strings[0], "v=spf1 -all");
  EXPECT_STREQ(entries[0]->strings[1], "second string");
}

TEST_F(DnsInNamespace, PointerRecord) {
  ASSERT_EQ(Query("10.2.0.192.in-addr.arpa", DnsKindPointer), 0);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->kind, DnsKindPointer);
  EXPECT_STREQ(entries[0]->name, "host.zorvo.test");
}

// The server is told that zorvo.test is local, so it answers for unknown names itself. A name that
// does not exist gives one code; host.zorvo.test, which exists but has only an address, gives the
// other.
TEST_F(DnsInNamespace, MissingNameAndMissingRecordsHaveTheirOwnCodes) {
  EXPECT_EQ(Query("missing.zorvo.test", DnsKindAddress), ErrorDnsNameNotFound);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(Query("host.zorvo.test", DnsKindText), ErrorDnsNoRecords);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(Query("host.zorvo.test", DnsKindMailExchanger), ErrorDnsNoRecords);
}

}  // namespace
