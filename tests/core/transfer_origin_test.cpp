// What a task was given (cookies, Authorization, its own headers, the user and password of its
// URL) goes only to the origin it was given for. Two servers: the task's own origin (a scripted
// server on 127.0.0.1, or nginx with TLS) and a stranger on another port, reached as "localhost",
// which keeps every request it receives. Each case runs a whole task and then reads the
// stranger's log for any of the secrets.
#include "core/transfer_request.h"

#include "tests/core/driver_fixture.h"
#include "tests/media/hls_crypto.h"
#include "tests/media/stream_engine.h"
#include "tests/support/real_peers.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace twk {
namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test::RealPeerEnvironment);

using test::read_file;
using test::request_header;
using test::StreamEngine;
using test::TempDir;
using test::wait_until;

// Every secret holds this marker, so that one search finds any of them in a request.
constexpr const char* kMarker = "s3cret";
// The start-request members that give a task its secrets (the URL's own user and password
// come with the URL).
const std::string kSecretMembers =
    "\"cookies\":\"sess=A-s3cret\","
    "\"headers\":{\"Authorization\":\"Bearer T-s3cret\",\"X-Api-Key\":\"K-s3cret\"}";
constexpr size_t kFileSize = 3 * 1048576 + 12345;

// Files served with byte ranges; requests whose range starts past 0 can be held until released.
class Site {
public:
    explicit Site(std::string host = "127.0.0.1") : m_host(std::move(host)) {}
    ~Site() { hold = false; }

    void put(const std::string& path, const std::string& body) {
        std::lock_guard lock(m_lock);
        m_files[path] = body;
    }
    std::string url(const std::string& path) const {
        return "http://" + m_host + ":" + std::to_string(m_server.port()) + path;
    }
    int port() const { return m_server.port(); }
    std::vector<std::string> requests() const { return m_server.requests(); }

    std::atomic<bool> hold{false};
    std::atomic<int> held{0};

private:
    void serve(test::ScriptPeer& peer) {
        std::string request;
        while (peer.read_request(request)) {
            const std::string path = test::request_path(request);
            if (path.rfind("/redir?to=", 0) == 0) {
                peer.send(test::http_response("302 Found", "Location: " + path.substr(10) + "\r\n", ""));
                continue;
            }
            std::string body;
            {
                std::lock_guard lock(m_lock);
                auto found = m_files.find(path);
                if (found == m_files.end()) {
                    peer.send(test::http_response("404 Not Found", "", "missing"));
                    continue;
                }
                body = found->second;
            }
            peer.send(answer(request, body));
        }
    }

    std::string answer(const std::string& request, const std::string& body) {
        const std::string range = request_header(request, "range");
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (range.empty() || std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 ||
            first >= body.size())
            return test::http_response("200 OK", "", body);
        if (first > 0 && hold) {
            ++held;
            while (hold)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        last = std::min<unsigned long long>(last, body.size() - 1);
        return test::http_response("206 Partial Content",
                                   "Content-Range: bytes " + std::to_string(first) + "-" +
                                       std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n",
                                   body.substr(first, last - first + 1));
    }

    std::string m_host;
    std::mutex m_lock;
    std::map<std::string, std::string> m_files;
    test::ScriptServer m_server{[this](test::ScriptPeer& peer) { serve(peer); }};
};

// None of the task's secrets reached `site`, which did receive `at_least` requests.
void expect_no_secrets(const Site& site, size_t at_least) {
    const auto requests = site.requests();
    EXPECT_GE(requests.size(), at_least);
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(request.find(kMarker), std::string::npos);
        EXPECT_EQ(request_header(request, "authorization"), "");
        EXPECT_EQ(request_header(request, "cookie"), "");
        EXPECT_EQ(request_header(request, "x-api-key"), "");
    }
}

// Every request `site` received carried all three header secrets.
void expect_secrets(const Site& site) {
    const auto requests = site.requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(request_header(request, "cookie"), "sess=A-s3cret");
        EXPECT_EQ(request_header(request, "authorization"), "Bearer T-s3cret");
        EXPECT_EQ(request_header(request, "x-api-key"), "K-s3cret");
    }
}

class TransferOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        data = test::random_bytes(kFileSize, 23);
        stranger.put("/big.bin", data);
    }
    // Runs a plain download of `url` with the secrets over 4 connections; its final status.
    std::string download(StreamEngine& engine, const std::string& url, const std::string& extra = "") {
        const int32_t id = engine.add(url, 4, "," + kSecretMembers + extra);
        if (id <= 0) return "not added";
        if (!engine.wait_settled(id)) return "did not end";
        return engine.entry(id)->task->progress.status();
    }

    TempDir dir;
    std::string data;
    Site home;
    Site stranger{"localhost"};
};

TEST_F(TransferOrigin, RangedRequestsAfterARedirectToAnotherHostCarryNoSecrets) {
    StreamEngine engine(dir.path());
    const std::string url = "http://user:pw-s3cret@127.0.0.1:" + std::to_string(home.port()) +
                            "/redir?to=" + stranger.url("/big.bin");
    const std::string referrer = home.url("/page-s3cret?q=1");
    ASSERT_EQ(download(engine, url, ",\"referrer\":\"" + referrer + "\",\"filename\":\"big.bin\""), "done");
    EXPECT_TRUE(read_file(dir.file("big.bin")) == data);
    expect_secrets(home);
    EXPECT_EQ(request_header(home.requests().front(), "referer"), referrer);
    expect_no_secrets(stranger, 4);
    // A browser tells another origin only where the page was, not which page.
    for (const std::string& request : stranger.requests())
        EXPECT_EQ(request_header(request, "referer"), home.url("/"));
}

TEST_F(TransferOrigin, NothingGivenForHttpsIsSentOverPlainHttp) {
    const int tls = test::RealPeers::get().nginx().tls;
    ASSERT_NE(tls, 0) << test::RealPeers::get().failure();
    StreamEngine engine(dir.path());
    Site plain; // the same host as the https origin, over plain http
    plain.put("/big.bin", data);
    const std::string url = "https://user:pw-s3cret@127.0.0.1:" + std::to_string(tls) + "/to-http/" +
                            std::to_string(plain.port()) + "/big.bin";
    ASSERT_EQ(download(engine, url, ",\"referrer\":\"https://127.0.0.1:" + std::to_string(tls) + "/page\""),
              "done");
    EXPECT_TRUE(read_file(dir.file("big.bin")) == data);
    expect_no_secrets(plain, 4);
    for (const std::string& request : plain.requests())
        EXPECT_EQ(request_header(request, "referer"), "");
}

TEST_F(TransferOrigin, AResumeFromTheSidecarAfterARedirectToAnotherHostCarriesNoSecrets) {
    StreamEngine engine(dir.path());
    stranger.hold = true;
    const int32_t id = engine.add(home.url("/redir?to=" + stranger.url("/big.bin")), 4,
                                  "," + kSecretMembers + ",\"filename\":\"big.bin\"");
    ASSERT_GT(id, 0);
    // The first MiB is in; the rest waits on the stranger while the task is paused.
    ASSERT_TRUE(wait_until(
        [&] { return stranger.held > 0 && engine.entry(id)->task->progress.bytes_done() > 0; }, 30'000));
    engine_pause(engine.engine(), id);
    ASSERT_TRUE(engine.wait_settled(id));
    ASSERT_EQ(engine.entry(id)->task->progress.status(), "paused");
    ASSERT_TRUE(test::file_exists(dir.file("big.bin.twk")));
    stranger.hold = false;
    const size_t before_resume = stranger.requests().size();
    engine_resume(engine.engine(), id);
    ASSERT_TRUE(wait_until([&] { return engine.entry(id)->task->progress.status() == "done"; }, 60'000))
        << engine.entry(id)->task->progress.status();
    EXPECT_TRUE(read_file(dir.file("big.bin")) == data);
    EXPECT_GT(stranger.requests().size(), before_resume);
    expect_no_secrets(stranger, 2);
}

// A playlist on the task's origin whose segments, or whose key, live on the stranger.
TEST_F(TransferOrigin, StreamSegmentsAndKeysOnAnotherHostGetNoSecrets) {
    struct Case {
        const char* name;
        bool segments_elsewhere;
        size_t stranger_requests;
    } cases[] = {{"segments on another host", true, 3}, {"key on another host", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        Site own;
        Site other{"localhost"};
        Site& segments = c.segments_elsewhere ? other : own;
        std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                               other.url("/key.bin") + "\",IV=" + test::iv_attribute() + "\n";
        std::string clear;
        for (int n = 0; n < 3; ++n) {
            const std::string bytes = test::random_bytes(5000 + n, n);
            segments.put("/seg" + std::to_string(n) + ".ts", test::encrypt(bytes));
            playlist += "#EXTINF:1.0,\n" + segments.url("/seg" + std::to_string(n) + ".ts") + "\n";
            clear += bytes;
        }
        own.put("/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
        other.put("/key.bin", std::string(test::kKey.begin(), test::kKey.end()));
        StreamEngine engine(out.path());
        ASSERT_EQ(engine.download(own.url("/index.m3u8"), 2, "," + kSecretMembers), "done");
        EXPECT_TRUE(read_file(out.file("index.ts")) == clear);
        expect_secrets(own);
        expect_no_secrets(other, c.stranger_requests);
    }
}

// The request builder itself, on a table of targets for one task.
TEST(TransferRequest, KeepsWhatWasGivenForItsOwnOrigin) {
    TaskRequest asked;
    asked.url = "https://u:p@a.example:8443/file?x=1";
    asked.method = "POST";
    asked.post_data = "token=s3cret";
    asked.headers = {{"Cookie", "c=1"},
                     {"Authorization", "Bearer t"},
                     {"Accept-Language", "en"},
                     {"Referer", "https://a.example:8443/page?id=7#top"}};
    Task task(asked);
    struct Case {
        const char* target;
        const char* url; // as sent
        const char* referer;
        bool secrets;
    } cases[] = {
        {"https://a.example:8443/other", "https://u:p@a.example:8443/other",
         "https://a.example:8443/page?id=7#top", true},
        {"https://A.EXAMPLE:8443/x", "https://u:p@A.EXAMPLE:8443/x", "https://a.example:8443/page?id=7#top",
         true},
        {"https://u:p@a.example:8443/x", "https://u:p@a.example:8443/x",
         "https://a.example:8443/page?id=7#top", true},
        {"https://a.example/file", "https://a.example/file", "https://a.example:8443/", false},
        {"http://a.example:8443/file", "http://a.example:8443/file", "", false},
        {"https://b.example:8443/file", "https://b.example:8443/file", "https://a.example:8443/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpRequest request = transfer_request(task.context(), c.target);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.method, c.secrets ? "POST" : "GET");
        EXPECT_EQ(request.body, c.secrets ? "token=s3cret" : "");
        std::map<std::string, std::string> headers(request.headers.begin(), request.headers.end());
        EXPECT_EQ(headers.count("Cookie"), c.secrets ? 1u : 0u);
        EXPECT_EQ(headers.count("Authorization"), c.secrets ? 1u : 0u);
        EXPECT_EQ(headers["Accept-Language"], "en");
        EXPECT_EQ(headers["User-Agent"], "TWK");
        EXPECT_EQ(headers["Referer"], c.referer);
    }
}

} // namespace
} // namespace twk
