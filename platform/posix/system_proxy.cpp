// The proxy setting of a POSIX desktop lives in the environment, in the URL
// form curl and most tools read ("http://user:pass@host:port/"):
//
//   http_proxy / HTTP_PROXY     -> HTTP CONNECT proxy (port 80 when absent)
//   https_proxy / HTTPS_PROXY   -> HTTP CONNECT proxy (CONNECT works for both)
//   all_proxy / ALL_PROXY with a SOCKS scheme -> SOCKS proxy (port 1080)
//   no_proxy / NO_PROXY         -> hosts reached directly
//
// The scheme gives the kind: socks5 and socks5h a SOCKS5 proxy, socks,
// socks4 and socks4a a SOCKS4a one, http an HTTP one. "user:password@"
// gives the credentials, percent-decoded as curl decodes them. The lower-case name
// wins when both are set. A value we cannot use (a scheme we do not speak,
// an IPv6 literal, a bad port) is left out rather than guessed at; an entry
// equal to an earlier one is not repeated.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vemnet/netconn.h"

namespace plat {

namespace {

enum class Kind { Http, Socks };

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

std::string Variable(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (!v || !*v) v = std::getenv(upper);
    return v ? std::string(v) : std::string();
}

// The proxy kind a URL scheme names; 0 for one we do not speak.
int SchemeType(const std::string& scheme) {
    if (scheme == "socks5" || scheme == "socks5h") return VemNetwork::PROXY_SOCKS5;
    if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a") return VemNetwork::PROXY_SOCKS4;
    if (scheme == "http") return VemNetwork::PROXY_HTTP;
    return 0;   // https (TLS to the proxy) and the rest
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%40" -> "@"; a "%" not followed by two hex digits stays as it is.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "[scheme://][user[:pass]@]host[:port][/path]" -> entry. The scheme may
// override the kind the variable stands for (http_proxy=socks5://...).
bool ProxyEntryOf(const std::string& value, Kind kind, ProxyEntry* entry) {
    std::string rest = value;
    // Surrounding blanks are common in hand-written shell profiles.
    const size_t b = rest.find_first_not_of(" \t");
    const size_t e = rest.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    rest = rest.substr(b, e - b + 1);

    int type = VemNetwork::PROXY_HTTP;
    const size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        type = SchemeType(Lower(rest.substr(0, sep)));
        rest.erase(0, sep + 3);
        if (type == 0) return false;
        // all_proxy names SOCKS proxies only here.
        if (kind == Kind::Socks && type == VemNetwork::PROXY_HTTP) return false;
    } else if (kind == Kind::Socks) {
        return false;       // all_proxy without a scheme says nothing of SOCKS
    }

    const size_t slash = rest.find_first_of("/?#");
    if (slash != std::string::npos) rest.erase(slash);
    const size_t at = rest.rfind('@');
    std::string user, password;
    if (at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        const size_t colon = credentials.find(':');
        user = PercentDecoded(credentials.substr(0, colon));
        if (colon != std::string::npos) password = PercentDecoded(credentials.substr(colon + 1));
        rest.erase(0, at + 1);
    }
    if (rest.empty() || rest[0] == '[') return false;   // IPv4 library

    std::string host = rest;
    long port = type == VemNetwork::PROXY_HTTP ? 80 : 1080;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        const std::string digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::strtol(digits.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) return false;
    }
    if (host.empty() || host.find_first_of(" \t=") != std::string::npos) return false;

    entry->type = type;
    entry->host = FromAnsi(host);
    entry->port = int(port);
    entry->user = FromAnsi(user);
    entry->password = FromAnsi(password);
    return true;
}

}  // namespace

bool SystemProxySetting(ProxySetting* setting) {
    if (!setting) return false;
    struct Source {
        const char* lower;
        const char* upper;
        Kind kind;
    };
    const Source sources[] = {
        {"http_proxy", "HTTP_PROXY", Kind::Http},
        {"https_proxy", "HTTPS_PROXY", Kind::Http},
        {"all_proxy", "ALL_PROXY", Kind::Socks},
    };
    *setting = ProxySetting();
    for (const Source& s : sources) {
        ProxyEntry entry;
        if (!ProxyEntryOf(Variable(s.lower, s.upper), s.kind, &entry)) continue;
        bool seen = false;
        for (const ProxyEntry& e : setting->entries)
            seen = seen || (e.type == entry.type && e.host == entry.host && e.port == entry.port);
        if (!seen) setting->entries.push_back(entry);
    }
    if (setting->entries.empty()) return false;
    setting->bypass = FromAnsi(Variable("no_proxy", "NO_PROXY"));
    return true;
}

}  // namespace plat
