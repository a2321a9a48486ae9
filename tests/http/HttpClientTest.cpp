#include "http/HttpClient.h"
#include "NetTestSupport.h"
#include "TileServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using tavo::http::HttpClient;
using tavo::http::HttpError;
using tavo::http::ProxyEndpoint;
using tavo::tileserver::Options;
using tavo::tileserver::TileServer;

namespace {

class HttpClientTest : public ::testing::Test
{
protected:
    void SetUp() override { m_port = m_server.start(); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void setOptions(const Options& options) { m_server.setOptions(options); }

    // Runs the GET and returns the error it raised; fails the test if none.
    static HttpError failure(HttpClient& client, const std::string& url, std::string& body)
    {
        try {
            client.get(url, body);
        } catch (const HttpError& error) {
            return error;
        }
        ADD_FAILURE() << "no error for " << url;
        return HttpError(HttpError::Kind::Status, 0, "");
    }

    TileServer m_server;
    int m_port = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv final
{
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_hadValue = true;
            m_old = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_hadValue)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_hadValue = false;
    std::string m_old;
};

} // namespace

TEST_F(HttpClientTest, ReturnsTheBodyByteForByte)
{
    Options options;
    options.tileSize = 15000;
    setOptions(options);
    HttpClient client;
    std::string body = "left over from before";
    client.get(url("/tiles/a0231.jpeg?g=42"), body);
    EXPECT_EQ(body, TileServer::tileBody("0231", 15000));

    options.tileSize = 400000; // many reads for one body
    setOptions(options);
    client.get(url("/tiles/a3.jpeg?g=42"), body);
    EXPECT_EQ(body, TileServer::tileBody("3", 400000));
}

TEST_F(HttpClientTest, ReportsAnswersOutside2xxByTheirStatusLine)
{
    Options options;
    options.notFoundQuadkeys = {"13"};
    setOptions(options);
    HttpClient client;
    std::string body = "stale";
    HttpError notFound = failure(client, url("/tiles/a13.jpeg?g=1"), body);
    EXPECT_STREQ(notFound.what(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(notFound.kind(), HttpError::Kind::Status);
    EXPECT_EQ(notFound.code(), 404);
    EXPECT_TRUE(body.empty()); // the error page is not handed out as a tile

    options.refuseFromRequest = 1;
    setOptions(options);
    HttpError forbidden = failure(client, url("/tiles/a12.jpeg?g=1"), body);
    EXPECT_STREQ(forbidden.what(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(forbidden.code(), 403);

    // A redirect is a failure and is not followed (its Location points back
    // at this server, so following it would show as one more request).
    options.refuseStatus = 302;
    setOptions(options);
    m_server.clearRequests();
    HttpError redirect = failure(client, url("/tiles/a12.jpeg?g=1"), body);
    EXPECT_STREQ(redirect.what(), "HTTP/1.1 302 Found");
    EXPECT_EQ(redirect.kind(), HttpError::Kind::Status);
    EXPECT_EQ(redirect.code(), 302);
    EXPECT_EQ(m_server.requestCount(), 1);
}

TEST_F(HttpClientTest, ReportsAConnectionResetAs10054)
{
    Options options;
    options.resetRequests = {1};
    setOptions(options);
    HttpClient client;
    std::string body = "stale";
    HttpError reset = failure(client, url("/tiles/a1.jpeg"), body);
    EXPECT_STREQ(reset.what(), "Socket Error # 10054\r\nConnection reset by peer.");
    EXPECT_EQ(reset.kind(), HttpError::Kind::Transport);
    EXPECT_EQ(reset.code(), 10054);
    EXPECT_TRUE(body.empty());

    // The same client goes on working afterwards.
    client.get(url("/tiles/a1.jpeg"), body);
    EXPECT_EQ(body, TileServer::tileBody("1"));
}

TEST_F(HttpClientTest, ReportsARefusedConnectionAs10061)
{
    HttpClient client;
    std::string body;
    const int port = tavo::testing::unusedPort();
    HttpError refused =
        failure(client, "http://127.0.0.1:" + std::to_string(port) + "/a1.jpeg", body);
    EXPECT_STREQ(refused.what(), "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(refused.kind(), HttpError::Kind::Transport);
    EXPECT_EQ(refused.code(), 10061);
}

TEST_F(HttpClientTest, GivesUpOnAStalledAnswerAs10060)
{
    Options options;
    options.delayMs = 8000;
    setOptions(options);
    HttpClient client;
    client.setTimeouts(2000, 1000);
    EXPECT_EQ(client.stallTimeoutMs(), 1000);
    std::string body;
    const auto started = std::chrono::steady_clock::now();
    HttpError timedOut = failure(client, url("/tiles/a1.jpeg"), body);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_STREQ(timedOut.what(), "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_EQ(timedOut.code(), 10060);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST_F(HttpClientTest, KeepsOneConnectionForManyRequests)
{
    HttpClient client;
    std::string body;
    for (const char* quadkey : {"0", "1", "2", "3", "10", "11", "12", "13"}) {
        client.get(url("/tiles/a" + std::string(quadkey) + ".jpeg"), body);
        EXPECT_EQ(body, TileServer::tileBody(quadkey));
    }
    EXPECT_EQ(m_server.requestCount(), 8);
    EXPECT_EQ(m_server.connectionCount(), 1);

    HttpClient other;
    other.get(url("/tiles/a0.jpeg"), body);
    EXPECT_EQ(m_server.connectionCount(), 2);
}

TEST_F(HttpClientTest, AfterAFailureOnlyTheNewBodyRemains)
{
    Options options;
    options.tileSize = 20000;
    options.notFoundQuadkeys = {"2"};
    options.resetRequests = {3};
    setOptions(options);
    HttpClient client;
    std::string body;
    client.get(url("/tiles/a1.jpeg"), body);
    ASSERT_EQ(body.size(), 20000u);
    EXPECT_THROW(client.get(url("/tiles/a2.jpeg"), body), HttpError); // 404
    EXPECT_TRUE(body.empty());
    // Request 3 is reset. On a reused connection libcurl itself may retry a
    // request that got no answer at all; whichever way, the body ends up as
    // exactly one copy of the tile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            client.get(url("/tiles/a3.jpeg"), body);
            break;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.code(), 10054);
        }
    }
    EXPECT_EQ(body, TileServer::tileBody("3", 20000));
}

TEST_F(HttpClientTest, SendsRequestsThroughTheProxyWithCredentials)
{
    HttpClient client;
    client.setProxy({"127.0.0.1", m_port, "tavo", "s3cr:et w"});
    std::string body;
    client.get("http://tile1.example.test/tiles/a120.jpeg?g=7", body);
    EXPECT_EQ(body, TileServer::tileBody("120"));

    client.setProxy({"127.0.0.1", m_port, "", ""});
    client.get("http://tile2.example.test:8080/tiles/a121.jpeg?g=7", body);
    EXPECT_EQ(body, TileServer::tileBody("121"));

    client.setProxy({});
    client.get(url("/tiles/a122.jpeg?g=7"), body);

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "http://tile1.example.test/tiles/a120.jpeg?g=7");
    EXPECT_EQ(requests[0].host, "tile1.example.test");
    EXPECT_EQ(requests[0].proxyAuthorization, "Basic dGF2bzpzM2NyOmV0IHc=");
    EXPECT_EQ(requests[1].target, "http://tile2.example.test:8080/tiles/a121.jpeg?g=7");
    EXPECT_EQ(requests[1].host, "tile2.example.test:8080");
    EXPECT_EQ(requests[1].proxyAuthorization, "");
    EXPECT_EQ(requests[2].target, "/tiles/a122.jpeg?g=7");
}

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment)
{
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(tavo::testing::unusedPort());
    std::string body;
    {
        ScopedEnv httpProxy("http_proxy", deadProxy.c_str());
        ScopedEnv allProxy("ALL_PROXY", deadProxy.c_str());
        HttpClient client;
        client.get(url("/tiles/a1.jpeg"), body); // direct, not through the dead proxy
        EXPECT_EQ(body, TileServer::tileBody("1"));
    }
    {
        // With a proxy set, a no_proxy list does not send requests around it.
        ScopedEnv noProxy("no_proxy", "*");
        HttpClient client;
        client.setProxy({"127.0.0.1", m_port, "", ""});
        client.get("http://tile3.example.test/tiles/a2.jpeg", body);
        EXPECT_EQ(body, TileServer::tileBody("2"));
    }
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/tiles/a1.jpeg");
    EXPECT_EQ(requests[1].target, "http://tile3.example.test/tiles/a2.jpeg");
}

namespace {

TEST_F(HttpClientTest, EveryRequestSaysWhoSendsIt)
{
    const struct
    {
        const char* setting;
        std::string sent;
    } cases[] = {
        {"", "Tavo/" TAVO_TEST_VERSION " (+http://www.tavosoft.net/)"},
        {"Survey-Team/2.1 (field laptop)", "Survey-Team/2.1 (field laptop)"},
        {"", "Tavo/" TAVO_TEST_VERSION " (+http://www.tavosoft.net/)"}, // empty: the default again
    };
    for (const auto& c : cases) {
        tavo::http::setUserAgent(c.setting);
        m_server.clearRequests();
        HttpClient client;
        std::string body;
        client.get(url("/tiles/a120.jpeg"), body);
        setOptions([] {
            Options options;
            options.slowDownRequests = {2};
            return options;
        }());
        (void)failure(client, url("/tiles/a121.jpeg"), body); // a failed request says it too
        setOptions({});
        ASSERT_EQ(m_server.requestCount(), 2);
        for (const auto& request : m_server.requests())
            EXPECT_EQ(request.userAgent, c.sent) << c.setting;
    }
    tavo::http::setUserAgent("");
}

TEST(RetryAfterTest, SecondsOrAnHttpDate)
{
    const std::time_t now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const struct
    {
        const char* value;
        std::optional<long long> seconds;
    } cases[] = {
        {"120", 120},
        {" 0 ", 0},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
        {"Sunday, 06-Nov-94 08:49:47 GMT", 10}, // the old formats as well
        {"Sun Nov  6 08:49:57 1994", 20},
        {"Sun, 06 Nov 1994 08:40:00 GMT", 0}, // a date gone by: no wait
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tavo::http::retryAfterSeconds(c.value, now), c.seconds) << c.value;
}

} // namespace
