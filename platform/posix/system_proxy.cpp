// The proxy setting of a POSIX desktop lives in the environment, in the URL
// form curl and most tools read ("http://user:pass@host:port/"). It is turned
// into the WinInet list form the connection parses:
//
//   http_proxy / HTTP_PROXY     -> "http=host:port"   (port 80 when absent)
//   https_proxy / HTTPS_PROXY   -> "http=host:port"   (CONNECT works for both)
//   all_proxy / ALL_PROXY with a SOCKS scheme
//                               -> "socks=host:port"  (port 1080 when absent)
//
// The lower-case name wins when both are set. A value we cannot use (a scheme
// we do not speak, an IPv6 literal, a bad port) is left out rather than
// guessed at; an entry equal to an earlier one is not repeated.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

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

bool IsSocksScheme(const std::string& scheme) {
    return scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
           scheme == "socks5h";
}

// "[scheme://][user[:pass]@]host[:port][/path]" -> "host:port". The scheme
// may override the kind the variable stands for (http_proxy=socks5://...).
bool ProxyEntry(const std::string& value, Kind kind, std::string* entry) {
    std::string rest = value;
    // Surrounding blanks are common in hand-written shell profiles.
    const size_t b = rest.find_first_not_of(" \t");
    const size_t e = rest.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    rest = rest.substr(b, e - b + 1);

    const size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = Lower(rest.substr(0, sep));
        rest.erase(0, sep + 3);
        if (IsSocksScheme(scheme)) {
            kind = Kind::Socks;
        } else if (scheme == "http") {
            if (kind == Kind::Socks) return false;   // all_proxy names SOCKS only here
        } else {
            return false;   // https (TLS to the proxy) and the rest: not spoken
        }
    } else if (kind == Kind::Socks) {
        return false;       // all_proxy without a scheme says nothing of SOCKS
    }

    const size_t slash = rest.find_first_of("/?#");
    if (slash != std::string::npos) rest.erase(slash);
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    if (rest.empty() || rest[0] == '[') return false;   // IPv4 library

    std::string host = rest;
    std::string port = kind == Kind::Socks ? "1080" : "80";
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long n = std::strtol(port.c_str(), nullptr, 10);
        if (n < 1 || n > 65535) return false;
        port = std::to_string(n);
    }
    // Tokens of the list are separated by spaces and keyed with '='.
    if (host.empty() || host.find_first_of(" \t=") != std::string::npos) return false;

    *entry = (kind == Kind::Socks ? "socks=" : "http=") + host + ":" + port;
    return true;
}

}  // namespace

bool SystemProxyList(std::wstring* list) {
    if (!list) return false;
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
    std::vector<std::string> entries;
    for (const Source& s : sources) {
        std::string entry;
        if (!ProxyEntry(Variable(s.lower, s.upper), s.kind, &entry)) continue;
        bool seen = false;
        for (const std::string& e : entries) seen = seen || e == entry;
        if (!seen) entries.push_back(entry);
    }
    if (entries.empty()) return false;

    std::string text;
    for (const std::string& e : entries) {
        if (!text.empty()) text += ' ';
        text += e;
    }
    *list = FromAnsi(text);
    return true;
}

}  // namespace plat
