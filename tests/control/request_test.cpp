// The request reader and the access rules, case by case.
#include "control/request.h"

#include <gtest/gtest.h>

namespace twk {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

ControlRequest request_with(std::string_view head) { return parse_request_head(head); }

TEST(RequestHead, SplitsTheRequestLineAndHeaders) {
    ControlRequest r =
        request_with("POST  /start?b=x HTTP/1.1\r\nHost: localhost:18080\r\nX-Empty:\r\n"
                     "no colon line\r\n  Content-Type :  application/json \r\nhost: 127.0.0.1");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/start?b=x");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(*r.header("host"), "127.0.0.1") << "a repeated name keeps the last value";
    EXPECT_EQ(*r.header("x-empty"), "");
    EXPECT_EQ(r.header("no colon line"), nullptr);
    EXPECT_EQ(r.headers.size(), 3u);
}

TEST(RequestHead, FindsTheEndOfTheHead) {
    EXPECT_EQ(request_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(request_head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
    EXPECT_EQ(request_head_end("GET / HTTP/1.1\n\n"), 0u) << "only CRLF CRLF ends a head";
}

TEST(RequestHead, QueryParameters) {
    struct Case {
        const char* target;
        const char* name;
        const char* value;
    } cases[] = {
        {"/ws?token=abc&b=chrome", "token", "abc"},
        {"/ws?token=abc&b=chrome", "b", "chrome"},
        {"/ws?b&b=chrome", "b", ""},
        {"/ws?tokens=1&token=2", "token", "2"},
        {"/ws?token=a%20b", "token", "a%20b"},
        {"/ws", "token", ""},
        {"/ws?x=1", "token", ""},
        {"/ws?token=1=2", "token", "1=2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(query_parameter(c.target, c.name), c.value) << c.target << " " << c.name;
    EXPECT_EQ(request_path("/start?x=1?y"), "/start");
}

TEST(HostRule, OnlyLoopbackNamesPass) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"localhost", true},
        {"LocalHost:18080", true},
        {"127.0.0.1", true},
        {"127.0.0.5:8080", true},
        {"127.255.255.255", true},
        {"[::1]", true},
        {"[::1]:18080", true},
        // Names an attacker's DNS can point at 127.0.0.1 (rebinding):
        {"127.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.", false},
        // Not four decimal numbers 0-255:
        {"127.0.0", false},
        {"127.0.0.1.5", false},
        {"127.0.0.256", false},
        {"0127.0.0.1", false},
        {"127.0.0.01", false},
        {"127.0.0.0x1", false},
        {"127..0.1", false},
        {"128.0.0.1", false},
        {"[::2]", false},
        {"[::ffff:127.0.0.1]", false},
        {"example.com", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ControlRequest r = request_with(std::string("GET / HTTP/1.1\r\nHost: ") + c.host);
        EXPECT_EQ(check_host(r), c.allowed ? HostCheck::kAllowed : HostCheck::kForbidden) << c.host;
    }
}

TEST(HostRule, OnlyHttp10MayLeaveHostOut) {
    EXPECT_EQ(check_host(request_with("GET / HTTP/1.0")), HostCheck::kAllowed);
    EXPECT_EQ(check_host(request_with("GET / http/1.0")), HostCheck::kAllowed);
    EXPECT_EQ(check_host(request_with("GET / HTTP/1.1")), HostCheck::kMissingHost);
    EXPECT_EQ(check_host(request_with("GET /")), HostCheck::kMissingHost);
}

#define KEY "fedcba9876543210fedcba9876543210fedcba9876543210fedcba98765432"

TEST(AccessRule, OriginsAndTokens) {
    struct Case {
        const char* headers; // after the request line
        const char* target;
        bool allowed;
        ExtensionKind extension;
        bool proven = false; // the request carried a proof the server took
    } cases[] = {
        // An extension's Origin alone is what any local process can send: it needs a proof or a
        // secret.
        {"Origin: chrome-extension://abcdef", "/start", false, kChromeExtension},
        {"Origin: Moz-Extension://1234", "/start", false, kMozExtension},
        {"Origin: safari-web-extension://x", "/start", false, kSafariExtension},
        {"Origin: chrome-extension://abcdef", "/start", true, kChromeExtension, true},
        {"Origin: Moz-Extension://1234", "/ws", true, kMozExtension, true},
        {"Origin: chrome-extension://abcdef\r\nAuthorization: Bearer " KEY, "/start", true, kChromeExtension},
        {"Origin: chrome-extension://abcdef", "/ws?token=" KEY, true, kChromeExtension},
        {"Origin: chrome-extension://abcdef\r\nAuthorization: Bearer " KEY "0", "/start", false,
         kChromeExtension},
        {"Authorization: Bearer " KEY, "/start", true, kNoExtension},
        // Loopback pages pass when the server itself served them: same port as the Host.
        {"Origin: http://127.0.0.1:18080", "/start", true, kNoExtension},
        {"Origin: http://[::1]:18080/", "/start", true, kNoExtension},
        {"Origin: http://localhost", "/start", false, kNoExtension},
        {"Origin: http://localhost:8000", "/start", false, kNoExtension},
        {"Origin: http://127.0.0.1:018080x", "/start", false, kNoExtension},
        {"Origin: https://127.0.0.1:18080", "/start", false, kNoExtension},
        {"Origin: https://[::1]:8443/", "/start", false, kNoExtension},
        {"Origin: https://example.com", "/start", false, kNoExtension},
        {"Origin: http://127.attacker.example", "/start", false, kNoExtension},
        {"Origin: http://127.0.0.1@evil.example", "/start", false, kNoExtension},
        {"Origin: null", "/start", false, kNoExtension},
        {"Origin: file://", "/start", false, kNoExtension},
        {"", "/start", false, kNoExtension},
        // The token opens the door for any caller:
        {"Origin: https://example.com\r\nAuthorization: Bearer 0123456789abcdef0123456789abcdef", "/start",
         true, kNoExtension},
        {"Authorization: bEaReR    0123456789abcdef0123456789abcdef  ", "/start", true, kNoExtension},
        {"Authorization: Bearer 0123456789abcdef0123456789abcdeF", "/start", false, kNoExtension},
        {"Authorization: Bearer 0123456789abcdef0123456789abcde", "/start", false, kNoExtension},
        {"Authorization: Basic 0123456789abcdef0123456789abcdef", "/start", false, kNoExtension},
        {"Authorization: Bearer", "/start?token=0123456789abcdef0123456789abcdef", true, kNoExtension},
        {"Origin: https://example.com", "/ws?b=chrome&token=0123456789abcdef0123456789abcdef", true,
         kNoExtension},
        {"Origin: https://example.com", "/ws?token=0123456789abcdef", false, kNoExtension},
    };
    for (const Case& c : cases) {
        std::string head =
            std::string("POST ") + c.target + " HTTP/1.1\r\nHost: localhost:18080\r\n" + c.headers;
        AccessDecision d = decide_access(request_with(head), kToken, KEY, c.proven);
        EXPECT_EQ(d.allowed, c.allowed) << c.headers << " " << c.target;
        EXPECT_EQ(d.extension, c.extension) << c.headers;
    }
}

TEST(AccessRule, AnEmptyServerTokenMatchesNothing) {
    EXPECT_FALSE(decide_access(request_with("GET /ws?token= HTTP/1.1"), "").allowed);
    EXPECT_FALSE(decide_access(request_with("GET /ws HTTP/1.1"), "").allowed);
    EXPECT_FALSE(
        decide_access(request_with("GET /ws?token= HTTP/1.1\r\nOrigin: chrome-extension://a"), "", "")
            .allowed);
}

TEST(AccessRule, TheProofComesAsAHeaderOrInTheQuery) {
    struct Case {
        const char* head;
        bool found;
        const char* nonce;
        const char* proof;
    } cases[] = {
        {"GET /ws HTTP/1.1\r\nX-Tarnwick-Proof: abc.def", true, "abc", "def"},
        {"GET /ws?b=chrome&proof=abc.def HTTP/1.1", true, "abc", "def"},
        {"GET /ws?proof=query.one HTTP/1.1\r\nx-tarnwick-proof: header.wins", true, "header", "wins"},
        {"GET /ws?proof=nodot HTTP/1.1", false, "", ""},
        {"GET /ws HTTP/1.1", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string nonce;
        std::string proof;
        EXPECT_EQ(presented_proof(request_with(c.head), nonce, proof), c.found) << c.head;
        if (!c.found) continue;
        EXPECT_EQ(nonce, c.nonce) << c.head;
        EXPECT_EQ(proof, c.proof) << c.head;
    }
}

TEST(AccessRule, TokensCompareWhole) {
    EXPECT_TRUE(tokens_equal("abc", "abc"));
    EXPECT_FALSE(tokens_equal("abc", "abd"));
    EXPECT_FALSE(tokens_equal("abc", "ab"));
    EXPECT_FALSE(tokens_equal("", "a"));
    EXPECT_TRUE(tokens_equal("", ""));
}

TEST(BrowserTags, LowerCaseLettersOneToTwelve) {
    for (const char* good : {"chrome", "edge", "firefox", "a", "abcdefghijkl"})
        EXPECT_TRUE(valid_browser_tag(good)) << good;
    for (const char* bad : {"", "Chrome", "chr0me", "abcdefghijklm", "edge-1", "fire fox"})
        EXPECT_FALSE(valid_browser_tag(bad)) << bad;
}

TEST(BindAddress, OnlyLoopbackLiterals) {
    EXPECT_EQ(control_bind_address(""), "127.0.0.1");
    EXPECT_EQ(control_bind_address("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(control_bind_address("127.evil.example"), "127.0.0.1");
    EXPECT_EQ(control_bind_address("0.0.0.0"), "127.0.0.1");
    EXPECT_EQ(control_bind_address("localhost"), "127.0.0.1");
}

} // namespace
} // namespace twk
