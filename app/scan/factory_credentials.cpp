#include "app/scan/factory_credentials.h"

// Each account's factory password is its name.
const QStringList FactoryCredentials::WEBAPI_PASSWORDS = {QStringLiteral("super"), QStringLiteral("admin"),
                                                          QStringLiteral("power"), QStringLiteral("user"),
                                                          QStringLiteral("viewer")};
const QString FactoryCredentials::RC4_KEY = QStringLiteral("5183927461538294");
