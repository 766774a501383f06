// SPDX-License-Identifier: LGPL-2.1-or-later
// Contacts as comparable text: their URIs, a null contact as "<null>".
#pragma once

#include "qttapioca.h"

#include <QList>
#include <QStringList>

inline QStringList uris(const QList<QtTapioca::Contact *> &contacts)
{
    QStringList list;
    for (QtTapioca::Contact *contact : contacts)
        list.append(contact ? contact->uri() : QStringLiteral("<null>"));
    return list;
}
