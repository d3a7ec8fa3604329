// The FTP client stream over implicit TLS ("ftps://") against a vsftpd of
// the test's own on loopback, started and stopped by process id. Skipped
// where vsftpd is missing or the test cannot run it as root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/streams/filetransferstream.h"

namespace {

// Binding to port zero makes the kernel choose a free port, and getsockname reads back which one.
// The socket is closed again so that the server can bind the port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// Starting the server returns before it listens, so this retries for about five seconds, 100
// attempts with 50 ms between them. Each attempt uses a new socket.
bool Accepts(int port) {
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Owns a temporary directory, the certificates in it and the server process. When a certificate or
// the start fails, pid_ ends up at -1 and running() is false, which the test turns into a skip.
class Vsftpd {
 public:
  Vsftpd() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/zorvo-ftps.XXXXXX";
    dir_ = mkdtemp(name);
    // mkdtemp gives access to the owner alone, but the server drops to the ftp account, which must
    // be able to reach the files below.
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/pub").c_str(), 0755);
    mkdir((dir_ + "/empty").c_str(), 0755);
    std::ofstream(dir_ + "/pub/listed.txt") << "x";
    // The client connects by IP address, so the certificate has to carry that address as an
    // alternative name.
    std::ofstream(dir_ + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::string d = dir_;
    // Creates an authority first and then a server certificate signed by it. The client is given
    // the authority's certificate, not the server's own.
    std::string make =
        "(cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=zorvo test CA'"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext)";
    if (system((make + " >/dev/null 2>&1").c_str()) != 0) return;
    port_ = FreePort();
    // implicit_ssl starts TLS with the first byte, as the "ftps" scheme expects. background=NO
    // keeps the server in the forked child, so pid_ stays the process to stop. The temporary file
    // object closes at the end of this statement, so the configuration is complete before the
    // fork.
    std::ofstream(d + "/vsftpd.conf") << "listen=YES\nlisten_ipv6=NO\nbackground=NO\nlisten_address=127.0.0.1\n"
                                      << "listen_port=" << port_ << "\n"
                                      << "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
                                      << "write_enable=NO\nanon_root=" << d << "/pub\n"
                                      << "secure_chroot_dir=" << d << "/empty\n"
                                      << "ftp_username=ftp\nnopriv_user=ftp\n"
                                      << "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\n"
                                      << "require_ssl_reuse=NO\nrsa_cert_file=" << d << "/server.pem\n"
                                      << "rsa_private_key_file=" << d << "/server.key\n"
                                      << "seccomp_sandbox=NO\nxferlog_enable=NO\nsyslog_enable=NO\n"
                                      << "vsftpd_log_file=" << d << "/vsftpd.log\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/vsftpd", "vsftpd", (d + "/vsftpd.conf").c_str(), static_cast<char*>(nullptr));
      // Reached when the program could not be started. _exit ends the child without running the
      // exit handlers and destructors it copied from the test process.
      _exit(127);
    }
    // A child that failed to start also ends here: no connection succeeds, and Stop collects it
    // and marks the server as not running.
    if (pid_ > 0 && !Accepts(port_)) Stop();
  }
  ~Vsftpd() {
    // The server must be gone before its directory is removed.
    Stop();
    system(("rm -rf " + dir_).c_str());
  }
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string ca() const { return dir_ + "/ca.pem"; }

 private:
  void Stop() {
    // This guard matters: kill with -1 would signal every process the caller may reach, and this
    // test runs as root. It also makes a second call harmless.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The URL ends in a slash, so the response is a directory listing. The code from creating the
// stream or taking the response goes to rc; read errors just end the text.
std::string Listing(int port, ResultCode* rc) {
  Stream* s = nullptr;
  std::string url = "ftps://127.0.0.1:" + std::to_string(port) + "/";
  *rc = FtpClientStreamCreate(url.c_str(), ProcessHeap(), nullptr, nullptr, &s);
  if (Failed(*rc)) return "";
  Stream* listing = nullptr;
  *rc = FtpClientStreamTakeResponse(s, &listing);
  std::string text;
  if (Succeeded(*rc)) {
    char buffer[4096];
    uint32_t got = 0;
    while (Succeeded(StreamRead(listing, buffer, sizeof buffer, &got)) && got > 0) text.append(buffer, got);
    StreamClose(listing, 0);
  }
  StreamClose(s, 0);
  return text;
}

TEST(FtpsStream, ImplicitTlsListingNeedsTheAuthority) {
  // The package's own account serves the anonymous sessions.
  if (geteuid() != 0 || access("/usr/sbin/vsftpd", X_OK) != 0 || !getpwnam("ftp"))
    GTEST_SKIP() << "needs root, vsftpd and its ftp account";
  Vsftpd server;
  if (!server.running()) GTEST_SKIP() << "vsftpd did not start";
  ResultCode rc = ResultOk;
  // Makes the test's own authority trusted for this one listing.
  setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
  std::string text = Listing(server.port(), &rc);
  EXPECT_EQ(rc, ResultOk);
  EXPECT_NE(text.find("listed.txt"), std::string::npos) << text;
  unsetenv("SSL_CERT_FILE");
  // Without the variable the same server must be refused. Curl's error 60 means that the peer's
  // certificate could not be verified.
  Listing(server.port(), &rc);
  EXPECT_EQ(rc, ErrorCurl(60));
}

}  // namespace
