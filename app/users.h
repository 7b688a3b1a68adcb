// The user directory: every user object the file server knows, logged in or
// not, in the server's scan order.
#ifndef APP_USERS_H
#define APP_USERS_H

#include <cstdint>

enum { USER_NAME_SIZE = 51 };

// One directory entry.
struct tagUser {
    uint16_t ConnID;  // never filled and never read
    uint32_t UserID;  // the user's object ID on the file server
    char Name[USER_NAME_SIZE];
};

// The table of the last scan, exactly iNumUsers entries; null while none is
// held. The names the picker hands out point into it.
extern tagUser *pUsers;
// The number of users the last scan counted.
extern int32_t iNumUsers;

// Counts the user objects on the server behind hServer; stores and returns
// the count.
int32_t GetUserCount(uint16_t hServer);
// Reads the directory afresh. Returns the number of entries filled, which is
// never more than the table holds: 0 when there are none or no memory.
int32_t GetUsers(uint16_t hServer);
// The second walk of GetUsers: fills the held table (iNumUsers entries) in
// scan order and gives the number of entries filled.
int32_t ReadUserNames(uint16_t hServer);
// The name of entry iIndex, from 0 to the count minus 1 (not checked).
char *GetUserName(int32_t iIndex);

#endif
