// Socket paths and directory trust, shared by the server and the station.
#include "fileserver/socketpaths.h"

#include <unistd.h>

#include <cstdlib>

namespace fsp {

std::string privateSocketPath()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/quillor/server.sock";
    return "/tmp/quillor-" + std::to_string(static_cast<unsigned long>(::geteuid())) +
           "/server.sock";
}

std::string parentDirectory(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isPrivateDirectory(const struct stat &st, uid_t owner)
{
    return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 0077) == 0;
}

bool anyoneMayReplaceIn(const struct stat &st)
{
    return (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX);
}

}  // namespace fsp
