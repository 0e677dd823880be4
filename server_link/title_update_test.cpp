#include "server_link/server_link.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake.h"

namespace {

Target target(const char* host, int port, const char* mount) {
  Target t;
  t.host = host;
  t.port = port;
  t.mount = mount;
  return t;
}

// The exact bytes of an update on each route: the mount, the password and
// the title percent-encoded, the Basic credentials, the Host header.
TEST(TitleUpdate, RequestOnEveryRoute) {
  const std::string title = "Sigur R\u00f3s - \u00c1g\u00e6tis & Co+; 'x'/%";
  const std::string song = "Sigur%20R%C3%B3s%20-%20%C3%81g%C3%A6tis%20%26%20Co%2B%3B%20%27x%27%2F%25";
  struct Row {
    const char* name;
    Target target;
    const char* title_mount;
    std::string request;
  } rows[] = {
      {"http_login", [] {
         Target t = target("127.0.0.1", 8000, "/live set");
         t.user = "dj";
         return t;
       }(), "",
       "GET /admin/metadata?mount=%2Flive%20set&mode=updinfo&song=" + song + "&charset=UTF-8 HTTP/1.0\r\n"
       "Authorization: Basic ZGo6cDrDpCY=\r\n"  // dj:p:ä&
       "Host: 127.0.0.1:8000\r\nUser-Agent: Torvane/0.0.1\r\n\r\n"},
      {"legacy_admin_cgi_on_the_listener_port", target("localhost", 8001, ""), "",
       "GET /admin.cgi?pass=p%3A%C3%A4%26&mode=updinfo&song=" + song + " HTTP/1.0\r\n"
       "Host: localhost:8000\r\nUser-Agent: Torvane/0.0.1\r\n\r\n"},
      {"legacy_with_the_compat_mount_named", target("::1", 9001, ""), "/radio",
       "GET /admin/metadata?mount=%2Fradio&mode=updinfo&song=" + song + "&charset=UTF-8 HTTP/1.0\r\n"
       "Authorization: Basic c291cmNlOnA6w6Qm\r\n"  // source:p:ä&
       "Host: [::1]:9000\r\nUser-Agent: Torvane/0.0.1\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TitleRoute route = title_route(row.target, row.title_mount);
    EXPECT_EQ(route.host, row.target.host);
    EXPECT_EQ(title_request(route, "p:\u00e4&", title), row.request);
  }
}

// The login's request line and the title updates name the same mount: the
// server decodes the path, so the updates carry the decoded mount, encoded
// once. An escape already written is kept, the last one too.
TEST(TitleUpdate, LoginAndUpdatesNameTheSameMount) {
  struct Row {
    const char* name;
    std::string mount;
    std::string path;    // on the PUT line
    std::string served;  // what the server calls it
    std::string query;   // mount= of the update
  } rows[] = {
      {"plain", "/live", "/live", "/live", "%2Flive"},
      {"an escaped space", "/my%20radio", "/my%20radio", "/my radio", "%2Fmy%20radio"},
      {"escapes last", "/caf%C3%A9", "/caf%C3%A9", "/caf\xC3\xA9", "%2Fcaf%C3%A9"},
      {"raw UTF-8", "/caf\xC3\xA9", "/caf%C3%A9", "/caf\xC3\xA9", "%2Fcaf%C3%A9"},
      {"lower-case hex", "/a%2fb", "/a%2fb", "/a/b", "%2Fa%2Fb"},
      {"a percent that is no escape", "/50%off", "/50%25off", "/50%off", "%2F50%25off"},
      {"a percent cut at the end", "/x%4", "/x%254", "/x%4", "%2Fx%254"},
      {"a percent last", "/x%", "/x%25", "/x%", "%2Fx%25"},
      {"bytes a path may not hold", "/a?b#c", "/a%3Fb%23c", "/a?b#c", "%2Fa%3Fb%23c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(request_path(row.mount), row.path);
    EXPECT_EQ(served_mount(row.mount), row.served);
    TitleRoute route = title_route(target("h", 8000, row.mount.c_str()), "");
    std::string request = title_request(route, "pw", "t");
    EXPECT_EQ(request.substr(0, request.find("&mode=")), "GET /admin/metadata?mount=" + row.query);
  }
}

TEST(TitleUpdate, ReplyStatusLine) {
  struct Row {
    const char* name;
    std::string reply;
    std::string failure;
  } rows[] = {
      {"taken", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<iceresponse>", ""},
      {"taken_without_reason", "HTTP/1.1 204 \r\n", ""},
      {"refused_password", "HTTP/1.0 401 Authentication Required\r\n\r\n",
       "server answered 401 Authentication Required"},
      {"no_such_mount", "HTTP/1.0 400 Bad Request\r\n", "server answered 400 Bad Request"},
      {"status_line_cut_off", "HTTP/1.0 400 Bad Req", "the reply ended early"},
      {"control_bytes_dropped", "HTTP/1.0 500 \x1b[31mBoom\x7f\r\n", "server answered 500 [31mBoom"},
      {"closed_without_reply", "", "no reply"},
      {"not_http", "ICY 200 OK\r\n", "not an HTTP reply"},
      {"status_not_digits", "HTTP/1.0 2xx OK\r\n", "not an HTTP reply"},
      {"too_short", "HTTP/1.0 20", "the reply ended early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(title_reply_failure(row.reply.data(), row.reply.size()), row.failure);
  }
}

// The worker on the fake platform, its connects held until the test lets
// them go: the stream's side never waits for the network.
class TitleWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::hold_connects = true;
    fake::replies = {"HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"};
    testing::internal::CaptureStdout();
    start_title_updates(title_route(target("h", 8000, "/live"), ""), "pw");
  }
  void TearDown() override {
    if (capturing_) stop();
  }
  std::string stop() {
    stop_title_updates();
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }
  bool capturing_ = true;
};

TEST_F(TitleWorkerTest, PostsNeverWaitAndTheLatestReplacesTheOneWaiting) {
  int before = posted_title_count();
  post_title("first");
  fake::wait_for_held_connects(1);
  // The worker is stuck in its connect: these return at once.
  post_title("second");
  post_title("third");
  EXPECT_EQ(posted_title_count(), before + 3);
  EXPECT_EQ(last_posted_title(), "third");
  fake::release_connects();
  fake::wait_for_held_connects(2);
  fake::release_connects();
  std::string out = stop();
  EXPECT_EQ(out.find("Title update failed"), std::string::npos) << out;
  ASSERT_EQ(fake::streams.size(), 2u) << "one update per title sent, the waiting one replaced";
  EXPECT_NE(fake::streams[0].find("&song=first&"), std::string::npos) << fake::streams[0];
  EXPECT_NE(fake::streams[1].find("&song=third&"), std::string::npos) << fake::streams[1];
  EXPECT_TRUE(fake::open_handles.empty());
}

// A normal exit while an update is still connecting is not a failure.
TEST_F(TitleWorkerTest, StopWhileConnectingSaysNothing) {
  post_title("first");
  fake::wait_for_held_connects(1);
  std::string out = stop();
  EXPECT_EQ(out.find("Title update failed"), std::string::npos) << out;
  EXPECT_TRUE(fake::open_handles.empty());
}

}  // namespace
