// SPDX-License-Identifier: LGPL-2.1-or-later
// The format of the file store's accounts file, apart from where it lives: reading it with every
// check of its shape, and writing it one account a line from each account's JSON.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace FileAccountFormat {

struct Account
{
    uint handle = 0;
    QVariantMap settings;
    std::optional<QStringList> secrets; // nothing: the file did not record them
    QByteArray json;                    // the account as it stands in the file
};

struct Content
{
    uint nextHandle = 0; // as the file gives it; 0 when it gives none
    QList<Account> accounts;
};

// The file's accounts; nothing, with what is wrong and where in `error`, when the file is not
// JSON of the accounts file's shape.
std::optional<Content> read(const QByteArray &text, QString *error);

// One account as the file holds it.
QByteArray encoded(uint handle, const QVariantMap &settings,
                   const std::optional<QStringList> &secrets);

// The whole file, from the accounts' JSON in handle order.
class Writer
{
public:
    Writer(uint nextHandle, qsizetype sizeHint);
    void add(const QByteArray &account);
    QByteArray finish();

private:
    QByteArray m_content;
    bool m_empty = true;
};

} // namespace FileAccountFormat
