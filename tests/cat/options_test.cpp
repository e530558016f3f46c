// The command line of vemnet-cat, without running it: what each proxy URL
// becomes, and which command lines are refused.
#include <gtest/gtest.h>

#include "tools/cat/options.h"

using vemcat::Options;
using vemcat::ParseArgs;
using vemcat::ParseProxyUrl;
using VemNetwork::ProxyInfo;

namespace {

ProxyInfo Proxy(const std::string& url) {
    ProxyInfo p;
    std::string error;
    EXPECT_TRUE(ParseProxyUrl(url, &p, &error)) << url << ": " << error;
    return p;
}

std::string ProxyError(const std::string& url) {
    ProxyInfo p;
    std::string error;
    EXPECT_FALSE(ParseProxyUrl(url, &p, &error)) << url << " was accepted";
    return error;
}

bool Parse(std::vector<std::string> args, Options* o, std::string* error) { return ParseArgs(args, o, error); }

std::string ArgsError(std::vector<std::string> args) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseArgs(args, &o, &error)) << "accepted";
    EXPECT_FALSE(error.empty());
    return error;
}

}  // namespace

TEST(ProxyUrl, EachSchemeGivesItsKind) {
    ProxyInfo http = Proxy("http://127.0.0.1:3128");
    EXPECT_EQ(4, http.type);
    EXPECT_EQ(L"127.0.0.1", http.host);
    EXPECT_EQ(3128, http.port);
    EXPECT_TRUE(http.user.empty());
    EXPECT_TRUE(http.password.empty());

    EXPECT_EQ(1, Proxy("socks4a://localhost:1080").type);
    EXPECT_EQ(1, Proxy("SOCKS4://localhost:1080").type);
    EXPECT_EQ(3, Proxy("socks5://localhost:1080").type);
    ProxyInfo system = Proxy("system");
    EXPECT_EQ(5, system.type);
    EXPECT_TRUE(system.host.empty());
    EXPECT_EQ(5, Proxy("SYSTEM").type);
}

TEST(ProxyUrl, CredentialsDomainAndEscapes) {
    ProxyInfo basic = Proxy("http://alice:s3cret@127.0.0.1:8080/");
    EXPECT_EQ(L"alice", basic.user);
    EXPECT_EQ(L"s3cret", basic.password);
    EXPECT_EQ(8080, basic.port);

    // A password may hold ':' and '@' when escaped, and the last '@' ends it.
    ProxyInfo escaped = Proxy("socks5://bob:a%3Ab%40c@127.0.0.1:1080");
    EXPECT_EQ(3, escaped.type);
    EXPECT_EQ(L"bob", escaped.user);
    EXPECT_EQ(L"a:b@c", escaped.password);
    EXPECT_EQ(L"b@d", Proxy("http://u:b@d@127.0.0.1:1").password);

    ProxyInfo userOnly = Proxy("http://carol@127.0.0.1:3128");
    EXPECT_EQ(L"carol", userOnly.user);
    EXPECT_TRUE(userOnly.password.empty());

    ProxyInfo ntlm = Proxy("ntlm://dave:pw@127.0.0.1:3128?domain=CORP");
    EXPECT_EQ(4, ntlm.type);
    EXPECT_EQ(L"dave", ntlm.user);
    EXPECT_EQ(L"pw", ntlm.password);
    EXPECT_EQ(L"CORP", ntlm.domain);
}

TEST(ProxyUrl, TypeParameterSetsTheKindAsGiven) {
    ProxyInfo p = Proxy("http://127.0.0.1:3128?type=9");
    EXPECT_EQ(9, p.type);
    EXPECT_EQ(3128, p.port);
    ProxyInfo both = Proxy("ntlm://u:p@127.0.0.1:3128?domain=D&type=2");
    EXPECT_EQ(2, both.type);
    EXPECT_EQ(L"D", both.domain);
}

TEST(ProxyUrl, RefusesWhatItCannotUse) {
    EXPECT_NE(std::string::npos, ProxyError("ftp://127.0.0.1:21").find("unknown proxy scheme"));
    EXPECT_NE(std::string::npos, ProxyError("127.0.0.1:3128").find("not a URL"));
    EXPECT_NE(std::string::npos, ProxyError("http://127.0.0.1").find("host:port"));
    ProxyError("http://127.0.0.1:");
    ProxyError("http://127.0.0.1:0");
    ProxyError("http://127.0.0.1:65536");
    ProxyError("http://127.0.0.1:12ab");
    ProxyError("http://:3128");
    ProxyError("http://[::1]:3128");
    ProxyError("http://127.0.0.1:3128/path");
    ProxyError("http://@127.0.0.1:3128");
    ProxyError("http://u:%zz@127.0.0.1:3128");
    ProxyError("http://u:%4@127.0.0.1:3128");
    ProxyError("http://127.0.0.1:3128?realm=x");
    ProxyError("http://127.0.0.1:3128?type=x");
    EXPECT_NE(std::string::npos, ProxyError("ntlm://127.0.0.1:3128?domain=D").find("user"));
}

TEST(CommandLine, ClientDefaultsAndForms) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"127.0.0.1", "7000"}, &o, &error)) << error;
    EXPECT_EQ("127.0.0.1", o.host);
    EXPECT_EQ(7000, o.port);
    EXPECT_EQ(10000, o.timeout);
    EXPECT_FALSE(o.timeoutGiven);
    EXPECT_EQ(0, o.wait);
    EXPECT_FALSE(o.hasProxy);
    EXPECT_FALSE(o.http);
    EXPECT_FALSE(o.verbose);

    Options w;
    ASSERT_TRUE(Parse({"-v", "--timeout=2500", "--wait", "300", "--proxy", "socks5://127.0.0.1:1080", "localhost",
                       "80"},
                      &w, &error))
        << error;
    EXPECT_TRUE(w.verbose);
    EXPECT_EQ(2500, w.timeout);
    EXPECT_TRUE(w.timeoutGiven);
    EXPECT_EQ(300, w.wait);
    EXPECT_TRUE(w.hasProxy);
    EXPECT_EQ(3, w.proxy.type);
    EXPECT_EQ("localhost", w.host);

    // "--" lets a host begin with '-'... and options after it are hosts too.
    Options d;
    ASSERT_TRUE(Parse({"--", "-odd", "1"}, &d, &error)) << error;
    EXPECT_EQ("-odd", d.host);
}

TEST(CommandLine, HttpSettings) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--http", "/s", "--verb", "PUT", "--header", "X-A: 1", "--header=X-B: two", "--poll", "50,400",
                       "127.0.0.1", "8080"},
                      &o, &error))
        << error;
    EXPECT_TRUE(o.http);
    EXPECT_EQ("/s", o.url);
    EXPECT_EQ("PUT", o.verb);
    ASSERT_EQ(2u, o.headers.size());
    EXPECT_EQ("X-A: 1", o.headers[0]);
    EXPECT_EQ("X-B: two", o.headers[1]);
    EXPECT_EQ(50, o.pollBase);
    EXPECT_EQ(400, o.pollMax);

    Options d;
    ASSERT_TRUE(Parse({"--http", "/s", "h", "1"}, &d, &error));
    EXPECT_EQ("POST", d.verb);
    EXPECT_EQ(1000, d.pollBase);
    EXPECT_EQ(7000, d.pollMax);
}

TEST(CommandLine, ListenSettings) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--listen", "0"}, &o, &error)) << error;
    EXPECT_TRUE(o.listen);
    EXPECT_EQ(0, o.listenPort);
    EXPECT_EQ("127.0.0.1", o.bindIp);
    Options b;
    ASSERT_TRUE(Parse({"-l", "7000", "--bind", "0.0.0.0"}, &b, &error)) << error;
    EXPECT_EQ(7000, b.listenPort);
    EXPECT_EQ("0.0.0.0", b.bindIp);
}

TEST(CommandLine, RefusesBadUsage) {
    EXPECT_NE(std::string::npos, ArgsError({}).find("HOST and PORT"));
    EXPECT_NE(std::string::npos, ArgsError({"127.0.0.1"}).find("HOST and PORT"));
    EXPECT_NE(std::string::npos, ArgsError({"a", "1", "extra"}).find("too many"));
    EXPECT_NE(std::string::npos, ArgsError({"127.0.0.1", "http"}).find("PORT"));
    ArgsError({"127.0.0.1", "0"});
    ArgsError({"127.0.0.1", "65536"});
    EXPECT_NE(std::string::npos, ArgsError({"--frobnicate", "a", "1"}).find("unknown option"));
    EXPECT_NE(std::string::npos, ArgsError({"a", "1", "--timeout"}).find("needs a value"));
    ArgsError({"--timeout", "0", "a", "1"});
    ArgsError({"--timeout", "-5", "a", "1"});
    ArgsError({"--wait", "x", "a", "1"});
    ArgsError({"--poll", "500", "--http", "/", "a", "1"});
    ArgsError({"--poll", "500,100", "--http", "/", "a", "1"});
    ArgsError({"--proxy", "gopher://h:1", "a", "1"});
    EXPECT_NE(std::string::npos, ArgsError({"--verb", "GET", "a", "1"}).find("--http"));
    ArgsError({"--http", "/", "--header", "no colon", "a", "1"});
    EXPECT_NE(std::string::npos, ArgsError({"--listen", "7000", "a", "1"}).find("HOST PORT"));
    ArgsError({"--listen", "7000", "--proxy", "system"});
    ArgsError({"--listen", "70000"});
    ArgsError({"--listen", "1", "--bind", "localhost"});
}

TEST(CommandLine, HelpNeedsNothingElse) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--help"}, &o, &error));
    EXPECT_TRUE(o.help);
}

#if !defined(_WIN32)
TEST(Text, Utf8ArgumentsBecomeWideCharacters) {
    EXPECT_EQ(L"abc", vemcat::Widen("abc"));
    EXPECT_EQ(std::wstring(L"p\u00e4ss\u20ac"), vemcat::Widen("p\xc3\xa4ss\xe2\x82\xac"));
    EXPECT_EQ(std::wstring(1, wchar_t(0x1F600)), vemcat::Widen("\xf0\x9f\x98\x80"));
    // Broken sequences do not swallow the bytes after them.
    EXPECT_EQ(std::wstring(L"\ufffdA"), vemcat::Widen("\xc3" "A"));
    EXPECT_EQ(std::wstring(L"x\ufffd\ufffd"), vemcat::Widen("x\xe2\x82"));
}
#endif
