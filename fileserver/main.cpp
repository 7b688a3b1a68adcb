// quillor-server: the file server stations log in to (see wire/PROTOCOL.md).
#include <cstdio>
#include <string>
#include <string_view>

#include "fileserver/relay.h"
#include "fileserver/server.h"

int main(int argc, char **argv)
{
    // The relay is a mode of its own: it takes no other option.
    if (argc >= 2 && std::string_view(argv[1]) == "--relay") {
        if (argc > 3) {
            std::fprintf(stderr, "quillor-server: --relay takes one socket path at most\n%s",
                         serverUsage());
            return 2;
        }
        return runRelay(argc == 3 ? argv[2] : fsp::kSharedSocketPath, 0, 1);
    }
    ServerOptions options;
    std::string error;
    if (!parseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "quillor-server: %s\n%s", withoutControls(error).c_str(),
                     serverUsage());
        return 2;
    }
    if (options.help) {
        std::fputs(serverUsage(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(serverVersion(), stdout);
        return 0;
    }
    if (options.status)
        return printServerStatus(options);
    return runServer(options);
}
