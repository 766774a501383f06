// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether two readings of accounts files hold the same: the next handle and, one by one, each
// account's handle, secrets and settings with their types (and, when asked, its kept JSON).
#pragma once

#include "fileaccountformat.h"

inline bool sameContent(const FileAccountFormat::Content &a, const FileAccountFormat::Content &b,
                        bool sameJson = false)
{
    if (a.nextHandle != b.nextHandle || a.accounts.size() != b.accounts.size())
        return false;
    for (qsizetype i = 0; i < a.accounts.size(); ++i) {
        const FileAccountFormat::Account &x = a.accounts.at(i);
        const FileAccountFormat::Account &y = b.accounts.at(i);
        if (x.handle != y.handle || x.secrets != y.secrets || x.settings.keys() != y.settings.keys()
            || (sameJson && x.json != y.json))
            return false;
        for (auto it = x.settings.cbegin(); it != x.settings.cend(); ++it) {
            const QVariant other = y.settings.value(it.key());
            if (it.value().metaType() != other.metaType() || it.value() != other)
                return false;
        }
    }
    return true;
}
