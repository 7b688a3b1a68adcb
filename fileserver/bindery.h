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

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

struct BinderyObject {
    uint32_t id = 0;
    std::string name;        // the spelling it was created with
    uid_t owner = kNoOwner;  // the OS account it stands for, if any
};

struct Bindery {
    std::vector<BinderyObject> objects;             // creation order
    std::unordered_map<std::string, size_t> byKey;  // nameKey -> index
};

// The object of that name (any case), created at the end if there is none.
// Pre: isValidName(name).
size_t binderyAdd(Bindery &bindery, std::string_view name);
// The object of an OS account. Names are compared without regard to case,
// but two accounts never share an object: the account that first takes a
// name (any case) keeps it; another account whose name differs from it
// only in case gets the object NAME#UID ("BOB#1002"), its name cut so that
// the whole stays a valid object name. An object made from a name list
// (no owner yet) is taken over by the account of exactly that spelling.
// Pre: isValidName(name).
size_t binderyAddAccount(Bindery &bindery, std::string_view name, uid_t uid);
// Index of the object, or -1.
long binderyFindName(const Bindery &bindery, std::string_view name);
long binderyFindId(const Bindery &bindery, uint32_t id);

// UID_MIN and UID_MAX of a login.defs file; the usual 1000 and 60000 where
// the file or a key is missing.
void readUidRange(const char *loginDefsPath, uid_t &uidMin, uid_t &uidMax);

// "a,b,c" -> names. False, with the offending text in error, on a bad name.
bool splitUserList(std::string_view list, std::vector<std::string> &names, std::string &error);
// One name a line; blank lines and surrounding blanks ignored.
bool readUsersFile(const std::string &path, std::vector<std::string> &names, std::string &error);

#endif
