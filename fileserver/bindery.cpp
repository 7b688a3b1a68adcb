// User objects: creation, look-up, and the sources they come from.
#include "fileserver/bindery.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/protocol.h"

// Looks the name up by its nameKey, so a second spelling returns the first object and leaves its
// stored name alone.
size_t binderyAdd(Bindery &bindery, std::string_view name)
{
    std::string key = fsp::nameKey(name);
    auto found = bindery.byKey.find(key);
    if (found != bindery.byKey.end())
        return found->second;
    // The index is taken before the push and fixes the id: the third object has index 2 and id
    // 0x00010003. binderyFindId depends on this link, so objects may only be appended.
    size_t index = bindery.objects.size();
    BinderyObject object;
    object.id = kFirstObjectId + static_cast<uint32_t>(index);
    object.name = std::string(name);
    bindery.objects.push_back(std::move(object));
    bindery.byKey.emplace(std::move(key), index);
    return index;
}

// The suffix is kept whole and the name gives way: for uid 1002, "#1002" takes five characters and
// the name is cut to kMaxNameLength - 5 if it is longer.
static std::string accountObjectName(std::string_view name, uid_t uid)
{
    std::string suffix = "#" + std::to_string(static_cast<unsigned long>(uid));
    size_t keep = std::min(name.size(), fsp::kMaxNameLength - suffix.size());
    return std::string(name.substr(0, keep)) + suffix;
}

size_t binderyAddAccount(Bindery &bindery, std::string_view name, uid_t uid)
{
    long found = binderyFindName(bindery, name);
    if (found < 0) {
        size_t index = binderyAdd(bindery, name);
        bindery.objects[index].owner = uid;
        return index;
    }
    BinderyObject &object = bindery.objects[static_cast<size_t>(found)];
    if (object.owner == uid)
        return static_cast<size_t>(found);
    // Only the exact spelling claims an ownerless object. With "Bob" from a name list, account
    // "bob" does not take it over but gets an object with its uid in the name.
    if (object.owner == kNoOwner && object.name == name) {
        object.owner = uid;
        return static_cast<size_t>(found);
    }
    // binderyAdd returns an existing object, so the same account gets the same NAME#UID object at
    // its next login.
    size_t index = binderyAdd(bindery, accountObjectName(name, uid));
    // The object is indexed afresh because the push in binderyAdd may move the vector's storage,
    // which leaves the reference taken above dangling.
    if (bindery.objects[index].owner == kNoOwner)
        bindery.objects[index].owner = uid;
    return index;
}

long binderyFindName(const Bindery &bindery, std::string_view name)
{
    auto found = bindery.byKey.find(fsp::nameKey(name));
    return found == bindery.byKey.end() ? -1 : static_cast<long>(found->second);
}

long binderyFindId(const Bindery &bindery, uint32_t id)
{
    // Ids are handed out in creation order, so the id gives the index.
    if (id < kFirstObjectId)
        return -1;
    // The inverse of the sum in binderyAdd: 0x00010003 gives index 2. An id past the last object
    // gives -1.
    uint32_t index = id - kFirstObjectId;
    return index < bindery.objects.size() ? static_cast<long>(index) : -1;
}

// Leaves value untouched on failure, which lets readUidRange keep its default. The upper limit
// shuts out 0xFFFFFFFF, the value kNoOwner has as a 32-bit uid_t.
static bool parseUid(const char *text, uid_t &value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || parsed > 0xFFFFFFFEul)
        return false;
    value = static_cast<uid_t>(parsed);
    return true;
}

// Files are read through stdio, not iostreams: a stream is reached through
// its vtable, and the sanitizers' check of a vtable needs a pipe, which a
// server started at its descriptor limit may not have left.
namespace {

// Owns both the stream and the buffer getline allocates, hence no copying: two owners would free
// them twice. A failed open leaves file null, and callers must check that before calling next.
struct LineReader {
    explicit LineReader(const char *path) : file(std::fopen(path, "re")) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader()
    {
        std::free(buffer);
        if (file != nullptr)
            std::fclose(file);
    }
    // The next line without its newline; false at the end or on an error.
    bool next(std::string &line)
    {
        // getline reuses the buffer and enlarges it as needed, so there is no limit on line length
        // here.
        ssize_t length = ::getline(&buffer, &capacity, file);
        if (length < 0)
            return false;
        line.assign(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return true;
    }
    std::FILE *file;
    char *buffer = nullptr;
    size_t capacity = 0;
};

}  // namespace

void readUidRange(const char *loginDefsPath, uid_t &uidMin, uid_t &uidMax)
{
    // The defaults go in first, so a missing file, a missing key or an unreadable number leaves
    // them standing.
    uidMin = 1000;
    uidMax = 60000;
    LineReader in(loginDefsPath);
    if (in.file == nullptr)
        return;
    std::string line;
    while (in.next(line)) {
        char key[32], value[32];
        if (line.empty() || line[0] == '#')
            continue;
        // The width 31 leaves room for the terminator in the 32-byte arrays. A line with a key but
        // no value yields fewer than two fields and is skipped.
        if (std::sscanf(line.c_str(), " %31s %31s", key, value) != 2)
            continue;
        if (std::strcmp(key, "UID_MIN") == 0)
            parseUid(value, uidMin);
        else if (std::strcmp(key, "UID_MAX") == 0)
            parseUid(value, uidMax);
    }
}

// The result is a view into the caller's text and lives no longer than that. Carriage returns
// count as blanks, so files with CRLF line ends work too.
static std::string_view trimmed(std::string_view text)
{
    const char *blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool splitUserList(std::string_view list, std::vector<std::string> &names, std::string &error)
{
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string_view name =
            list.substr(at, comma == std::string_view::npos ? comma : comma - at);
        if (!fsp::isValidName(name)) {
            error = std::string(name);
            return false;
        }
        names.emplace_back(name);
        if (comma == std::string_view::npos)
            return true;
        at = comma + 1;
    }
}

bool readUsersFile(const std::string &path, std::vector<std::string> &names, std::string &error)
{
    LineReader in(path.c_str());
    if (in.file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    unsigned lineNumber = 0;
    while (in.next(line)) {
        ++lineNumber;
        std::string_view name = trimmed(line);
        if (name.empty())
            continue;
        if (!fsp::isValidName(name)) {
            error = path + ":" + std::to_string(lineNumber) + ": not a valid user name";
            return false;
        }
        names.emplace_back(name);
    }
    // next gives false both at the end and on an error; only ferror tells a complete list from one
    // cut short.
    if (std::ferror(in.file)) {
        error = path + ": read error";
        return false;
    }
    return true;
}
