// twk: the terminal front end of the download engine.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/get_command.h"
#include "cli/get_options.h"
#include "cli/serve_command.h"
#include "cli/task_progress.h"
#include "control/native_host.h"
#include "media/stream_driver.h"

namespace {

constexpr const char* kUsage =
    "usage: twk get [options] URL...   download each URL, show progress, exit when all have ended\n"
    "       twk serve [-d DIR] [-j N] [--speed-limit RATE]\n"
    "                                   run the engine and its control API (127.0.0.1:18080) until\n"
    "                                   Ctrl-C; -d download folder, -j downloads running at once\n"
    "                                   (default 3), --speed-limit one limit in bytes/s for all\n"
    "                                   downloads together, with optional K, M or G (0: none)\n"
    "       twk native-host             the browser extension's native messaging host (browsers\n"
    "                                   start it; scripts/native_host.sh registers it)\n"
    "       twk version                 print the version\n"
    "URLs: http://, https://, ftp:// and ftps:// (explicit FTPS); ftp://user:password@host/path\n"
    "logs in with those credentials, otherwise as anonymous; an HLS (.m3u8) or DASH (.mpd) link\n"
    "becomes one video file (.ts or .mp4)\n"
    "options of get:\n"
    "  -i, --input-file FILE    also fetch the URLs listed in FILE (\"-\": standard input), one a\n"
    "                           line, each optionally followed by indented out=NAME, dir=DIR and\n"
    "                           header='N: V' and checksum=ALG=HEX lines; # starts a comment\n"
    "  -d, --dir DIR            download folder (default: the engine's default folder)\n"
    "  -o, --output NAME        output file name or path (only with one URL): a relative path is\n"
    "                           taken under the folder (one that leaves it is refused), an\n"
    "                           absolute one as given\n"
    "  -x, --connections N      connections per download (default 8; 1, 2, 4, 8, 12, 16, 24, 32)\n"
    "  -j, --max-concurrent N   downloads running at once (default 3)\n"
    "      --max-per-host N     connections to one server from all downloads together (default 32)\n"
    "      --limit RATE         bandwidth limit per download in bytes/s, with optional K, M or G\n"
    "      --checksum ALG=HEX   the file must match it (sha-256, sha-512, sha-1, md5; one URL);\n"
    "                           a file that does not is kept as NAME.bad and the download fails\n"
    "      --proxy URL          http://, socks5:// or socks5h:// proxy (ftp:// is tunnelled too);\n"
    "                           without it the proxy comes from http_proxy, https_proxy,\n"
    "                           ftp_proxy, all_proxy and no_proxy, as in curl\n"
    "      --no-proxy           go direct (as --proxy '')\n"
    "  -k, --insecure           skip TLS certificate verification\n"
    "  -H, --header 'N: V'      extra request header (repeatable); also --user-agent, --referer,\n"
    "                           --cookie\n"
    "      --type hls|dash      treat the URL as an HLS playlist or DASH manifest\n"
    "      --live-from-start    record a live stream from its oldest listed segment\n"
    "                           (default: three target durations behind the live edge)\n"
    "      --live-outage-limit SECONDS\n"
    "                           end a live recording after this long without a new segment\n"
    "                           (default 300)\n"
    "      --skip-bad-segments  finish a stream without the segments that keep failing,\n"
    "                           naming them\n"
    "  -q, --quiet              no progress display\n"
    "      --json               print the engine's task list document when all have ended\n";

int usage_error(const std::string& reason) {
    if (!reason.empty()) std::fprintf(stderr, "twk: %s\n", reason.c_str());
    std::fputs(kUsage, stderr);
    return twk::kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "version") {
        std::printf("twk %s\n", TWK_VERSION);
        return 0;
    }
    if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Browsers add the caller's origin (Chromium) or manifest path and id (Firefox).
    if (!args.empty() && args[0] == "native-host") return twk::run_native_host(0, 1);
    if (!args.empty() && args[0] == "serve") {
        twk::ServeOptions serve;
        std::string error;
        if (!twk::parse_serve_options({args.begin() + 1, args.end()}, serve, error))
            return usage_error(error);
        return twk::run_serve(serve, twk::stream_drivers());
    }
    if (args.empty() || args[0] != "get")
        return usage_error(args.empty() ? "" : "unknown command: " + args[0]);
    twk::GetOptions options;
    std::string error;
    if (!twk::parse_get_options({args.begin() + 1, args.end()}, options, error)) return usage_error(error);
    return twk::run_get(options, twk::stream_drivers());
}
