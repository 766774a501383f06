// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target for the accounts file's reader. For any bytes that it reads as an accounts file:
// - its accounts, written again (each encoded anew, or from the JSON kept for it), read back the
//   same: handles, settings with their types, secrets and the next handle;
// - what is written is JSON that Qt's own reader, as older builds use it, takes too.
// Bytes it refuses must say why. Nothing may crash, hang or trip a sanitizer.
#include "fileaccountformat.h"
#include "samecontent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {
FileAccountFormat::Content readBack(const QByteArray &text)
{
    QString error;
    const auto content = FileAccountFormat::read(text, &error);
    if (!content)
        std::abort(); // what was written cannot be read
    return *content;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto content = FileAccountFormat::read(text, &error);
    if (!content) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    // Written in the file's order, so that they compare one by one.
    FileAccountFormat::Writer fresh(content->nextHandle, text.size());
    FileAccountFormat::Writer kept(content->nextHandle, text.size());
    for (const FileAccountFormat::Account &account : content->accounts) {
        fresh.add(FileAccountFormat::encoded(account.handle, account.settings, account.secrets));
        kept.add(account.json);
    }
    const QByteArray written = fresh.finish();
    if (!sameContent(readBack(written), *content)
        || !sameContent(readBack(kept.finish()), *content))
        std::abort();
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(written, &parsed);
    if (parsed.error != QJsonParseError::NoError
        || document.object().value(QStringLiteral("accounts")).toArray().size()
               != content->accounts.size())
        std::abort();
    return 0;
}
