// SPDX-License-Identifier: LGPL-2.1-or-later
// The entries of a getEntries reply read straight from the message's bytes as the bus carried
// them (a(uuusbas) in the body), in one pass and without a demarshaller per entry.
#pragma once

#include "halvorotypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class WireBatch
{
public:
    // `message` is a whole message, header and body, and must outlive the reader. The bus
    // library checked it as it came in; every length and offset is checked again all the same,
    // and bytes that do not hold such a reply make the reader invalid.
    explicit WireBatch(QByteArrayView message);

    // Reads the next entry into `entry`: false at the end of the list, and at bytes that do not
    // make an entry, which also make the reader invalid.
    bool next(Halvoro::LogEntry *entry);
    bool isValid() const { return m_valid; }

    // The body's signature that the reader takes.
    static constexpr char signature[] = "a(uuusbas)";

private:
    bool fail();
    bool align(qsizetype alignment, qsizetype end);
    bool u32(quint32 *value, qsizetype end);
    // A string, its bytes without the closing NUL.
    bool string(QByteArrayView *text, qsizetype end);

    const char *m_data;
    qsizetype m_pos = 0;
    qsizetype m_end = 0; // of the list
    bool m_swap = false; // the message's byte order is not this machine's
    bool m_valid = true;
    // Most entries share their protocol with the one before: its text is made once.
    QByteArray m_protocolBytes;
    QString m_protocol;
};
