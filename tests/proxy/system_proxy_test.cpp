#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "conn/route/failed_proxies.h"
#include "conn/route/proxy_bypass.h"
#include "conn/route/system_proxy.h"
#include "platform/platform.h"

using VemNetwork::FailedProxies;
using VemNetwork::ParseProxyAnswer;
using VemNetwork::ParseProxyList;
using VemNetwork::ProxyInfo;

namespace {

struct Entry {
    int type;
    std::wstring host;
    int port;
};

std::vector<Entry> Parse(const std::wstring& list) {
    std::vector<Entry> out;
    for (const ProxyInfo& p : ParseProxyList(list)) {
        EXPECT_TRUE(p.user.empty() && p.password.empty() && p.domain.empty());
        out.push_back({p.type, p.host, p.port});
    }
    return out;
}

void ExpectEntries(const std::wstring& list, const std::vector<Entry>& expected) {
    const std::vector<Entry> got = Parse(list);
    ASSERT_EQ(got.size(), expected.size()) << std::string(list.begin(), list.end());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].host, expected[i].host) << i;
        EXPECT_EQ(got[i].port, expected[i].port) << i;
    }
}

void ExpectAnswer(const std::wstring& answer, const std::vector<Entry>& expected) {
    std::vector<Entry> got;
    for (const ProxyInfo& p : ParseProxyAnswer(answer)) got.push_back({p.type, p.host, p.port});
    ASSERT_EQ(got.size(), expected.size()) << std::string(answer.begin(), answer.end());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].host, expected[i].host) << i;
        EXPECT_EQ(got[i].port, expected[i].port) << i;
    }
}

}  // namespace

TEST(ParseProxyAnswer, KindsInOrderWithDirect) {
    ExpectAnswer(L"PROXY a:3128; SOCKS5 b:1080; SOCKS c:1; DIRECT",
                 {{4, L"a", 3128}, {3, L"b", 1080}, {1, L"c", 1}, {5, L"", 0}});
    ExpectAnswer(L" http h:8 ;socks4  d ;proxy e;; direct", {{4, L"h", 8}, {1, L"d", 1080}, {4, L"e", 80}, {5, L"", 0}});
}

TEST(ParseProxyAnswer, EntriesWeCannotUseAreLeftOut) {
    ExpectAnswer(L"HTTPS s:443; PROXY :80; PROXY x:99999; SOCKS5 y:1z; PROXY; PROXY ok:1",
                 {{4, L"ok", 1}});
}

TEST(FailedProxies, FailedGoLastForFiveMinutes) {
    FailedProxies failed;
    ProxyInfo a, b, c;
    a.host = L"a";
    b.host = L"b";
    c.host = L"c";
    a.port = b.port = c.port = 1;
    const uint64_t t = 1000;
    failed.Mark(a, t);
    std::list<ProxyInfo> list = {a, b, c};
    failed.Reorder(&list, t + FailedProxies::kPenaltyMicros - 1);
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(L"b", list.front().host);
    EXPECT_EQ(L"a", list.back().host);
    failed.Reorder(&list, t + FailedProxies::kPenaltyMicros);
    failed.Mark(c, t + FailedProxies::kPenaltyMicros);
    list = {a, b, c};
    failed.Reorder(&list, t + FailedProxies::kPenaltyMicros + 1);
    EXPECT_EQ(L"a", list.front().host);
    EXPECT_EQ(L"c", list.back().host);
}

TEST(ParseProxyList, KeyedEntriesInOrder) {
    ExpectEntries(L"http=10.0.0.1:8080 socks=10.0.0.2:1080",
                  {{4, L"10.0.0.1", 8080}, {1, L"10.0.0.2", 1080}});
    // Any key but "socks" (in any letter case) is an HTTP proxy.
    ExpectEntries(L"SoCkS=h1:1 https=h2:2 ftp=h3:3", {{1, L"h1", 1}, {4, L"h2", 2}, {4, L"h3", 3}});
}

TEST(ParseProxyList, PlainHostAndPort) {
    ExpectEntries(L"127.0.0.1:3128", {{4, L"127.0.0.1", 3128}});
    ExpectEntries(L"", {});
    ExpectEntries(L"    ", {});
}

TEST(ParseProxyList, RunsOfSpacesSeparate) {
    ExpectEntries(L"  a:1    b:2  ", {{4, L"a", 1}, {4, L"b", 2}});
}

TEST(ParseProxyList, KeyWithoutProxyIsSkipped) {
    ExpectEntries(L"http= socks=h:5 socks=", {{1, L"h", 5}});
}

TEST(ParseProxyList, ShortHostAfterLongKeyIsKept) {
    // "h:1" after a five-letter key is shorter than the key: still an entry.
    ExpectEntries(L"https=h:1", {{4, L"h", 1}});
    ExpectEntries(L"socks=h:9", {{1, L"h", 9}});
}

TEST(ParseProxyList, MissingPortTakesThePreviousOne) {
    ExpectEntries(L"a: b:7 c:", {{4, L"a", 0}, {4, L"b", 7}, {4, L"c", 7}});
}

TEST(ParseProxyList, OddTokens) {
    // Without a ':' the whole token is read as the port, and there is no host.
    ExpectEntries(L"http=proxyhost", {{4, L"", 0}});
    ExpectEntries(L"8080", {{4, L"", 8080}});
    // The port is the leading number; trailing text is ignored.
    ExpectEntries(L"h:8080/", {{4, L"h", 8080}});
    ExpectEntries(L"h:99999999999", {{4, L"h", 2147483647}});
    // Tabs around the host are trimmed.
    ExpectEntries(L"\th\t:81", {{4, L"h", 81}});
}

#if !defined(_WIN32)
// On Windows the setting comes from WinInet, not the environment.
// The environment reader of this platform, through the candidates list.
class EnvProxy : public ::testing::Test {
protected:
    const std::vector<const char*> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    void SetUp() override {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved.push_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string()));
            unsetenv(n);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < names.size(); ++i) {
            if (saved[i].first) setenv(names[i], saved[i].second.c_str(), 1);
            else unsetenv(names[i]);
        }
    }
    // The entries as "kind=host:port", kind http, socks (4a) or socks5.
    std::wstring List() {
        plat::ProxySetting setting;
        if (!plat::SystemProxySetting(&setting)) return L"<none>";
        std::wstring list;
        for (const plat::ProxyEntry& e : setting.entries) {
            if (!list.empty()) list += L' ';
            list += e.type == 4 ? L"http=" : e.type == 3 ? L"socks5=" : e.type == 1 ? L"socks=" : L"?=";
            list += e.host + L":" + std::to_wstring(e.port);
        }
        return list;
    }
    std::vector<std::pair<bool, std::string>> saved;
};

TEST_F(EnvProxy, NothingSet) {
    EXPECT_EQ(List(), L"<none>");
    EXPECT_TRUE(VemNetwork::SystemProxyCandidates(L"example.com").empty());
    setenv("http_proxy", "", 1);
    EXPECT_EQ(List(), L"<none>");
}

TEST_F(EnvProxy, HttpProxyUrlForms) {
    setenv("http_proxy", "http://user:p%40ss@127.0.0.1:3128/", 1);
    EXPECT_EQ(List(), L"http=127.0.0.1:3128");
    // The URL's credentials go with the candidate, decoded.
    const std::list<ProxyInfo> c = VemNetwork::SystemProxyCandidates(L"example.com");
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(L"user", c.front().user);
    EXPECT_EQ(L"p@ss", c.front().password);
    setenv("http_proxy", "localhost", 1);
    EXPECT_EQ(List(), L"http=localhost:80");
    setenv("http_proxy", " HTTP://127.0.0.1:8080 ", 1);
    EXPECT_EQ(List(), L"http=127.0.0.1:8080");
}

TEST_F(EnvProxy, LowerCaseWinsAndUpperCaseServes) {
    setenv("HTTP_PROXY", "http://127.0.0.2:2", 1);
    EXPECT_EQ(List(), L"http=127.0.0.2:2");
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    EXPECT_EQ(List(), L"http=127.0.0.1:1");
}

TEST_F(EnvProxy, HttpsAndAllProxy) {
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);   // the same: not repeated
    setenv("all_proxy", "socks5h://127.0.0.1", 1);
    EXPECT_EQ(List(), L"http=127.0.0.1:3128 socks5=127.0.0.1:1080");

    setenv("HTTPS_PROXY", "127.0.0.3:8443", 1);
    EXPECT_EQ(List(), L"http=127.0.0.1:3128 http=127.0.0.3:8443 socks5=127.0.0.1:1080");

    // The whole road: the entries as candidates.
    const std::list<ProxyInfo> c = VemNetwork::SystemProxyCandidates(L"example.com");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.back().type, 3);
    EXPECT_EQ(c.back().host, L"127.0.0.1");
    EXPECT_EQ(c.back().port, 1080);
    EXPECT_EQ(c.front().type, 4);
    EXPECT_EQ(c.front().port, 3128);
}

TEST_F(EnvProxy, SocksSchemes) {
    for (const char* scheme : {"socks", "socks4", "socks4a"}) {
        setenv("ALL_PROXY", (std::string(scheme) + "://u:p@localhost:9050/x").c_str(), 1);
        EXPECT_EQ(List(), L"socks=localhost:9050") << scheme;
    }
    for (const char* scheme : {"socks5", "socks5h", "SOCKS5"}) {
        setenv("ALL_PROXY", (std::string(scheme) + "://u:p@localhost:9050/x").c_str(), 1);
        EXPECT_EQ(List(), L"socks5=localhost:9050") << scheme;
    }
    // A SOCKS URL in http_proxy is a SOCKS proxy too.
    setenv("http_proxy", "socks4://127.0.0.1:1081", 1);
    unsetenv("ALL_PROXY");
    EXPECT_EQ(List(), L"socks=127.0.0.1:1081");
}

TEST_F(EnvProxy, NoProxyTargetsGetNoCandidates) {
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    setenv("no_proxy", "localhost,.corp.example,10.1.2.3", 1);
    for (const wchar_t* direct : {L"localhost", L"a.corp.example", L"corp.example", L"10.1.2.3"})
        EXPECT_TRUE(VemNetwork::SystemProxyCandidates(direct).empty()) << direct;
    EXPECT_EQ(1u, VemNetwork::SystemProxyCandidates(L"example.org").size());
    unsetenv("no_proxy");
    setenv("NO_PROXY", "*", 1);
    EXPECT_TRUE(VemNetwork::SystemProxyCandidates(L"example.org").empty());
}

TEST_F(EnvProxy, UnusableValuesAreLeftOut) {
    const char* bad[] = {"https://127.0.0.1:443",   // TLS to the proxy
                         "ftp://127.0.0.1:21",      "http://[::1]:3128",
                         "http://127.0.0.1:0",      "http://127.0.0.1:70000",
                         "http://127.0.0.1:80x",    "http://127.0.0.1:",
                         "http://",                 "http://a=b:1"};
    for (const char* v : bad) {
        setenv("http_proxy", v, 1);
        EXPECT_EQ(List(), L"<none>") << v;
    }
    unsetenv("http_proxy");
    // all_proxy speaks for SOCKS only here.
    setenv("all_proxy", "http://127.0.0.1:3128", 1);
    EXPECT_EQ(List(), L"<none>");
    setenv("all_proxy", "127.0.0.1:1080", 1);
    EXPECT_EQ(List(), L"<none>");
}
#endif

TEST(BypassesProxy, EntryForms) {
    using VemNetwork::BypassesProxy;
    const std::wstring list = L"<local>; *.Intra.example ;10.0.*, .corp.test host.test:8080";
    for (const wchar_t* host : {L"printer", L"web.intra.example", L"10.0.3.4", L"corp.test", L"x.corp.test",
                                L"HOST.test"})
        EXPECT_TRUE(BypassesProxy(host, list)) << host;
    for (const wchar_t* host : {L"intra.example", L"10.1.0.1", L"notcorp.test", L"example.com", L""})
        EXPECT_FALSE(BypassesProxy(host, list)) << host;
    EXPECT_TRUE(BypassesProxy(L"anything.org", L"*"));
    EXPECT_FALSE(BypassesProxy(L"anything.org", L""));
    // An IPv4 block takes addresses written as such, not names.
    const std::wstring blocks = L"127.0.0.0/8,192.168.4.0/22, 10.9.9.9/32";
    for (const wchar_t* host : {L"127.0.0.1", L"127.255.1.2", L"192.168.7.255", L"10.9.9.9"})
        EXPECT_TRUE(BypassesProxy(host, blocks)) << host;
    for (const wchar_t* host : {L"128.0.0.1", L"192.168.8.0", L"10.9.9.8", L"localhost", L"127.0.0"})
        EXPECT_FALSE(BypassesProxy(host, blocks)) << host;
    // "host:port" is for that port only.
    EXPECT_TRUE(BypassesProxy(L"host.test", list, 8080));
    EXPECT_FALSE(BypassesProxy(L"host.test", list, 80));
    EXPECT_TRUE(BypassesProxy(L"x.corp.test", list, 80));
}

#if defined(_WIN32)
// The setting where the Internet Options dialog writes it, for the test's
// duration; the earlier values come back afterwards.
class DialogProxySetting {
public:
    DialogProxySetting(const wchar_t* server, const wchar_t* bypass) {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        Save(L"ProxyEnable", &enable_);
        Save(L"ProxyServer", &server_);
        Save(L"ProxyOverride", &bypass_);
        const DWORD one = 1;
        RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        SetText(L"ProxyServer", server);
        SetText(L"ProxyOverride", bypass);
    }
    ~DialogProxySetting() {
        Restore(L"ProxyEnable", enable_);
        Restore(L"ProxyServer", server_);
        Restore(L"ProxyOverride", bypass_);
        RegCloseKey(key_);
    }

private:
    struct Saved {
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> bytes;
    };
    void Save(const wchar_t* name, Saved* saved) {
        DWORD size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &saved->type, nullptr, &size) != ERROR_SUCCESS) return;
        saved->bytes.resize(size);
        saved->present = RegQueryValueExW(key_, name, nullptr, &saved->type, saved->bytes.data(), &size) ==
                         ERROR_SUCCESS;
    }
    void Restore(const wchar_t* name, const Saved& saved) {
        if (!saved.present) {
            RegDeleteValueW(key_, name);
            return;
        }
        RegSetValueExW(key_, name, 0, saved.type, saved.bytes.data(), DWORD(saved.bytes.size()));
    }
    void SetText(const wchar_t* name, const wchar_t* text) {
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       DWORD((wcslen(text) + 1) * sizeof(wchar_t)));
    }
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    HKEY key_ = nullptr;
    Saved enable_, server_, bypass_;
};

TEST(WinInetProxy, BypassListOfTheDialogSendsTargetsDirect) {
    DialogProxySetting setting(L"http=127.0.0.1:3128", L"<local>;*.intra.example");
    for (const wchar_t* direct : {L"printer", L"web.intra.example"})
        EXPECT_TRUE(VemNetwork::SystemProxyCandidates(direct).empty()) << direct;
    const std::list<ProxyInfo> c = VemNetwork::SystemProxyCandidates(L"example.org");
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(4, c.front().type);
    EXPECT_EQ(L"127.0.0.1", c.front().host);
    EXPECT_EQ(3128, c.front().port);
}
#endif
