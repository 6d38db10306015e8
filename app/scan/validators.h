#pragma once
// Validators of the network scan fields: target addresses, IPAPI RC4 key, WEBAPI user name.
#include <QString>
#include <QValidator>

class IPAddressValidator : public QValidator {
    Q_OBJECT
public:
    static const QString VALID_CHARS;

    using QValidator::QValidator;
    State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;

    // One network in standard notation: an IPv4 or IPv6 address, optionally "/" and a prefix
    // length (IPv4 also a dotted netmask); host bits may be set.
    static bool isNetwork(const QString& piece);
};

class RC4Validator : public QValidator {
    Q_OBJECT
public:
    static const QString VALID_CHARS;
    static constexpr int RC4_STRING_LENGTH = 16;

    using QValidator::QValidator;
    // Hands the text back trimmed of white space at both ends.
    State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;
};

class UsernameValidator : public QValidator {
    Q_OBJECT
public:
    static const QString VALID_CHARS;
    static constexpr int MAX_USERNAME_LENGTH = 16;

    using QValidator::QValidator;
    State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;
};
