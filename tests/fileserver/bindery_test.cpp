// Objects of OS accounts: names that differ only in case never share one.
#include <gtest/gtest.h>

#include "fileserver/bindery.h"

namespace {

struct Login {
    const char *name;
    uid_t uid;
    const char *object;  // the name of the object it gets
};

TEST(BinderyAccounts, NamesThatDifferOnlyInCaseGetObjectsOfTheirOwn)
{
    Bindery bindery;
    binderyAdd(bindery, "carol");  // from a name list: no owner yet
    const Login logins[] = {
        {"bob", 1001, "bob"},
        {"BOB", 1002, "BOB#1002"},
        {"bob", 1001, "bob"},  // again: the same object
        {"BOB", 1002, "BOB#1002"},
        {"Bob", 1003, "Bob#1003"},
        {"carol", 1004, "carol"},       // takes over the listed object
        {"CAROL", 1005, "CAROL#1005"},  // not of that spelling
        {"x234567890123456789012345678901234567890123456", 1006,
         "x234567890123456789012345678901234567890123456"},
        {"X234567890123456789012345678901234567890123456", 4000000000u,
         "X23456789012345678901234567890123456#4000000000"},
    };
    for (const Login &login : logins) {
        size_t index = binderyAddAccount(bindery, login.name, login.uid);
        EXPECT_EQ(bindery.objects[index].name, login.object) << login.name << " " << login.uid;
        EXPECT_EQ(bindery.objects[index].owner, login.uid) << login.name;
    }
    EXPECT_EQ(bindery.objects.size(), 7u);
    EXPECT_EQ(binderyFindName(bindery, "bob#1002"), binderyFindName(bindery, "BOB#1002"));
}

}  // namespace
