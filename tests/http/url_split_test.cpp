// The URL splitter, and how the connection and the session record use it.
#include <gtest/gtest.h>

#include <string>

#include "http/http_net_conn.h"
#include "http/http_net_context.h"
#include "http/url_parts.h"

using VemNetwork::HttpNetConn;
using VemNetwork::HttpNetContext;
using VemNetwork::SplitUrl;
using VemNetwork::UrlParts;

TEST(SplitUrl, FullHttpUrlWithQueryAndFragment) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"http://example.test:8080/a/b.cgi?x=1&y=2#frag", p));
    EXPECT_EQ(L"http", p.scheme);
    EXPECT_EQ(2, p.schemeIndex);
    EXPECT_EQ(L"example.test", p.host);
    EXPECT_EQ(8080, p.port);
    EXPECT_EQ(L"/a/b.cgi", p.path);
    EXPECT_EQ(L"?x=1&y=2#frag", p.extra);
    EXPECT_TRUE(p.user.empty());
    EXPECT_TRUE(p.password.empty());
}

TEST(SplitUrl, SchemeIsMatchedWithoutCaseAndGivesItsDefaultPort) {
    struct Case {
        const wchar_t* url;
        int index;
        int port;
    } cases[] = {
        {L"FTP://h/x", 0, 21},     {L"Gopher://h/x", 1, 70}, {L"hTTp://h/x", 2, 80},
        {L"HTTPS://h/x", 3, 443},  {L"socks://h/x", 7, 1080}, {L"news://h/x", 5, 0},
        {L"whatever://h/x", -1, 0},
    };
    for (const Case& c : cases) {
        UrlParts p;
        ASSERT_TRUE(SplitUrl(c.url, p)) << std::string(c.url, c.url + wcslen(c.url));
        EXPECT_EQ(c.index, p.schemeIndex);
        EXPECT_EQ(c.port, p.port);
        EXPECT_EQ(L"h", p.host);
        EXPECT_EQ(L"/x", p.path);
    }
}

TEST(SplitUrl, UserAndPassword) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"https://alice:s3cret@host.test/p", p));
    EXPECT_EQ(L"alice", p.user);
    EXPECT_EQ(L"s3cret", p.password);
    EXPECT_EQ(L"host.test", p.host);
    EXPECT_EQ(443, p.port);
    EXPECT_EQ(L"/p", p.path);

    ASSERT_TRUE(SplitUrl(L"mailto:bob@mail.test", p));
    EXPECT_EQ(6, p.schemeIndex);
    EXPECT_EQ(L"bob", p.user);
    EXPECT_EQ(L"mail.test", p.host);
    EXPECT_EQ(0, p.port);
}

TEST(SplitUrl, HostColonPortPathWithoutSchemeSplitsAtOnce) {
    // The host name is taken for an unknown scheme; the path is still found.
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"myhost:8080/poll/here?q", p));
    EXPECT_EQ(-1, p.schemeIndex);
    EXPECT_EQ(L"myhost", p.scheme);
    EXPECT_EQ(L"/poll/here", p.path);
    EXPECT_EQ(L"?q", p.extra);
}

TEST(SplitUrl, FailsWithoutColonOrWhenSlashOrQuestionMarkComesFirst) {
    UrlParts p;
    EXPECT_FALSE(SplitUrl(L"host.test/path", p));
    EXPECT_EQ(-1, p.schemeIndex);
    EXPECT_FALSE(SplitUrl(L"host.test", p));
    EXPECT_EQ(-1, p.schemeIndex);
    EXPECT_FALSE(SplitUrl(L"/a:b", p));
    EXPECT_FALSE(SplitUrl(L"a?b:c", p));
    EXPECT_FALSE(SplitUrl(L"", p));
    EXPECT_EQ(-1, p.schemeIndex);
}

TEST(SplitUrl, SingleSlashStartsThePathAtOnce) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"http:/only/path?z", p));
    EXPECT_TRUE(p.host.empty());
    EXPECT_EQ(80, p.port);
    EXPECT_EQ(L"/only/path", p.path);
    EXPECT_EQ(L"?z", p.extra);
}

TEST(SplitUrl, FileUrlPathRunsToTheEnd) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"file:///C:/dir/file.txt?not-a-query", p));
    EXPECT_EQ(4, p.schemeIndex);
    EXPECT_EQ(0, p.port);
    EXPECT_TRUE(p.host.empty());
    EXPECT_EQ(L"/C:/dir/file.txt?not-a-query", p.path);
    EXPECT_TRUE(p.extra.empty());
}

TEST(SplitUrl, QueryWithoutPath) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"http://h:81?a=b", p));
    EXPECT_EQ(81, p.port);
    EXPECT_TRUE(p.path.empty());
    EXPECT_EQ(L"?a=b", p.extra);
}

TEST(SplitUrl, BadPortFailsButKeepsTheRecognisedScheme) {
    UrlParts p;
    EXPECT_FALSE(SplitUrl(L"http://h:8o/x", p));
    EXPECT_EQ(2, p.schemeIndex);
    EXPECT_FALSE(SplitUrl(L"http://h:/x", p));
    EXPECT_FALSE(SplitUrl(L"http://h:65536/x", p));
    EXPECT_TRUE(SplitUrl(L"http://h:65535/x", p));
    EXPECT_EQ(65535, p.port);
}

TEST(SplitUrl, PartsAtTheirLimitPassAndLongerOnesFail) {
    UrlParts p;
    std::wstring host(256, L'h');
    EXPECT_TRUE(SplitUrl(L"http://" + host + L"/x", p));
    EXPECT_EQ(host, p.host);
    EXPECT_FALSE(SplitUrl(L"http://" + host + L"h/x", p));

    std::wstring path = L"/" + std::wstring(2047, L'p');
    EXPECT_TRUE(SplitUrl(L"http://h" + path, p));
    EXPECT_EQ(path, p.path);
    EXPECT_FALSE(SplitUrl(L"http://h" + path + L"p", p));

    EXPECT_FALSE(SplitUrl(L"http://h/x?" + std::wstring(2048, L'q'), p));
    EXPECT_FALSE(SplitUrl(L"http://" + std::wstring(129, L'u') + L"@h/x", p));
    EXPECT_FALSE(SplitUrl(L"http://u:" + std::wstring(129, L'w') + L"@h/x", p));

    std::wstring scheme(32, L's');
    EXPECT_TRUE(SplitUrl(scheme + L"://h/x", p));
    EXPECT_FALSE(SplitUrl(scheme + L"s://h/x", p));
}

TEST(SplitUrl, EverySplitStartsFromEmptyFields) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(L"http://u:w@h:99/old?q", p));
    ASSERT_TRUE(SplitUrl(L"http://other/new", p));
    EXPECT_TRUE(p.user.empty());
    EXPECT_TRUE(p.password.empty());
    EXPECT_TRUE(p.extra.empty());
    EXPECT_EQ(80, p.port);
    EXPECT_EQ(L"/new", p.path);
}

TEST(ContextUrl, DefaultsBeforeAnySplit) {
    HttpNetContext c;
    EXPECT_EQ(L"http", c.url.scheme);
    EXPECT_EQ(2, c.url.schemeIndex);
    EXPECT_EQ(80, c.url.port);
    EXPECT_TRUE(c.url.path.empty());
}

TEST(ContextUrl, QueryIsKeptApartFromThePath) {
    HttpNetContext c;
    EXPECT_TRUE(c.SetUrl(L"http://127.0.0.1:9/t/q/page?session=1&x=2"));
    EXPECT_EQ(L"/t/q/page", c.url.path);
    EXPECT_EQ(L"?session=1&x=2", c.url.extra);
}

TEST(ContextUrl, HostAndPathWithoutSchemeIsRetriedWithHttpPrefix) {
    HttpNetContext c;
    EXPECT_TRUE(c.SetUrl(L"server.test/poll/x"));
    EXPECT_EQ(2, c.url.schemeIndex);
    EXPECT_EQ(L"server.test", c.url.host);
    EXPECT_EQ(L"/poll/x", c.url.path);
}

TEST(ContextUrl, EmptyUrlIsTheSplitOfHttpPrefix) {
    HttpNetContext c;
    EXPECT_TRUE(c.SetUrl(L""));
    EXPECT_EQ(2, c.url.schemeIndex);
    EXPECT_TRUE(c.url.host.empty());
    EXPECT_TRUE(c.url.path.empty());
    EXPECT_EQ(80, c.url.port);
}

TEST(ContextUrl, RecognisedSchemeThatFailsIsNotRetried) {
    HttpNetContext c;
    EXPECT_FALSE(c.SetUrl(L"http://h:bad/x"));
    EXPECT_EQ(2, c.url.schemeIndex);
    EXPECT_TRUE(c.url.path.empty());
}

TEST(ConnUrl, TextWithoutSchemeIsStoredUnchanged) {
    HttpNetConn conn;
    EXPECT_TRUE(conn.SetUrl(L"server.test/poll"));
    EXPECT_EQ(L"server.test/poll", conn.Url());
}

TEST(ConnUrl, RecognisedSchemeIsStoredEvenWhenItFailsToSplit) {
    HttpNetConn conn;
    EXPECT_TRUE(conn.SetUrl(L"http://h:bad/x"));
    EXPECT_EQ(L"http://h:bad/x", conn.Url());
}

TEST(ConnUrl, UnsplittableTextIsRefusedAndTheOldUrlStays) {
    HttpNetConn conn;
    ASSERT_TRUE(conn.SetUrl(L"http://good/path"));
    // Fails as it is ('/' before any ':') and with "http://" in front (host
    // longer than 256 characters).
    EXPECT_FALSE(conn.SetUrl(std::wstring(300, L'a') + L"/p"));
    EXPECT_EQ(L"http://good/path", conn.Url());
}
