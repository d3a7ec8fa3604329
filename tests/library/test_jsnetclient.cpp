// The shared response members of the network clients over a loopback HTTP
// peer: ResponseObject of a client whose response is one mail message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <js/Object.h>

#include "host/enginefixture.h"
#include "library/jsnetclient.h"
#include "library/mailfixture.h"

using namespace mailtest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Answers one connection per body, in order, as message/rfc822.
class HttpPeer {
 public:
  explicit HttpPeer(std::vector<std::string> bodies) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, bodies] {
      for (const std::string& body : bodies) {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = read(c, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<size_t>(got));
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        EXPECT_EQ(write(c, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        close(c);
      }
    });
  }
  ~HttpPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/message"; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class NetClientMailTest : public ScriptRealm {
 protected:
  // Sends the request of the global client c and marks its response as one
  // mail message, as the mail clients' Open does.
  void SendAsMail(const std::string& url) {
    ASSERT_EQ(Run("var c = new HttpClient(); c.Open('GET', '" + url + "'); c.Send(); c.Status"), "200");
    JS::RootedValue c(cx);
    ASSERT_TRUE(JS_GetProperty(cx, *global, "c", &c));
    JSObject* obj = &c.toObject();
    auto* block = JsGetPrivateAs<NetPrivateBlock>(obj, JS::GetClass(obj));
    ASSERT_TRUE(block);
    block->flags |= NetFlagMail;
  }
};

TEST_F(NetClientMailTest, ResponseObjectReadsTheMessage) {
  const std::string message =
      "From: Shop <shop@x.test>\r\n"
      "Subject: =?utf-8?Q?caf=C3=A9?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "caf=C3=A9 au lait\r\n"
      "--b1\r\n"
      "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "AAEC\r\n"
      "--b1--\r\n";
  // A header line that begins with a blank cannot start a message.
  HttpPeer peer({message, " bad: header\r\n\r\nbody"});
  SendAsMail(peer.Url());
  EXPECT_EQ(Run("var o = c.ResponseObject; [o.Subject, o.From, o.TextBody, o.BodyParts.length, "
                "o.Attachments.length, o === c.ResponseObject].join('|')"),
            "café|Shop <shop@x.test>|café au lait|2|1|true");
  // The same response read again from its start.
  EXPECT_EQ(Run("c.ResponseText.indexOf('Subject: =?utf-8?Q?caf=C3=A9?=')"), "26");

  SendAsMail(peer.Url());
  block.lastErrorCode = 0;
  EXPECT_EQ(Run("c.ResponseObject"), "throw: Error reading message");
  EXPECT_EQ(block.lastErrorCode, ErrorInvalidArgument);
}

}  // namespace
