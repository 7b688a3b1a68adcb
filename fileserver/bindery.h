// The bindery: the server's user objects, in the order they were created.
// Objects are never removed while the server runs, so an object's id and
// its place in the scan order stay fixed.
#ifndef FILESERVER_BINDERY_H
#define FILESERVER_BINDERY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr uint32_t kFirstObjectId = 0x00010001u;

struct BinderyObject {
    uint32_t id = 0;
    std::string name;  // the spelling it was created with
};

struct Bindery {
    std::vector<BinderyObject> objects;               // creation order
    std::unordered_map<std::string, size_t> byKey;  // nameKey -> index
};

// The object of that name (any case), created at the end if there is none.
// Pre: isValidName(name).
size_t binderyAdd(Bindery &bindery, std::string_view name);
// Index of the object, or -1.
long binderyFindName(const Bindery &bindery, std::string_view name);
long binderyFindId(const Bindery &bindery, uint32_t id);

// UID_MIN and UID_MAX of a login.defs file; the usual 1000 and 60000 where
// the file or a key is missing.
void readUidRange(const char *loginDefsPath, uid_t &uidMin, uid_t &uidMax);
// The names of the password database's accounts within the range, in its
// order; names that can't be object names are left out.
std::vector<std::string> hostAccountNames(uid_t uidMin, uid_t uidMax);

// "a,b,c" -> names. False, with the offending text in error, on a bad name.
bool splitUserList(std::string_view list, std::vector<std::string> &names, std::string &error);
// One name a line; blank lines and surrounding blanks ignored.
bool readUsersFile(const std::string &path, std::vector<std::string> &names, std::string &error);

#endif
