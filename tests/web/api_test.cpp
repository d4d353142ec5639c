// tembrel-web's API between the real tembrel (activated on a private bus), the
// simulator and a plain HTTP client: every route and its errors, the rules
// for writes (login, token, origin, arming), the lease lapsing to the safe
// image, the event stream following the simulator, and hostile clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "http_client.h"
#include "https_client.h"
#include "loopback_sim.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"
#include "web_process.h"

namespace tembrel::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
// Drives tembrel-web from outside, as a browser would, and compares its answers with what the
// simulated gateway received. The fixture holds the simulator and the bus server; StartWeb writes
// the configuration, starts the web process and waits until the gateway is available, so a test
// calls it before any request. Writes follow one path: Login gives a token, Post sends it with the
// password, arm takes the outputs, and outputs then changes points. The last test needs none of
// this and only feeds bad configuration files to the program.
constexpr uint8_t kWriteIo = 0x06;

// Counts the WriteIo codes among those the simulator recorded; each comparison adds 1 or 0. A
// count shows a write even when it leaves the output image as it was.
size_t WriteIoCount(const sim::GatewaySim& sim) {
  size_t n = 0;
  for (uint8_t c : sim.Codes()) n += c == kWriteIo;
  return n;
}

class WebApiTest : public ::testing::Test {
 protected:
  // 64 points make images of 8 bytes, which the API gives as 16 hex digits, first byte first:
  // inputs 0x05 and 0x10 read 0510000000000000.
  WebApiTest() {
    sim::SimConfig c;
    c.points = 64;
    c.state = 0x08;
    c.inputs = {0x05, 0x10};
    sim_ = StartLoopbackSim(c);
  }

  // The writable points 32-39 are byte 4 of the output image, 32 being its lowest bit, which is
  // why the tests look at Outputs().at(4). extraKeys is appended to the gateway's section, so it
  // must hold whole lines.
  std::string Sections(const std::string& extraKeys) const {
    return "[gateway.line1]\naddress = " + sim_->Address() + "\nperiod_ms = 10\ntimeout_ms = 200\nwritable = 32-39\n" +
           extraKeys;
  }

  // A port from Start does not yet mean that the gateway is open, so this also waits for
  // available. Tests that depend on the lease or the safe values pass their own keys, which
  // replace the default lease.
  void StartWeb(const std::string& extraKeys = "lease_ms = 5000\n") {
    web_ = std::make_unique<WebProcess>(dir_, server_.Address(), Sections(extraKeys));
    port_ = web_->Start();
    ASSERT_NE(port_, 0) << web_->Log();
    ASSERT_TRUE(WaitUntil([&] { return Detail().value("available", false); }, kDeadline)) << web_->Log();
  }

  // Any status but 200 gives an empty object, so a caller that polls with a default value reads
  // false and tries again.
  Json Detail() {
    const HttpAnswer a = Http(port_, {.path = "/api/gateways/line1"});
    return a.status == 200 ? Json::parse(a.body, nullptr, false) : Json::object();
  }

  // A logged-in session's token.
  std::string Login() {
    // Each call logs in anew, and RoutesAndErrors uses a second login as another session.
    const HttpAnswer a = Http(port_, {.path = "/api/session", .user = "alice", .password = "s3cret"});
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false).value("token", "");
  }

  // An empty token sends no X-CSRF-Token header at all. The headers come by value because the
  // token is added to them.
  HttpAnswer Post(const std::string& action, const std::string& body, const std::string& token,
                  std::map<std::string, std::string> headers = {}) {
    if (!token.empty()) headers["X-CSRF-Token"] = token;
    return Http(port_, {.method = "POST", .path = "/api/gateways/line1/" + action, .headers = headers,
                        .body = body, .user = "alice", .password = "s3cret"});
  }

  // Members are destroyed in reverse order, so the web process goes before the simulator, the bus
  // server and the directory with its files.
  TempDir dir_{"tembrel-web"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  std::unique_ptr<WebProcess> web_;
  int port_ = 0;
};

TEST_F(WebApiTest, ReadsNeedNoLoginOnLoopback) {
  StartWeb();
  const HttpAnswer list = Http(port_, {.path = "/api/gateways"});
  ASSERT_EQ(list.status, 200);
  const Json gateways = Json::parse(list.body);
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0]["name"], "line1");
  EXPECT_EQ(gateways[0]["available"], true);
  // 40 is 0x28: the 0x08 that the fixture set plus 0x20, with one name for each of the two bits.
  EXPECT_EQ(gateways[0]["state"], Json::parse(R"({"value":40,"bits":["LoVolt","Running"]})"));
  EXPECT_EQ(gateways[0]["writable"], Json::parse("[32,33,34,35,36,37,38,39]"));

  const Json d = Detail();
  EXPECT_EQ(d["inputs"]["image"], "0510000000000000");
  EXPECT_EQ(d["outputs"]["image"], "0000000000000000");
  EXPECT_EQ(d["info"]["ioCount"], 64);
  EXPECT_EQ(d["safety"]["armed"], false);
  EXPECT_TRUE(d["counters"].contains("requests")) << d.dump();
  EXPECT_GT(d["counters"]["requests"].get<uint64_t>(), 0u);

  const HttpAnswer page = Http(port_, {.path = "/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<canvas id=\"timeline\""), std::string::npos);
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page fetches nothing from elsewhere";
}

TEST_F(WebApiTest, RoutesAndErrors) {
  StartWeb();
  struct Case {
    HttpRequest request;
    int status;
  };
  // These requests run before any login. An unknown path is 404, while a known one with the wrong
  // method is 405, and a POST to arm without credentials stops at 401.
  const std::vector<Case> cases = {
      {{.path = "/api/gateways/nosuch"}, 404},
      {{.path = "/api/gateways/nosuch/events"}, 404},
      {{.path = "/api/nothing"}, 404},
      {{.path = "/elsewhere"}, 404},
      {{.method = "DELETE", .path = "/api/gateways/line1"}, 405},
      {{.path = "/api/gateways/line1/arm"}, 405},
      // A name that resolves here but is not loopback's: DNS rebinding.
      {{.path = "/api/gateways", .headers = {{"Host", "evil.example:1"}}}, 421},
      {{.path = "/api/session"}, 401},
      {{.method = "POST", .path = "/api/gateways/line1/arm"}, 401},
  };
  for (const Case& c : cases) EXPECT_EQ(Http(port_, c.request).status, c.status) << c.request.method << " " << c.request.path;

  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Post("outputs", R"({"32":1})", token).status, 409) << "not armed by this session";
  ASSERT_EQ(Post("arm", "", token).status, 200);
  // Sent while armed, so that the 400 comes from the body and not from a missing arming: cut-off
  // JSON, an array, no points, a value other than 0 or 1, and a key that is no number.
  const std::vector<std::pair<std::string, int>> bodies = {
      {"{\"32\":", 400}, {"[1]", 400}, {"{}", 400}, {R"({"32":2})", 400}, {R"({"x":1})", 400}};
  for (const auto& [body, status] : bodies) EXPECT_EQ(Post("outputs", body, token).status, status) << body;
  // 32 is writable and 40 is just past the range 32-39. One such point refuses the request, and
  // the error names it.
  const HttpAnswer unwritable = Post("outputs", R"({"32":1,"40":1})", token);
  EXPECT_EQ(unwritable.status, 403);
  EXPECT_NE(unwritable.body.find("40"), std::string::npos) << unwritable.body;
  EXPECT_EQ(Post("arm", R"({"lease_ms":"x"})", token).status, 400);
  // The bad arm request just before has not ended the arming, so a kick still succeeds.
  EXPECT_EQ(Post("kick", "", token).status, 200);
  EXPECT_EQ(Post("kick", "", Login()).status, 409) << "another session kicks";
  EXPECT_EQ(Post("disarm", "", token).status, 200);
  // The first disarm ended the arming, so a second has nothing to end and conflicts.
  EXPECT_EQ(Post("disarm", "", token).status, 409);
}

TEST_F(WebApiTest, AWriteIsAnsweredOnceTheGatewayHasIt) {
  StartWeb();
  const std::string token = Login();
  ASSERT_EQ(Post("arm", "", token).status, 200);
  // Points 33 and 39 are bits 1 and 7 of byte 4: 0x02 + 0x80 = 0x82. true counts as 1.
  const HttpAnswer a = Post("outputs", R"({"33":1,"39":true})", token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(sim_->Outputs().at(4), 0x82) << "the answer came after the WriteIo";
  EXPECT_EQ(Json::parse(a.body)["outputs"]["image"], "0000000082000000");
  EXPECT_EQ(Detail()["outputs"]["image"], "0000000082000000");
  EXPECT_EQ(Detail()["safety"]["exclusive"], true);

  // The gateway stops answering writes: the server's description comes back.
  sim_->AddFault({.kind = sim::FaultKind::kDrop, .command = kWriteIo, .count = -1});
  // Only WriteIo is dropped, so the gateway still answers other commands and the 502 belongs to
  // this write.
  const HttpAnswer failed = Post("outputs", R"({"33":0})", token);
  EXPECT_EQ(failed.status, 502);
  EXPECT_FALSE(Json::parse(failed.body, nullptr, false).value("error", "").empty()) << failed.body;
}

TEST_F(WebApiTest, RefusedWritesWriteNothing) {
  StartWeb();
  const std::string token = Login();
  ASSERT_EQ(Post("arm", "", token).status, 200);
  // Taken after arming, so a write caused by the arming itself would not be counted.
  const size_t before = WriteIoCount(*sim_);
  // An origin is scheme, host and port together; the row with port 1 differs from it in the port
  // alone.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string what;
    std::string token;
    std::map<std::string, std::string> headers;
    std::string password = "s3cret";
    int status;
  };
  // Each row spoils one part of a request that would otherwise pass. The last one has a good token
  // and origin, so it shows that the password is checked on a write too.
  const std::vector<Case> cases = {
      {"no token", "", {{"Origin", origin}}, "s3cret", 403},
      {"a made-up token", std::string(48, 'a'), {{"Origin", origin}}, "s3cret", 403},
      {"another site", token, {{"Origin", "http://evil.example"}}, "s3cret", 403},
      {"another port", token, {{"Origin", "http://127.0.0.1:1"}}, "s3cret", 403},
      {"a wrong password", token, {{"Origin", origin}}, "wrong", 401},
  };
  for (const Case& c : cases) {
    HttpRequest r{.method = "POST", .path = "/api/gateways/line1/outputs", .headers = c.headers,
                  .body = R"({"32":1})", .user = "alice", .password = c.password};
    if (!c.token.empty()) r.headers["X-CSRF-Token"] = c.token;
    EXPECT_EQ(Http(port_, r).status, c.status) << c.what;
  }
  EXPECT_EQ(Post("outputs", R"({"34":1})", token, {{"Origin", origin}}).status, 200) << "the page's own origin";
  // Five refused requests and one accepted make one write. Point 34 is bit 2, so the byte is 0x04;
  // a refused write to point 32 slipping through would have made it 0x05.
  EXPECT_EQ(WriteIoCount(*sim_), before + 1);
  EXPECT_EQ(sim_->Outputs().at(4), 0x04);
}

TEST_F(WebApiTest, AWrongPasswordIsSlowLoggedAndNeverShown) {
  StartWeb();
  // Both names must meet the same status, delay and challenge.
  for (const std::string& user : {std::string("alice"), std::string("mallory")}) {
    // The steady clock does not jump when the system time is set, so the difference is a true
    // duration.
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer a = Http(port_, {.path = "/api/session", .user = user, .password = "hunter2-guess"});
    EXPECT_EQ(a.status, 401) << user;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << user;
    EXPECT_NE(a.headers.find("WWW-Authenticate: Basic"), std::string::npos);
  }
  std::string log;
  // mallory tried second, so once that line is in the log, alice's should be there as well and can
  // be checked without another wait.
  EXPECT_TRUE(WaitUntil([&] { return (log = web_->Log(50ms)).find("user 'mallory'") != std::string::npos; }, kDeadline))
      << log;
  EXPECT_NE(log.find("login failed for user 'alice' from 127.0.0.1"), std::string::npos) << log;
  // Neither the guessed password nor the right one may appear.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(WebApiTest, EventsFollowTheSimulatorAndTheLeaseLapsesToTheSafeImage) {
  StartWeb("lease_ms = 300\nsafe = 32-35=0,36=1\n");
  // An event stream does not end by itself, so a raw connection is used and read up to a wanted
  // text instead of to the end of an answer.
  HttpConnection events(port_);
  ASSERT_TRUE(events.Send("GET /api/gateways/line1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\n\r\n"));
  EXPECT_NE(events.ReadUntil("\"image\":\"0510000000000000\"", kDeadline).find("text/event-stream"),
            std::string::npos);
  // The first byte goes from 0x05 to 0x06, which no earlier event carried, so the image read next
  // must be the change.
  sim_->SetInputs({0x06, 0x10});
  EXPECT_NE(events.ReadUntil("\"image\":\"0610000000000000\"", kDeadline).find("event: inputs"), std::string::npos);

  const std::string token = Login();
  ASSERT_EQ(Post("arm", "", token).status, 200);
  ASSERT_EQ(Post("outputs", R"({"32":1,"33":1})", token).status, 200);
  // Points 32 and 33 are bits 0 and 1, together 0x03. The safe values clear both and set point 36,
  // bit 4, so the safe image 0x10 cannot be mistaken for the written one.
  EXPECT_EQ(sim_->Outputs().at(4), 0x03);
  // Nothing kicks: within the lease (and a scan) the safe image is out.
  EXPECT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x10; }, kDeadline)) << int(sim_->Outputs().at(4));
  EXPECT_NE(events.ReadUntil("event: safe_state", kDeadline).find("\"tripped\":true"), std::string::npos);
  EXPECT_EQ(Detail()["safety"]["tripped"], true);
  EXPECT_EQ(Detail()["outputs"]["image"], "0000000010000000");
  EXPECT_EQ(Post("outputs", R"({"32":1})", token).status, 409) << "the lapse ended the arming";
  // clear needs the login and token but no arming, which the 409 just before shows to be gone.
  EXPECT_EQ(Post("clear", "", token).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Detail()["safety"]["tripped"] == false; }, kDeadline));
}

// tembrel killed by its process id: the view closes, tembrel comes back by
// bus activation, and the API, the open stream and the writes work again on
// the new process.
TEST_F(WebApiTest, ReopensWhenTembrelIsKilledAndComesBack) {
  StartWeb();
  HttpConnection events(port_);
  ASSERT_TRUE(events.Send("GET /api/gateways/line1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\n\r\n"));
  // The first image must have arrived before the kill, so that the open event read later is due to
  // it.
  ASSERT_NE(events.ReadUntil("\"image\":\"0510000000000000\"", kDeadline).find("event: inputs"), std::string::npos);
  const std::string token = Login();
  ASSERT_EQ(Post("arm", "", token).status, 200);
  const pid_t first = server_.ServerPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);

  EXPECT_NE(events.ReadUntil("\"open\":false", kDeadline).find("event: open"), std::string::npos) << events.Received();
  // Between the two processes there may be no server id, so only a positive one that differs from
  // the first counts as the new process.
  EXPECT_TRUE(WaitUntil([&] { return server_.ServerPid() > 0 && server_.ServerPid() != first; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return Detail().value("available", false); }, kDeadline)) << web_->Log();
  const Json list = Json::parse(Http(port_, {.path = "/api/gateways"}).body, nullptr, false);
  EXPECT_EQ(list[0]["available"], true) << list.dump();
  EXPECT_NE(events.ReadUntil("\"open\":true", kDeadline).find("\"open\":true"), std::string::npos);
  // The text read so far already holds "event: inputs" from before the kill, which could satisfy
  // the next check. 0x07 is likewise a value not sent before.
  events.Received().clear();
  sim_->SetInputs({0x07, 0x10});
  EXPECT_NE(events.ReadUntil("\"image\":\"0710000000000000\"", kDeadline).find("event: inputs"), std::string::npos)
      << events.Received();

  // The arming went with the old process; armed again, writes reach the gateway.
  EXPECT_EQ(Post("outputs", R"({"32":1})", token).status, 409);
  // The same token still works: the login belongs to the web process, which was not restarted.
  ASSERT_EQ(Post("arm", "", token).status, 200);
  EXPECT_EQ(Post("outputs", R"({"32":1})", token).status, 200);
  EXPECT_EQ(sim_->Outputs().at(4), 0x01);
  EXPECT_NE(web_->Log().find("tembrel left the bus"), std::string::npos);
}

TEST_F(WebApiTest, HostileClientsLeaveOthersServed) {
  // A socket for each of them in this process too.
  rlimit files{};
  // The test opens 256 streams, one more that is refused and 1,005 idle or slow connections, 1,262
  // in all; 1,500 leaves room for the rest. Child processes inherit the limit, so it is raised
  // before StartWeb.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 1500u) << "the hard limit on open files is too low for this test";
  StartWeb();
  const std::string token = Login();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // As many event streams as the server allows, 1,000 connections that
  // never send a byte, and a few that stop in the middle of their headers.
  const auto openStream = [&] {
    auto c = std::make_unique<HttpConnection>(port_);
    c->Send("GET /api/gateways/line1/events HTTP/1.1\r\n" + host + "\r\n");
    return c;
  };
  std::vector<std::unique_ptr<HttpConnection>> streams;
  // Each stream must deliver its state event before the next is opened, so the 256 places are
  // really taken when the one after them is refused.
  for (int i = 0; i < 256; ++i) {
    streams.push_back(openStream());
    ASSERT_NE(streams.back()->ReadUntil("event: state", kDeadline).find("event: state"), std::string::npos) << i;
  }
  auto refused = openStream();
  EXPECT_NE(refused->ReadUntil("\r\n\r\n", kDeadline).find("HTTP/1.1 503"), std::string::npos) << refused->Received();

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(idle.back()->Ok()) << i;
  }
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    // The header line has no end and no blank line follows, so the server has no complete request
    // to answer.
    idle.back()->Send("GET /api/gateways HTTP/1.1\r\n" + host + "X-Slow: a");
  }
  // Others are served, and before the server dropped any of those (the
  // first one is still open): no request waited for their time-out.
  EXPECT_EQ(Http(port_, {.path = "/api/gateways"}).status, 200);
  // 100,000 bytes of header must not be answered with 200; which refusal it is stays open.
  HttpRequest huge{.path = "/api/gateways"};
  huge.headers["X-Filler"] = std::string(100000, 'x');
  EXPECT_NE(Http(port_, huge).status, 200);
  // Login and token are valid here, so it is the 200,000 byte body that brings the 413.
  HttpRequest big{.method = "POST", .path = "/api/gateways/line1/arm", .headers = {{"X-CSRF-Token", token}},
                  .body = std::string(200000, ' '), .user = "alice", .password = "s3cret"};
  EXPECT_EQ(Http(port_, big).status, 413);
  EXPECT_EQ(Http(port_, {.path = "/api/gateways/line1"}).status, 200);
  EXPECT_FALSE(idle.front()->Closed(1ms)) << "answered only after the idle connections were dropped";

  // The server drops the idle and the slow ones itself.
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_TRUE(idle[i]->Closed(kDeadline)) << i;
  // Closed streams free their places once a write finds them gone.
  streams.clear();
  refused.reset();
  // The input byte alternates between 0 and 1, so each try changes the image and gives the server
  // an event to write. That write is how it notices a closed stream; an unchanged image might
  // cause none.
  uint8_t toggle = 0;
  std::unique_ptr<HttpConnection> again;
  EXPECT_TRUE(WaitUntil(
      [&] {
        sim_->SetInputs({uint8_t(toggle++ & 1), 0x10});
        again = openStream();
        // Two seconds limit one try, so a server still out of places leads to another change of
        // inputs, until kDeadline ends the whole wait.
        return again->ReadUntil("\r\n\r\n", 2s).find("HTTP/1.1 200") != std::string::npos;
      },
      kDeadline));
  EXPECT_EQ(Http(port_, {.path = "/api/gateways"}).status, 200);
  EXPECT_TRUE(web_->Child().Running());
}

TEST_F(WebApiTest, ServesTheApiAndLoginsOverTls) {
  // A certificate for 127.0.0.1 made now, as an operator makes one.
  const std::string crt = dir_.File("web.crt"), key = dir_.File("web.key");
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The address
  // stands in subjectAltName because clients check an IP address there.
  ChildProcess req({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                   {}, {}, true);
  const std::string made = req.ReadRest(kDeadline);
  ASSERT_EQ(req.WaitExit(kDeadline), 0) << made;
  // Started here and not by StartWeb, which passes no certificate keys and polls over plain HTTP.
  web_ = std::make_unique<WebProcess>(dir_, server_.Address(), Sections("lease_ms = 5000\n"),
                                      "cert_file = " + crt + "\nkey_file = " + key + "\n");
  port_ = web_->Start();
  ASSERT_NE(port_, 0) << web_->Log();
  HttpsAnswer detail;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Kept outside the lambda, so the last answer serves the checks below and the message if
        // the wait fails.
        detail = Https(port_, crt, {.path = "/api/gateways/line1"});
        return detail.answer.status == 200 && Json::parse(detail.answer.body, nullptr, false).value("available", false);
      },
      kDeadline))
      << detail.error << " " << detail.answer.body << web_->Log();
  EXPECT_EQ(Json::parse(detail.answer.body)["inputs"]["image"], "0510000000000000");
  EXPECT_TRUE(detail.version == "TLSv1.3" || detail.version == "TLSv1.2") << detail.version;

  const HttpsAnswer list = Https(port_, crt, {.path = "/api/gateways"});
  ASSERT_EQ(list.answer.status, 200) << list.error;
  EXPECT_EQ(Json::parse(list.answer.body)[0]["name"], "line1");

  // A login, the token and a write: Basic over TLS, the origin https://.
  const HttpsAnswer session = Https(port_, crt, {.path = "/api/session", .user = "alice", .password = "s3cret"});
  ASSERT_EQ(session.answer.status, 200) << session.error;
  const std::string token = Json::parse(session.answer.body).value("token", "");
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  // The origin is a parameter, so that the same request can be sent once as the page's own and
  // once as a stranger's.
  auto post = [&](const std::string& action, const std::string& body, const std::string& from) {
    return Https(port_, crt,
                 {.method = "POST", .path = "/api/gateways/line1/" + action,
                  .headers = {{"Origin", from}, {"X-CSRF-Token", token}}, .body = body, .user = "alice",
                  .password = "s3cret"})
        .answer.status;
  };
  ASSERT_EQ(post("arm", "", origin), 200);
  EXPECT_EQ(post("outputs", R"({"33":1})", origin), 200);
  EXPECT_EQ(sim_->Outputs().at(4), 0x02);
  // Only the scheme differs from the accepted origin. Point 34 would have turned 0x02 into 0x06,
  // so the unchanged byte shows that nothing was written.
  EXPECT_EQ(post("outputs", R"({"34":1})", "http://127.0.0.1:" + std::to_string(port_)), 403)
      << "plain http is another origin";
  EXPECT_EQ(sim_->Outputs().at(4), 0x02);

  // Plain HTTP on the TLS port is no request, and the server goes on.
  EXPECT_EQ(Http(port_, {.path = "/api/gateways"}, 5s).status, 0);
  // A proper TLS request right after shows that the failed handshake cost only its own connection.
  EXPECT_EQ(Https(port_, crt, {.path = "/api/gateways"}).answer.status, 200);
  EXPECT_TRUE(web_->Child().Running());
}

// Runs the program once for each faulty file and compares its complete output with one expected
// line. An error in a single line gives that line's number, while one that shows only from the
// file as a whole, such as a missing address or a certificate without its key, names just the
// file.
TEST(WebConfigFile, ABadFileIsOneLineAndStatus2) {
  TempDir dir("tembrel-web-config");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[web]\nlisten = 127.0.0.1\n", "web.ini:2: listen '127.0.0.1' is not ADDRESS:PORT"},
      {"[web]\nlisten = 0.0.0.0:8746\n", "web.ini: listen 0.0.0.0 is not loopback: it needs cert_file, key_file and password_file"},
      {"[web]\nport = 1\n", "web.ini:2: unknown key 'port' in [web]"},
      {"[other]\n", "web.ini:1: unknown section [other]"},
      {"listen = 1\n", "web.ini:1: key 'listen' outside [web] and [gateway.NAME]"},
      {"[gateway.a b]\naddress = x\n", "web.ini:1: gateway name 'a b' is not [a-zA-Z0-9_-]+"},
      {"[gateway.a]\n", "web.ini: [gateway.a] has no address"},
      {"[gateway.a]\naddress = x\nwritable = 32-600\n", "web.ini:3: writable '32-600' is not a list of points 0-511"},
      {"[gateway.a]\naddress = x\nwritable = 32\nsafe = 33=0\n", "web.ini:4: safe point 33 is not writable"},
      {"[gateway.a]\naddress = x\nwritable = 32\nsafe = 32=2\n", "web.ini:4: safe '32=2' is not POINTS=0|1,..."},
      {"[gateway.a]\naddress = x\nlease_ms = 5\n", "web.ini:3: lease_ms '5' is not 10 to 600000"},
      {"[web]\ncert_file = /x\n", "web.ini: cert_file and key_file go together"},
      // Beyond loopback only with all three: TLS and logins.
      {"[web]\nlisten = 0.0.0.0:8746\ncert_file = /x\nkey_file = /y\n",
       "web.ini: listen 0.0.0.0 is not loopback: it needs cert_file, key_file and password_file"},
      {"[web]\nlisten = 10.1.2.3:8746\npassword_file = /z\n",
       "web.ini: listen 10.1.2.3 is not loopback: it needs cert_file, key_file and password_file"},
  };
  for (const auto& [text, message] : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the program starts. Opening it also empties the file of the previous case.
    std::ofstream(dir.File("web.ini")) << text;
    ChildProcess p({kWebBin, "--config", dir.File("web.ini")}, {}, {}, true);
    // The expected messages begin with web.ini, 7 characters, so these are cut from the full path
    // to leave the directory in front. Comparing the whole output also rules out a second line.
    EXPECT_EQ(p.ReadRest(kDeadline), dir.File("web.ini").substr(0, dir.File("web.ini").size() - 7) + message + "\n")
        << text;
    EXPECT_EQ(p.WaitExit(kDeadline), 2) << text;
  }
}

}  // namespace
}  // namespace tembrel::test
