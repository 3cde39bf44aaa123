// The URL model: every address the program fetches, and every redirect or playlist reference
// it follows, passes through here. Four schemes exist: http, https, ftp and ftps. The parser is
// strict about hosts, ports and credentials and simple about paths (no normalisation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twk {

struct UrlParts {
    std::string scheme;   // lower-cased: "http", "https", "ftp" or "ftps"
    std::string host;     // as written; an IPv6 literal without brackets, zone kept
    int32_t port = 0;     // explicit, or the scheme default
    std::string path;     // path and query, fragment removed; always begins with "/"
    bool tls = false;     // TLS from the first byte: https only (ftps upgrades later)
    std::string user;     // percent-decoded
    std::string password; // percent-decoded
};

// Fills `out` from an absolute URL. On failure `out` is partly filled and must not be used.
bool parse_url(std::string_view text, UrlParts& out);

// Host (bracketed when it holds a ":") and ":port" unless the port is the scheme's default.
std::string url_authority(const UrlParts& url);

// The absolute URL for a reference met in a Location header, a playlist or a manifest. Never
// fails: when the base does not parse, the trimmed reference comes back unchanged.
std::string resolve_url(std::string_view base, std::string_view reference);

// The same resolution for many references against one base, which is read once (a playlist may
// list a million references).
class UrlResolver {
public:
    explicit UrlResolver(std::string_view base);
    std::string resolve(std::string_view reference) const;

private:
    bool m_parsed = false;
    std::string m_scheme; // "https"
    std::string m_origin; // "https://user:pass@host:port"
    std::string m_folder; // the base's path up to its last "/", without query or fragment
};

// Every byte outside A-Z a-z 0-9 - . _ ~ becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes);

// "%XX" (either case) becomes the byte; "+" is not special. Fails on a short or non-hex escape.
bool percent_decode(std::string_view text, std::string& out);

// Decimal digits only, 1..65535.
bool parse_port(std::string_view text, int32_t& port);

// Strips leading and trailing bytes for which isspace() holds.
std::string trim_spaces(std::string_view text);

// Base64 of "user:password", the value of a Basic Authorization header.
std::string basic_credentials(std::string_view user, std::string_view password);

// The path and query as they go into a request line, the way browsers send them: spaces,
// non-ASCII bytes and the few others that may not appear there (in the path " < > ` { } and in
// the query " < > ') become "%XX"; everything else, existing "%XX" escapes included, stays.
// Control bytes are left for the caller to refuse.
std::string request_target(std::string_view path_and_query);

// `url` as it may be shown or logged: the password of its user information becomes "***"
// ("ftp://ann:***@host/f"); everything else, and any text that is no URL, stays as it is.
std::string redact_url(std::string_view url);

// `text` with every URL in it (a run of non-space bytes holding "://") passed through
// redact_url, for messages and status texts that quote a URL.
std::string redact_urls_in(std::string_view text);

// The scheme's default port: https 443, http 80, ftp and ftps 21; 0 for anything else.
int32_t default_port(std::string_view scheme);

} // namespace twk
