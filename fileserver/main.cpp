// quillor-server: the file server stations log in to (see PROTOCOL.md).
#include <cstdio>
#include <string>

#include "fileserver/server.h"

int main(int argc, char **argv)
{
    ServerOptions options;
    std::string error;
    if (!parseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "quillor-server: %s\n%s", error.c_str(), serverUsage());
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
    return runServer(options);
}
