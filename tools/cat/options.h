// The command line of vemnet-cat: options, proxy URLs, exit codes and the
// help text. Kept apart from the tool's I/O so that it can be tested alone.
#ifndef VEMNET_TOOLS_CAT_OPTIONS_H
#define VEMNET_TOOLS_CAT_OPTIONS_H

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <vemnet/netconn.h>

namespace vemcat {

// One exit code per way a run can end; the help text lists them.
enum ExitCode : int {
    kExitOk = 0,                // stdin ended and everything was sent, or the peer closed
    kExitUsage = 2,             // bad command line
    kExitNoConnect = 3,         // could not connect (OnConnect 4, or no connection could be started)
    kExitUnsupportedProxy = 4,  // the proxy kind is not supported (OnConnect 5)
    kExitProxyFailed = 5,       // proxy handshake or authentication failed (OnError 6)
    kExitConnError = 6,         // any other error the connection reported (OnError with its code)
    kExitTimeout = 7,           // no answer within --timeout
    kExitLocal = 8,             // local failure: listening, standard input or output
};

struct Options {
    bool help = false;
    bool verbose = false;
    std::string host;
    int port = 0;

    bool hasProxy = false;
    std::string proxyText;
    VemNetwork::ProxyInfo proxy;

    bool http = false;
    std::string url;
    // --auto: the climb from direct through the proxy to HTTP through url.
    bool autoClimb = false;
    std::string verb = "POST";
    std::vector<std::string> headers;
    int pollBase = 1000;
    int pollMax = 7000;

    int timeout = 10000;
    bool timeoutGiven = false;
    int wait = 0;

    bool listen = false;
    int listenPort = 0;
    std::string bindIp = "127.0.0.1";
};

// ---- text -----------------------------------------------------------------

// Command-line text to the wide strings of the library. The library turns
// wide strings back into the ANSI code page (UTF-8 on Linux), so on Linux
// the arguments are read as UTF-8; on Windows they already are in the ANSI
// code page and the C runtime converts them.
inline std::wstring Widen(const std::string& text) {
#if defined(_WIN32)
    std::vector<wchar_t> out(text.size() + 1);
    size_t n = std::mbstowcs(out.data(), text.c_str(), out.size());
    if (n != size_t(-1)) return std::wstring(out.data(), n);
    return std::wstring(text.begin(), text.end());
#else
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        unsigned long cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
        bool ok = extra >= 0 && i + size_t(extra < 0 ? 0 : extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            unsigned char d = (unsigned char)text[i + size_t(k)];
            if ((d >> 6) != 2) ok = false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if (!ok) {
            out += wchar_t(0xfffd);
            ++i;
            continue;
        }
        out += wchar_t(cp);
        i += size_t(extra) + 1;
    }
    return out;
#endif
}

// For messages only: non-ASCII characters become '?'.
inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += (c > 0 && c < 0x80) ? char(c) : '?';
    return out;
}

inline std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// A decimal number in [lo, hi], nothing else.
inline bool ParseNumber(const std::string& text, long lo, long hi, int* out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

inline bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        int h = hex(text[i + 1]), l = hex(text[i + 2]);
        if (h < 0 || l < 0) return false;
        *out += char(h * 16 + l);
        i += 2;
    }
    return true;
}

// ---- proxy URLs -----------------------------------------------------------

// "system", or SCHEME://[user[:password]@]host:port[?domain=D][&type=N]
// with SCHEME http (type 4), ntlm (type 4, usually with a domain), socks4a
// or socks4 (type 1) and socks5 (type 3). type=N sets the record's kind as
// given, for proxies of a kind this tool has no name for.
inline bool ParseProxyUrl(const std::string& text, VemNetwork::ProxyInfo* out, std::string* error) {
    VemNetwork::ProxyInfo p;
    if (Lower(text) == "system") {
        p.type = VemNetwork::PROXY_SYSTEM;
        *out = p;
        return true;
    }
    size_t sep = text.find("://");
    if (sep == std::string::npos) {
        *error = "proxy '" + text + "' is not a URL (SCHEME://host:port) nor 'system'";
        return false;
    }
    std::string scheme = Lower(text.substr(0, sep));
    bool ntlm = false;
    if (scheme == "http") {
        p.type = VemNetwork::PROXY_HTTP;
    } else if (scheme == "ntlm") {
        p.type = VemNetwork::PROXY_HTTP;
        ntlm = true;
    } else if (scheme == "socks4a" || scheme == "socks4") {
        p.type = VemNetwork::PROXY_SOCKS4;
    } else if (scheme == "socks5") {
        p.type = VemNetwork::PROXY_SOCKS5;
    } else {
        *error = "unknown proxy scheme '" + scheme + "' (use http, ntlm, socks4a, socks5 or system)";
        return false;
    }
    std::string rest = text.substr(sep + 3);
    std::string query;
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('/') != std::string::npos) {
        *error = "proxy URL '" + text + "' has a path; only host and port are used";
        return false;
    }
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        size_t colon = userinfo.find(':');
        std::string user = userinfo.substr(0, colon);
        std::string password = colon == std::string::npos ? std::string() : userinfo.substr(colon + 1);
        std::string u, w;
        if (!PercentDecode(user, &u) || !PercentDecode(password, &w)) {
            *error = "bad %-escape in the user or password of proxy URL '" + text + "'";
            return false;
        }
        if (u.empty()) {
            *error = "proxy URL '" + text + "' has an '@' but no user";
            return false;
        }
        p.user = Widen(u);
        p.password = Widen(w);
    }
    size_t colon = rest.rfind(':');
    if (rest.empty() || rest[0] == '[') {
        *error = "proxy URL '" + text + "' needs an IPv4 address or a host name";
        return false;
    }
    if (colon == std::string::npos || colon == 0) {
        *error = "proxy URL '" + text + "' needs host:port";
        return false;
    }
    int port = 0;
    if (!ParseNumber(rest.substr(colon + 1), 1, 65535, &port)) {
        *error = "bad port in proxy URL '" + text + "'";
        return false;
    }
    p.host = Widen(rest.substr(0, colon));
    p.port = port;
    size_t pos = 0;
    while (pos < query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = Lower(item.substr(0, eq));
        std::string raw = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        std::string value;
        if (!PercentDecode(raw, &value)) {
            *error = "bad %-escape in proxy URL '" + text + "'";
            return false;
        }
        if (key == "domain") {
            p.domain = Widen(value);
        } else if (key == "type") {
            if (!ParseNumber(value, 0, 1000000, &p.type)) {
                *error = "bad type in proxy URL '" + text + "'";
                return false;
            }
        } else {
            *error = "unknown parameter '" + key + "' in proxy URL '" + text + "' (known: domain, type)";
            return false;
        }
    }
    if (ntlm && p.user.empty()) {
        *error = "an ntlm:// proxy needs user:password";
        return false;
    }
    *out = p;
    return true;
}

inline std::string ProxyKindName(int type) {
    switch (type) {
    case VemNetwork::PROXY_SOCKS4:
    case VemNetwork::PROXY_SOCKS4_ALT: return "SOCKS4a";
    case VemNetwork::PROXY_SOCKS5: return "SOCKS5";
    case VemNetwork::PROXY_HTTP: return "HTTP CONNECT";
    case VemNetwork::PROXY_SYSTEM: return "system setting";
    default: return "kind " + std::to_string(type);
    }
}

inline std::string DescribeProxy(const VemNetwork::ProxyInfo& p) {
    if (p.type == VemNetwork::PROXY_SYSTEM && p.host.empty()) return "the system proxy setting";
    std::string s = ProxyKindName(p.type) + " proxy " + Narrow(p.host) + ":" + std::to_string(p.port);
    if (!p.user.empty()) s += " as " + Narrow(p.user);
    if (!p.domain.empty()) s += " in domain " + Narrow(p.domain);
    return s;
}

// ---- the command line -----------------------------------------------------

inline bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* error) {
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.erase(eq);
            inlineValue = true;
        }
        auto takeValue = [&](std::string* into) {
            if (inlineValue) {
                *into = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                *error = "option " + a + " needs a value";
                return false;
            }
            *into = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            o->help = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "--proxy") {
            if (!takeValue(&v)) return false;
            if (!ParseProxyUrl(v, &o->proxy, error)) return false;
            o->hasProxy = true;
            o->proxyText = v;
        } else if (a == "--http") {
            if (!takeValue(&v)) return false;
            if (v.empty()) {
                *error = "--http needs a URL";
                return false;
            }
            o->http = true;
            o->url = v;
        } else if (a == "--auto") {
            if (!takeValue(&v)) return false;
            o->autoClimb = true;
            o->url = v;
        } else if (a == "--verb") {
            if (!takeValue(&v)) return false;
            if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) {
                *error = "bad --verb '" + v + "'";
                return false;
            }
            o->verb = v;
        } else if (a == "--header") {
            if (!takeValue(&v)) return false;
            if (v.find(':') == std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
                *error = "--header wants one line 'Name: value', not '" + v + "'";
                return false;
            }
            o->headers.push_back(v);
        } else if (a == "--poll") {
            if (!takeValue(&v)) return false;
            size_t comma = v.find(',');
            if (comma == std::string::npos || !ParseNumber(v.substr(0, comma), 1, 3600000, &o->pollBase) ||
                !ParseNumber(v.substr(comma + 1), 1, 3600000, &o->pollMax) || o->pollBase > o->pollMax) {
                *error = "--poll wants BASE,MAX in milliseconds with BASE <= MAX, not '" + v + "'";
                return false;
            }
        } else if (a == "--timeout") {
            if (!takeValue(&v)) return false;
            if (!ParseNumber(v, 1, 3600000, &o->timeout)) {
                *error = "--timeout wants milliseconds from 1 to 3600000, not '" + v + "'";
                return false;
            }
            o->timeoutGiven = true;
        } else if (a == "--wait") {
            if (!takeValue(&v)) return false;
            if (!ParseNumber(v, 0, 3600000, &o->wait)) {
                *error = "--wait wants milliseconds from 0 to 3600000, not '" + v + "'";
                return false;
            }
        } else if (a == "--listen" || a == "-l") {
            if (!takeValue(&v)) return false;
            if (!ParseNumber(v, 0, 65535, &o->listenPort)) {
                *error = "--listen wants a port from 0 to 65535, not '" + v + "'";
                return false;
            }
            o->listen = true;
        } else if (a == "--bind") {
            if (!takeValue(&v)) return false;
            if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos) {
                *error = "--bind wants a dotted IPv4 address, not '" + v + "'";
                return false;
            }
            o->bindIp = v;
        } else {
            *error = "unknown option '" + a + "'";
            return false;
        }
    }
    if (o->help) return true;
    if (o->listen) {
        if (!positional.empty()) {
            *error = "--listen takes no HOST PORT";
            return false;
        }
        if (o->hasProxy || o->http || o->autoClimb) {
            *error = "--listen cannot be combined with --proxy, --http or --auto";
            return false;
        }
        return true;
    }
    if (positional.size() != 2) {
        *error = positional.size() < 2 ? "HOST and PORT are needed" : "too many arguments";
        return false;
    }
    o->host = positional[0];
    if (o->host.empty()) {
        *error = "HOST is empty";
        return false;
    }
    if (!ParseNumber(positional[1], 1, 65535, &o->port)) {
        *error = "PORT must be a number from 1 to 65535, not '" + positional[1] + "'";
        return false;
    }
    if (o->http && o->autoClimb) {
        *error = "--http and --auto exclude each other (--auto URL climbs to HTTP itself)";
        return false;
    }
    if (!o->http && (o->verb != "POST" || !o->headers.empty())) {
        *error = "--verb and --header need --http";
        return false;
    }
    return true;
}

inline const char* HelpText() {
    return
        "Usage: vemnet-cat [OPTIONS] HOST PORT\n"
        "       vemnet-cat [OPTIONS] --listen PORT\n"
        "\n"
        "Copies standard input to a connection and the connection to standard output,\n"
        "until standard input ends (what is queued is sent first) or the peer closes.\n"
        "\n"
        "Connection:\n"
        "  --proxy URL        connect through a proxy:\n"
        "                       http://[user[:password]@]host:port   HTTP CONNECT; the strongest\n"
        "                                                            the proxy offers: Negotiate,\n"
        "                                                            NTLM, Digest, Basic\n"
        "                       ntlm://user:password@host:port?domain=D  the same, with an\n"
        "                                                            NTLM domain\n"
        "                       socks4a://host:port                  SOCKS4a\n"
        "                       socks5://[user:password@]host:port   SOCKS5\n"
        "                       system                               the system's proxy\n"
        "                                                            setting (Windows: the\n"
        "                                                            Internet Options; Linux:\n"
        "                                                            http_proxy, https_proxy,\n"
        "                                                            all_proxy)\n"
        "                     user and password may be %-escaped; '?type=N' sets the\n"
        "                     proxy kind number directly\n"
        "  --http URL         carry the bytes as HTTP polling requests to the server\n"
        "                     HOST PORT, with the path of URL, instead of over TCP\n"
        "  --auto URL         get out by whatever way works: directly, then through the\n"
        "                     proxy (--proxy, else the system's setting), then as HTTP\n"
        "                     through the gateway at URL (empty: no HTTP step), each\n"
        "                     250 ms behind the one before; -v shows the climb\n"
        "  --verb VERB        request method for --http (default POST)\n"
        "  --header LINE      extra request header for --http, 'Name: value'; repeatable\n"
        "  --poll BASE,MAX    poll interval of --http in ms: BASE after data, doubling\n"
        "                     up to MAX while the server is silent (default 1000,7000)\n"
        "  --timeout MS       time limit for connecting, the proxy handshake and every\n"
        "                     wait for the peer to take queued bytes (default 10000);\n"
        "                     with --listen, how long to wait for the client (default:\n"
        "                     no limit)\n"
        "  --wait MS          after standard input ended and all was sent, keep copying\n"
        "                     the connection to standard output until the peer closes or\n"
        "                     is silent for MS ms (default 0: exit at once). --http needs\n"
        "                     it to see the replies to the last bytes.\n"
        "\n"
        "Server:\n"
        "  -l, --listen PORT  accept one connection on PORT (0: any free port; -v tells\n"
        "                     which) and serve it as above\n"
        "  --bind IP          address to listen on (default 127.0.0.1)\n"
        "\n"
        "Other:\n"
        "  -v, --verbose      report events on standard error: connect result, proxy\n"
        "                     steps, bytes in and out, and the library's own log\n"
        "                     lines (which step of a proxy handshake failed)\n"
        "  -h, --help         this text\n"
        "\n"
        "Exit codes:\n"
        "  0  standard input ended and everything was sent, or the peer closed\n"
        "  2  bad command line\n"
        "  3  could not connect (to the server or the proxy)\n"
        "  4  the proxy kind is not supported\n"
        "  5  the proxy handshake or authentication failed (for --http: the server or\n"
        "     proxy answered with a status other than 200)\n"
        "  6  another error on the connection; the message gives its code\n"
        "  7  timed out (see --timeout)\n"
        "  8  local failure: cannot listen, read standard input or write standard output\n"
        "\n"
        "Examples:\n"
        "  printf 'GET / HTTP/1.0\\r\\n\\r\\n' | vemnet-cat --wait 3000 127.0.0.1 80\n"
        "  vemnet-cat --proxy http://user:secret@127.0.0.1:3128 127.0.0.1 7000 < file\n"
        "  vemnet-cat --proxy 'ntlm://user:secret@127.0.0.1:3128?domain=CORP' 127.0.0.1 7000\n"
        "  vemnet-cat --proxy socks5://user:secret@127.0.0.1:1080 localhost 7000\n"
        "  http_proxy=http://127.0.0.1:3128 vemnet-cat --proxy system 127.0.0.1 7000\n"
        "  vemnet-cat --http /session --poll 50,500 --wait 2000 127.0.0.1 8080 < file\n"
        "  vemnet-cat -v --auto http://gateway.example:8080/ 127.0.0.1 22 < file\n"
        "  vemnet-cat -v --listen 7000 > received.bin\n";
}

}  // namespace vemcat

#endif
