#pragma once
// The credentials devices leave the factory with. Anyone on the network can log in with them, so
// the scan dialog warns when they are typed. The one table of them in the program.
#include <QString>
#include <QStringList>

class FactoryCredentials {
public:
    // The factory passwords of the five WEBAPI accounts (super, admin, power, user, viewer).
    static const QStringList WEBAPI_PASSWORDS;
    // The factory IPAPI RC4 key.
    static const QString RC4_KEY;

    static bool isFactoryPassword(const QString& password) { return WEBAPI_PASSWORDS.contains(password); }
    static bool isFactoryKey(const QString& key) { return key == RC4_KEY; }
};
